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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"

#include "point_reader.h"
#include "varkel_dll.h"

namespace {

constexpr int32_t kMaxPoints = 1000000;
constexpr int32_t kMinEps = 2;
constexpr int32_t kEpsLimit = 4096;

const char *const kInputName = "idata.txt";
const char *const kOutputName = "odata.txt";

/* The reading loop stores the 1,000,001st point before it refuses the file. */
xy_pt points[kMaxPoints + 1];
int32_t groups[kMaxPoints];
int32_t order[kMaxPoints];
/* Points per group number, then the first place of each group in order[]; G <= n/2. */
int32_t group_start[kMaxPoints / 2 + 2];

/* fgets with this buffer reads at most 255 characters; a longer line comes in pieces. */
char piece[256];

[[noreturn]] void fail()
{
    printf("Press Enter key\n");
    fflush(stdout);
    char key;
    [[maybe_unused]] int got = scanf("%c", &key);
    exit(1);
}

/* Scans the piece just read; a number outside int32 ends the run, naming the piece's line. */
void scan_piece(int32_t line, int32_t *values, int count)
{
    number_scan scan = scan_numbers(piece, strlen(piece), values, count);
    if (scan.out_of_range) {
        printf("idata.txt RANGE ERROR!(%d)\n", line);
        fail();
    }
}

/* Reads the threshold into *eps and the points; returns the point count. */
int32_t read_input(int32_t *eps)
{
    FILE *in = fopen(kInputName, "r");
    if (in == nullptr) {
        printf("idata.txt OPEN ERROR!\n");
        fail();
    }
    if (fgets(piece, sizeof piece, in) == nullptr) {
        printf("idata.txt READ ERROR!\n");
        fail();
    }
    /* A first line without a third number leaves the threshold 0, which is refused. */
    int32_t head[3] = {0, 0, 0};
    scan_piece(1, head, 3);
    *eps = head[2];
    if (*eps < kMinEps || *eps >= kEpsLimit) {
        printf("\xe8\x87\x92\x6c ERROR!(%d)\n", *eps);
        fail();
    }

    int32_t n = 0;
    while (fgets(piece, sizeof piece, in) != nullptr) {
        int32_t xy[2] = {0, 0};
        scan_piece(n + 2, xy, 2);
        points[n] = xy_pt{xy[0], xy[1]};
        n++;
        if (n > kMaxPoints) {
            printf("\x93\x5f\x97\xf1\x82\xaa%d\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd\n",
                   kMaxPoints);
            fail();
        }
    }
    fclose(in);
    return n;
}

/*
 * Orders the point indices ascending by group number, then by input index:
 * a counting sort by group, which keeps the indices ascending within each.
 */
void order_by_group(int32_t n, int32_t group_count)
{
    std::fill(group_start, group_start + group_count + 2, 0);
    for (int32_t i = 0; i < n; i++)
        group_start[groups[i] + 1]++;
    for (int32_t g = 1; g <= group_count + 1; g++)
        group_start[g] += group_start[g - 1];
    for (int32_t i = 0; i < n; i++)
        order[group_start[groups[i]]++] = i;
}

/* Text is formatted here and handed to the file in large blocks. */
char out_buf[1 << 16];
size_t out_len = 0;

bool flush_out(FILE *out)
{
    bool ok = fwrite(out_buf, 1, out_len, out) == out_len;
    out_len = 0;
    return ok;
}

void put_text(const char *text)
{
    size_t len = strlen(text);
    memcpy(out_buf + out_len, text, len);
    out_len += len;
}

/* As "%d" writes it. */
void put_int(int32_t value)
{
    char digits[12];
    int len = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[len++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        out_buf[out_len++] = '-';
    while (len > 0)
        out_buf[out_len++] = digits[--len];
}

/* The longest line: a group header of two 10-digit numbers and its labels. */
constexpr size_t kLongestLine = 64;

/* Writes the count line, then each group's header and points. @return false when a write fails. */
bool write_groups(FILE *out, int32_t n, int32_t group_count)
{
    put_text("\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94=");
    put_int(group_count);
    put_text("\n");
    int32_t current = -1;
    for (int32_t j = 0; j < n; j++) {
        if (out_len > sizeof out_buf - 2 * kLongestLine && !flush_out(out))
            return false;
        int32_t p = order[j];
        if (groups[p] > current) {
            current = groups[p];
            int32_t end = j;
            while (end < n && groups[order[end]] == current)
                end++;
            put_text("\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86=");
            put_int(current);
            put_text(",\x83\x72\x83\x62\x83\x67\x90\x94=");
            put_int(end - j);
            put_text("\n");
        }
        put_int(p + 2);
        put_text(",");
        put_int(points[p].x);
        put_text(",");
        put_int(points[p].y);
        put_text("\n");
    }
    return flush_out(out);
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
    if (!output_writable(kOutputName) || !output_create(&file, kOutputName)) {
        printf("odata.txt OPEN ERROR!\n");
        fail();
    }
    bool written = write_groups(file.stream, n, group_count);
    if (!output_commit(&file, written, kOutputName)) {
        printf("odata.txt WRITE ERROR!\n");
        fail();
    }
}

} // namespace

int main()
{
    (void)grp_init();

    int32_t eps = 0;
    int32_t n = read_input(&eps);

    if (grp_exec(n, points, groups, eps) < 0)
        fail();

    /* The count is the largest group number; the groups run 1..G without gaps. */
    int32_t group_count = 0;
    for (int32_t i = 0; i < n; i++)
        group_count = std::max(group_count, groups[i]);
    order_by_group(n, group_count);

    write_output(n, group_count);
    grp_term();
    return 0;
}
