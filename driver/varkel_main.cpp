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

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "point_reader.h"
#include "varkel.h"

namespace {

constexpr int32_t kMaxPoints = 1000000;
constexpr int32_t kMinEps = 2;
constexpr int32_t kEpsLimit = 4096;

const char *const kInputName = "idata.txt";
const char *const kOutputName = "odata.txt";
const char *const kTempName = "odata.txt.tmp";

/* The reading loop stores the 1,000,001st point before it refuses the file. */
xy_pt points[kMaxPoints + 1];
int32_t groups[kMaxPoints];
int32_t order[kMaxPoints];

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

/* Ascending by group number, then by input index; no two indices compare equal. */
int compare_order(int32_t a, int32_t b)
{
    int32_t by_group = groups[a] - groups[b];
    return by_group != 0 ? by_group : a - b;
}

/* Writes the count line, then each group's header and points. @return false when a write fails. */
bool write_groups(FILE *out, int32_t n, int32_t group_count)
{
    if (fprintf(out, "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94=%d\n", group_count) < 0)
        return false;
    int32_t current = -1;
    for (int32_t j = 0; j < n; j++) {
        int32_t p = order[j];
        if (groups[p] > current) {
            current = groups[p];
            int32_t end = j;
            while (end < n && groups[order[end]] == current)
                end++;
            if (fprintf(out,
                        "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86=%d,"
                        "\x83\x72\x83\x62\x83\x67\x90\x94=%d\n",
                        current, end - j) < 0)
                return false;
        }
        if (fprintf(out, "%d,%d,%d\n", p + 2, points[p].x, points[p].y) < 0)
            return false;
    }
    return true;
}

/* Puts the finished temporary file in the output's place, replacing any earlier output. */
bool replace_output()
{
#if defined(_WIN32)
    return MoveFileExA(kTempName, kOutputName, MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(kTempName, kOutputName) == 0;
#endif
}

/*
 * The output is complete or absent: it is written beside "odata.txt" and
 * takes that name only once every byte is out, so a failed write leaves an
 * earlier "odata.txt" as it was.
 */
void write_output(int32_t n, int32_t group_count)
{
    FILE *out = fopen(kTempName, "w");
    if (out == nullptr) {
        printf("odata.txt OPEN ERROR!\n");
        fail();
    }
    bool written = write_groups(out, n, group_count);
    if (fclose(out) != 0 || !written || !replace_output()) {
        remove(kTempName);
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
    for (int32_t i = 0; i < n; i++) {
        order[i] = i;
        group_count = std::max(group_count, groups[i]);
    }
    std::sort(order, order + n, [](int32_t a, int32_t b) { return compare_order(a, b) < 0; });

    write_output(n, group_count);
    grp_term();
    return 0;
}
