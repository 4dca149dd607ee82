/*
 * A plain C program on the shared library's three entry points, compiled as
 * C to prove the header is C. The answers are known by construction: the
 * fixed 13-point sample, and rectangles of points that touch inside and keep
 * apart from each other, so each rectangle is exactly one group.
 */
#include <stdio.h>
#include <string.h>

#include "varkel_dll.h"

static int failures = 0;

#define CHECK_EQ(a, b)                                                                   \
    do {                                                                                 \
        long long check_a_ = (long long)(a), check_b_ = (long long)(b);                  \
        if (check_a_ != check_b_) {                                                      \
            printf("%s:%d: CHECK_EQ(%s, %s) failed: %lld != %lld\n", __FILE__, __LINE__, \
                   #a, #b, check_a_, check_b_);                                          \
            failures++;                                                                  \
        }                                                                                \
    } while (0)

enum { kSampleCount = 13 };
static const xy_pt kSample[kSampleCount] = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0},
                                            {8, 5}, {6, 0}, {6, 4}, {7, 1}, {7, 2},
                                            {7, 8}, {8, 3}, {10, 3}};
static const int32_t kSampleGroups[kSampleCount] = {0, 0, 1, 2, 1, 0, 3, 2, 3, 3, 0, 3, 0};

/* Five rectangles of 47 points in all, and three lone points. */
enum { kMaxBlockPoints = 64 };

typedef struct block_set {
    xy_pt pts[kMaxBlockPoints];
    int32_t expected[kMaxBlockPoints];
    int32_t n;
    int32_t groups; /* rectangles, i.e. the expected result */
} block_set;

/*
 * Rectangles of points spaced eps - 1 apart (each touches its neighbours),
 * whose nearest points lie eps apart from other rectangles (never touching).
 * The points are dealt round-robin, rectangles in a shuffled order, so the
 * group numbers follow that order; lone points sit far off, one per round.
 */
static void make_blocks(block_set *set, int32_t eps, int32_t x0, int32_t y0)
{
    static const int widths[] = {3, 1, 6, 2, 4};
    static const int heights[] = {2, 5, 1, 9, 3};
    static const int deal_order[] = {3, 0, 4, 2, 1};
    enum { kBlocks = 5, kLone = 3 };
    int32_t step = eps - 1;
    /* The widest rectangle spans 5 steps; then comes the gap of eps. */
    int32_t slot = 5 * step + eps;
    int next_of[kBlocks] = {0};
    set->n = 0;
    set->groups = kBlocks;
    for (int round = 0;; round++) {
        int dealt = 0;
        for (int r = 0; r < kBlocks; r++) {
            int b = deal_order[r];
            int k = next_of[b];
            if (k == widths[b] * heights[b])
                continue;
            next_of[b]++;
            set->pts[set->n].x = x0 + b * slot + (k % widths[b]) * step;
            set->pts[set->n].y = y0 + (k / widths[b]) * step;
            set->expected[set->n] = r + 1;
            set->n++;
            dealt++;
        }
        if (round < kLone) {
            set->pts[set->n].x = x0 + (round - 3) * slot;
            set->pts[set->n].y = y0 - 10 * eps;
            set->expected[set->n] = 0;
            set->n++;
        }
        if (dealt == 0)
            break;
    }
}

/* Groups through the library and compares with the known answer; the points must stay as given. */
static void check_grouping(const xy_pt *pts, const int32_t *expected, int32_t n, int32_t groups,
                           int32_t eps)
{
    static xy_pt work[kMaxBlockPoints];
    static int32_t got[kMaxBlockPoints];
    memcpy(work, pts, sizeof(xy_pt) * (size_t)n);
    CHECK_EQ(grp_exec(n, work, got, eps), groups);
    CHECK_EQ(memcmp(work, pts, sizeof(xy_pt) * (size_t)n), 0);
    for (int32_t i = 0; i < n; i++)
        if (got[i] != expected[i]) {
            printf("eps %d, point %d (%d,%d): group %d, expected %d\n", eps, i, pts[i].x,
                   pts[i].y, got[i], expected[i]);
            failures++;
        }
}

int main(void)
{
    static block_set wide, narrow, negative;
    make_blocks(&wide, 7, 0, 0);
    make_blocks(&narrow, 2, 100, 50);
    make_blocks(&negative, 3, -2000000000, -7);

    int32_t groups[kSampleCount];
    xy_pt pts[kSampleCount];
    memcpy(pts, kSample, sizeof pts);

    /* No context yet. */
    CHECK_EQ(grp_exec(kSampleCount, pts, groups, 2), -1);
    grp_term();

    CHECK_EQ(grp_init(), 0);
    CHECK_EQ(grp_init(), 0);

    /* n = 0 succeeds and writes nothing. */
    for (int i = 0; i < kSampleCount; i++)
        groups[i] = 99;
    CHECK_EQ(grp_exec(0, pts, groups, 2), 0);
    for (int i = 0; i < kSampleCount; i++)
        CHECK_EQ(groups[i], 99);

    /* Calls in a row, growing and shrinking, each as if the context were new. */
    check_grouping(kSample, kSampleGroups, kSampleCount, 3, 2);
    check_grouping(wide.pts, wide.expected, wide.n, wide.groups, 7);
    check_grouping(kSample, kSampleGroups, kSampleCount, 3, 2);
    check_grouping(narrow.pts, narrow.expected, narrow.n, narrow.groups, 2);
    check_grouping(negative.pts, negative.expected, negative.n, negative.groups, 3);
    check_grouping(wide.pts, wide.expected, wide.n, wide.groups, 7);

    grp_term();
    CHECK_EQ(grp_exec(kSampleCount, pts, groups, 2), -1);
    grp_term();

    /* A new context after the old one is gone. */
    CHECK_EQ(grp_init(), 0);
    check_grouping(kSample, kSampleGroups, kSampleCount, 3, 2);
    grp_term();

    if (failures != 0) {
        printf("%d failures\n", failures);
        return 1;
    }
    return 0;
}
