/*
 * varkel: grouping of integer points in the plane.
 *
 * Two points are neighbours when |dx| < eps and |dy| < eps; a group is a
 * connected set of neighbours. With eps = 2 the groups are the 8-connected
 * components of a bit image, computed on the list of set pixels.
 *
 * Everything declared here is defined by the static library (libvarkel,
 * CMake target varkel::varkel). The shared library (libVARKEL_dll,
 * varkel::dll) exports only grp_init, grp_exec and grp_term: its users
 * include varkel_dll.h, which this header includes too. The header is plain
 * C and serves programs that own a context (ctx_create, group_points,
 * ctx_destroy) and tests, which read the records and call the stages one by
 * one. For speed, statistics and threads see varkel_engine.h.
 */
#ifndef VARKEL_H
#define VARKEL_H

#include <stddef.h>
#include <stdint.h>

#include "varkel_dll.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One record per input point, at the point's input index. -1 means "none". */
typedef struct def_t {
    int32_t next;   /* next point on the point's current list (row, column, then box) */
    int32_t prev;   /* previous point of the box list, valid once the box is sorted by y */
    int32_t box_no; /* box that holds the point */
    int32_t parent; /* disjoint-set parent; a root is its own parent */
    int32_t weight; /* set size at a root; the subtree size when linked elsewhere */
    int32_t group;  /* final group number: 0 alone, 1..G in a group */
} def_t;

/* One record per non-empty grid cell. */
typedef struct box_t {
    int32_t top_def;  /* first point of the box list */
    int32_t end_def;  /* last point of the box list, valid once sorted */
    int32_t col_next; /* box of the nearest higher occupied row, same column */
    int32_t row_next; /* box of the nearest lower occupied column, same row */
    int32_t x_min;    /* inclusive bounding box of the box's points */
    int32_t y_min;
    int32_t x_max;
    int32_t y_max;
    int32_t xi;     /* column of the cell */
    int32_t yi;     /* row of the cell */
    int32_t sorted; /* 1 once the list runs in ascending y, with prev links */
} box_t;

/* One entry per grid column (BT_x) or row (BT_y). */
typedef struct bt_t {
    int32_t def_top; /* head of the column's or row's point list */
    int32_t box_top; /* head of the column's or row's box list */
} bt_t;

/* A point with a group number, used by the self-check. */
typedef struct xy_grp {
    int32_t x;
    int32_t y;
    int32_t gno; /* group number in one of the two numberings */
    int32_t no;  /* position in the array it was copied from */
} xy_grp;

/* One member per work array, named like the array. */
typedef struct qrv_sizes_t {
    int32_t def;
    int32_t box;
    int32_t BT_x;
    int32_t BT_y;
    int32_t cmp_lst1;
    int32_t cmp_lst2;
    int32_t sort_work;
    int32_t sort_chk;
    int32_t new_xy_grp;
    int32_t org_xy_grp;
    int32_t h_tbl;
} qrv_sizes_t;

/*
 * The grouping context: owns every work array. Arrays only grow and keep their
 * memory between calls; a pointer is null exactly while its capacity is 0.
 */
typedef struct qrv_t {
    int32_t x_num; /* grid columns of the current call */
    def_t *def;
    box_t *box;
    bt_t *BT_x;
    bt_t *BT_y;
    qrv_sizes_t pn;   /* elements in use */
    qrv_sizes_t pmax; /* elements allocated */
    int32_t *cmp_lst1;
    int32_t *cmp_lst2;
    int32_t max_box_def; /* points in the fullest box */
    int32_t *sort_work;  /* bucket heads by y offset within a box */
    int32_t *sort_chk;   /* generation stamp of each bucket */
    int32_t sort_gen;
    xy_grp *new_xy_grp;
    xy_grp *org_xy_grp;
    int32_t *h_tbl;
    int32_t busy; /* nonzero while group_points runs on this context */
} qrv_t;

/*
 * Every work array of the context, in the order ctx_destroy releases them:
 * X(field, element type), where field names the pointer and its pn and pmax
 * members. Code that visits the arrays (release, memory figures, tests)
 * expands this list, so no array can be left out.
 */
#define VARKEL_WORK_ARRAYS(X) \
    X(def, def_t)             \
    X(BT_x, bt_t)             \
    X(BT_y, bt_t)             \
    X(box, box_t)             \
    X(sort_work, int32_t)     \
    X(sort_chk, int32_t)      \
    X(cmp_lst1, int32_t)      \
    X(cmp_lst2, int32_t)      \
    X(new_xy_grp, xy_grp)     \
    X(org_xy_grp, xy_grp)     \
    X(h_tbl, int32_t)

/* Context and storage */

/* Allocates a zeroed context into *qrv. @return 0, or -1 without memory (*qrv is then null). */
int ctx_create(qrv_t **qrv);

/* Releases every work array and the context. The caller's pointer is left as it was. */
void ctx_destroy(qrv_t *qrv);

/* @return the bytes the context's work arrays hold: capacity times element size, every array. */
int64_t ctx_bytes(const qrv_t *qrv);

/* Frees *slot (a pointer field) when it is set, and clears it. */
void free_null(void **slot);

/*
 * Sets *num = n and makes the array hold at least n + 1 elements (exact fit
 * plus one spare), keeping its contents. Never shrinks.
 * @return 0, or -1 when memory runs out (the capacity and block stay as they were).
 */
int ensure_array(const char *label, int32_t *num, int32_t *max, void **array,
                 size_t elem_size, int32_t n);

/*
 * Appends one element: allocates init_max elements first, then doubles the
 * capacity rounded up to a multiple of step when the new element would take
 * the last one. @return the index of the new element, or -1 (count unchanged).
 */
int grow_array(const char *label, int32_t *num, int32_t *max, void **array,
               size_t elem_size, int32_t init_max, int32_t step);

/* Consistency checks */

#if defined(__cplusplus) && __cplusplus >= 202002L
/* constinit: known to need no dynamic initialisation, so no per-access guard. */
#  define VARKEL_THREAD_LOCAL thread_local constinit
#elif defined(__cplusplus)
#  define VARKEL_THREAD_LOCAL thread_local
#else
#  define VARKEL_THREAD_LOCAL _Thread_local
#endif

/*
 * Failed checks since the process started, over all threads; never reset.
 * Updated atomically by chk_report: read it while no other thread groups.
 */
extern int32_t chk_err_total;
/*
 * Result of this thread's most recent check: 1 failed, 0 passed. Per thread,
 * since it guards the next access of the thread that ran the check.
 */
extern VARKEL_THREAD_LOCAL int32_t chk_err_last;

/*
 * Counts a failed check in chk_err_total, prints its report line (the first
 * 201 failures of a process) and flushes standard output. kind 0 is CHKA,
 * any other CHKB. @return 1.
 */
int chk_report(int kind, long lo, long v, long hi, const char *file, int line,
               const char *lo_text, const char *v_text, const char *hi_text);

/*
 * CHKA(lo, v, hi) passes when lo <= v < hi, CHKB(lo, v, hi) when lo <= v <= hi.
 * A check never changes the computation: its result goes to the counters
 * only, and code that must not go on after a failure reads chk_err_last.
 */
#define VARKEL_CHK(kind, ok, lo, v, hi)                                           \
    do {                                                                          \
        long long chk_lo_ = (long long)(lo);                                      \
        long long chk_v_ = (long long)(v);                                        \
        long long chk_hi_ = (long long)(hi);                                      \
        chk_err_last = (ok) ? 0                                                   \
                            : chk_report((kind), (long)chk_lo_, (long)chk_v_,     \
                                         (long)chk_hi_, __FILE__, __LINE__, #lo, \
                                         #v, #hi);                                \
    } while (0)
#define CHKA(lo, v, hi) VARKEL_CHK(0, chk_lo_ <= chk_v_ && chk_v_ < chk_hi_, lo, v, hi)
#define CHKB(lo, v, hi) VARKEL_CHK(1, chk_lo_ <= chk_v_ && chk_v_ <= chk_hi_, lo, v, hi)

/* Grouping stages */

/*
 * Lays the grid of side eps over the points and builds the def records, the
 * boxes and the column and row lists. numDef >= 1, eps >= 1.
 * @return 0, or -1 when an allocation fails.
 */
int build_cells(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv);

/* Unites the points of every box into one set rooted at its first point. @return 0. */
int seed_boxes(qrv_t *qrv);

/* @return the root of i's set, compressing the path from i. */
int32_t set_find(def_t *def, int32_t i);

/* Unites the sets of a and b by weight. @return a's root as found before linking. */
int32_t set_union(def_t *def, int32_t a, int32_t b);

/* Roots every set at its lowest index and numbers the sets of two or more points. @return G. */
int32_t number_groups(def_t *def, int32_t num);

/*
 * Orders box bi1's point list by ascending y, equal y in reverse list order:
 * one bucket per y offset, or a stable comparison sort (the same order) for a
 * box taller than the bucket table or with far more rows than points.
 * @return 0.
 */
int sort_box_y(qrv_t *qrv, int32_t bi1, const xy_pt *pt);

/*
 * Writes the staircase of sorted box bi1 that faces one corner into out:
 * type 1 lower-left, 2 lower-right, 3 upper-left, 4 upper-right.
 * @return the number of point indices written.
 */
int32_t box_frontier(qrv_t *qrv, int32_t bi1, int32_t *out, int type, const xy_pt *pt);

/*
 * Exact test for two boxes in diagonally adjacent cells: bi1 in column xi,
 * bi2 in column xi+1, row yi-1 or yi+1.
 * @return 1 when some point of bi1 neighbours some point of bi2, else 0.
 */
int32_t box_adjacent(qrv_t *qrv, int32_t bi1, int32_t bi2, int32_t eps, const xy_pt *pt);

/* Merges the sets of boxes in neighbouring cells, column by column from the right. */
void sweep_columns(qrv_t *qrv, int32_t eps, const xy_pt *pt);

/*
 * Groups n points: groups[i] becomes 0 for a point without a neighbour and
 * 1..G for the points of the G groups, numbered by each group's lowest index.
 * In a build with the self-check on, the points are left sorted by x and the
 * group array holds the exhaustive numbering of that order.
 * @return G, 0 when n < 1, or -1 on a bad argument (null context, eps < 1,
 * null array), when memory runs out, or when another thread is in a call on
 * this context (that call goes on unharmed); on -1 a given group array is all 0.
 */
int group_points(qrv_t *qrv, int32_t n, xy_pt *points, int32_t *groups, int32_t eps);

/* Self-check against the exhaustive grouping */

/* qsort comparator of two xy_pt by x. */
int cmp_x(const void *a, const void *b);
/* qsort comparator of two xy_grp by x, then y. */
int cmp_xy(const void *a, const void *b);

/* Sorts the points by x and groups them pairwise into grp (labels not compact). @return 0. */
int group_exhaustive(int32_t num, xy_pt *pt, int32_t *grp, int32_t eps);

/*
 * Compares the grouping in grp with the exhaustive one and reports every
 * disagreement as a failed check. Leaves pt sorted by x and grp holding the
 * exhaustive numbering. @return 0, or -1 when an array cannot be allocated.
 */
int self_check(qrv_t *qrv, int32_t num, xy_pt *pt, int32_t *grp, int32_t eps);

/* The shared-library entry points grp_exec, grp_init, grp_term: see varkel_dll.h. */

#ifdef __cplusplus
}
#endif

#endif /* VARKEL_H */
