/*
 * varkel: groups the points of "idata.txt" and writes them, group by group,
 * to "odata.txt".
 *
 * Input: a first line "a,b,eps" (a and b unused), then one "x,y" point per
 * line. Output: the group count, then for each group (0 first: the points
 * without a neighbour) a header and its points as "line,x,y". Messages and
 * labels are CP932 bytes. Success prints nothing and exits 0; every failure
 * prints its message, waits for Enter and exits 1.
 */
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input_file.h"
#include "output_file.h"
#include "point_file.h"
#include "varkel_dll.h"

namespace {

const char *const kInputName = "idata.txt";
const char *const kOutputName = "odata.txt";

/* The reading loop stores the 1,000,001st point before it refuses the file. */
xy_pt points[kFileMaxPoints + 1];
int32_t groups[kFileMaxPoints];
int32_t order[kFileMaxPoints];
/* Points per group number, then the first place of each group in order[]; G <= n/2. */
int32_t group_start[kFileMaxPoints / 2 + 2];

/* fgets with this buffer reads at most 255 characters; a longer line comes in pieces. */
char piece[kPieceMax + 1];

[[noreturn]] void fail()
{
    printf("Press Enter key\n");
    fflush(stdout);
    char key;
    [[maybe_unused]] int got = scanf("%c", &key);
    exit(1);
}

[[noreturn]] void fail_with(const char *message)
{
    printf("%s\n", message);
    fail();
}

/* Reads the threshold into *eps and the points; returns the point count. */
int32_t read_input(int32_t *eps)
{
    FILE *in = input_open(kInputName);
    if (in == nullptr)
        fail_with(kInputOpenError);
    point_file_reader reader;
    int32_t n = 0;
    while (fgets(piece, sizeof piece, in) != nullptr) {
        piece_kind kind = reader.take_piece(piece, strlen(piece), &points[n]);
        if (kind == piece_kind::refused)
            fail_with(reader.message());
        if (kind == piece_kind::point)
            n++;
    }
    if (!reader.finish())
        fail_with(reader.message());
    fclose(in);
    *eps = reader.eps();
    return n;
}

bool to_stream(void *stream, const char *data, size_t len)
{
    return fwrite(data, 1, len, static_cast<FILE *>(stream)) == len;
}

/*
 * The output is complete or absent, and one run's own: it is written to a
 * fresh file of an unpredictable name beside "odata.txt", created only if no
 * such name exists (so nothing planted there is followed or overwritten), and
 * takes the output's name once every byte is out. A failed run removes its
 * own file only and leaves an earlier "odata.txt" as it was. An "odata.txt"
 * that could not be written directly is refused before anything is written.
 */
void write_output(int32_t n, int32_t group_count)
{
    output_file file;
    if (!output_writable(kOutputName) || !output_create(&file, kOutputName))
        fail_with(kOutputOpenError);
    bool written = write_group_file(points, groups, order, n, group_count, "\n", 1, to_stream, file.stream);
    if (!output_commit(&file, written, kOutputName))
        fail_with(kOutputWriteError);
}

} // namespace

int main()
{
#ifdef SIGXFSZ
    /* Past the file-size limit a write must fail (EFBIG), so the run can remove its own file. */
    signal(SIGXFSZ, SIG_IGN);
#endif
    (void)grp_init();

    int32_t eps = 0;
    int32_t n = read_input(&eps);

    if (grp_exec(n, points, groups, eps) < 0)
        fail();

    /* The count is the largest group number; the groups run 1..G without gaps. */
    int32_t group_count = largest_label(groups, n);
    order_by_label(groups, n, group_count, group_start, order);

    write_output(n, group_count);
    grp_term();
    return 0;
}
