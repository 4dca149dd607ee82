/*
 * varkel: grouping of integer points.
 *
 * Sketch. A grid of square cells of side eps is laid over the points,
 * anchored at the smallest x and y. Any two points of one cell are
 * neighbours, so every non-empty cell becomes a box whose points are united
 * wholesale. Only boxes of neighbouring cells still need comparing:
 *
 *        +------+------+------+
 *        |      |  C   |  D   |     box B in cell (xi, yi) settles, in its turn:
 *        +------+------+------+       A  left, same row       gap in x
 *        |  A   |  B   |      |       C  above, same column   gap in y
 *        +------+------+------+       D  up-right diagonal    staircase test
 *        |      |      |  E   |       E  down-right diagonal  staircase test
 *        +------+------+------+
 *
 * The other four neighbours of B settle B in their own turns. Rows and
 * columns next to each other are decided by the gap between bounding boxes.
 * Diagonal cells can come close at a corner while no points do, so there the
 * two facing staircase frontiers are merged in one pass. A disjoint-set forest
 * over the points carries every merge; a last pass numbers the groups by
 * their lowest input index.
 *
 * Checks: every invariant is a CHKA/CHKB; a failure is reported and counted
 * and the computation goes on. Where a failed check guards an index, the code
 * below skips that access or ends that walk, so a broken invariant never
 * reads or writes outside an array.
 */
#include "varkel.h"
#include "varkel_testing.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#ifndef VARKEL_SELF_CHECK
#define VARKEL_SELF_CHECK 0
#endif

int32_t chk_err_total = 0;
thread_local int32_t chk_err_last = 0;

long varkel_alloc_countdown = 0;

/*
 * The work arrays are read and written at random point indices. Large ones
 * ask for huge pages, which cut the address-translation misses of those
 * accesses; the request is advice and may be ignored.
 */
static void advise_huge_pages(void *block, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t{1} << 21;
    uintptr_t from = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(huge - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

int varkel_alloc_fails_now(void)
{
    /* Engines on several threads may allocate at once: one of them takes the failure. */
    std::atomic_ref<long> countdown(varkel_alloc_countdown);
    long k = countdown.load(std::memory_order_relaxed);
    while (k > 0 && !countdown.compare_exchange_weak(k, k - 1, std::memory_order_relaxed))
        ;
    return k == 1;
}

/* Every allocation of the library passes here, so tests can fail any one of them. */
static void *vk_alloc(void *old, size_t bytes)
{
    if (varkel_alloc_fails_now())
        return nullptr;
    void *block = old == nullptr ? malloc(bytes) : realloc(old, bytes);
    if (block != nullptr)
        advise_huge_pages(block, bytes);
    return block;
}

/* Context, storage and checks */

int chk_report(int kind, long lo, long v, long hi, const char *file, int line,
               const char *lo_text, const char *v_text, const char *hi_text)
{
    /* The count before this failure, so 201 lines get out however threads interleave. */
    int32_t earlier = std::atomic_ref<int32_t>(chk_err_total).fetch_add(1, std::memory_order_relaxed);
    if (earlier <= 200)
        printf("*** CHK%c error <== %8s(%d) %s(%ld) %s(%ld) %s(%ld)\n", kind == 0 ? 'A' : 'B',
               file, line, lo_text, lo, v_text, v, hi_text, hi);
    fflush(stdout);
    return 1;
}

int ctx_create(qrv_t **qrv)
{
    *qrv = static_cast<qrv_t *>(vk_alloc(nullptr, sizeof(qrv_t)));
    if (*qrv == nullptr)
        return -1;
    memset(*qrv, 0, sizeof(qrv_t));
    return 0;
}

void free_null(void **slot)
{
    if (*slot != nullptr) {
        free(*slot);
        *slot = nullptr;
    }
}

template <typename T> static void **slot_of(T **field)
{
    return reinterpret_cast<void **>(field);
}

void ctx_destroy(qrv_t *qrv)
{
    if (qrv == nullptr)
        return;
    free_null(slot_of(&qrv->def));
    free_null(slot_of(&qrv->BT_x));
    free_null(slot_of(&qrv->BT_y));
    free_null(slot_of(&qrv->box));
    free_null(slot_of(&qrv->sort_work));
    free_null(slot_of(&qrv->sort_chk));
    free_null(slot_of(&qrv->cmp_lst1));
    free_null(slot_of(&qrv->cmp_lst2));
    free_null(slot_of(&qrv->new_xy_grp));
    free_null(slot_of(&qrv->org_xy_grp));
    free_null(slot_of(&qrv->h_tbl));
    free_null(slot_of(&qrv->cell_a));
    free_null(slot_of(&qrv->cell_b));
    free(qrv);
}

/* Bytes of n elements, or 0 when that does not fit a size_t. */
static size_t array_bytes(size_t elem_size, int64_t n)
{
    if (n <= 0 || static_cast<uint64_t>(n) > SIZE_MAX / elem_size)
        return 0;
    return elem_size * static_cast<size_t>(n);
}

int ensure_array(const char * /*label*/, int32_t *num, int32_t *max, void **array,
                 size_t elem_size, int32_t n)
{
    *num = n;
    /* The spare element needs n + 1 to stay a 32-bit count. */
    if (n < 0 || n == INT32_MAX)
        return -1;
    int32_t need = n + 1;
    if (*max >= need)
        return 0;
    size_t bytes = array_bytes(elem_size, need);
    if (bytes == 0)
        return -1;
    void *block = vk_alloc(*max <= 0 ? nullptr : *array, bytes);
    if (block == nullptr)
        return -1;
    *array = block;
    *max = need;
    return 0;
}

int grow_array(const char * /*label*/, int32_t *num, int32_t *max, void **array,
               size_t elem_size, int32_t init_max, int32_t step)
{
    if (*max <= 0) {
        size_t bytes = array_bytes(elem_size, init_max);
        void *block = bytes == 0 ? nullptr : vk_alloc(nullptr, bytes);
        *array = block;
        if (block == nullptr)
            return -1;
        *max = init_max;
    }
    if (*num + 1 >= *max) {
        CHKB(*max, *num+1, *max);
        /* Twice the capacity, rounded up to a whole step; held to a 32-bit count. */
        int64_t doubled = static_cast<int64_t>(2.0 * *max);
        int64_t wanted = (doubled + step - 1) / step * step;
        if (wanted > INT32_MAX)
            wanted = INT32_MAX;
        if (wanted <= static_cast<int64_t>(*num) + 1)
            return -1;
        size_t bytes = array_bytes(elem_size, wanted);
        void *block = bytes == 0 ? nullptr : vk_alloc(*array, bytes);
        if (block == nullptr)
            return -1;
        *array = block;
        *max = static_cast<int32_t>(wanted);
    }
    return (*num)++;
}

/* ensure_array for one work array of the context, its element size taken from its type. */
template <typename T>
static int size_array(const char *label, qrv_t *qrv, int32_t qrv_sizes_t::*member, T *&array,
                      int32_t n)
{
    return ensure_array(label, &(qrv->pn.*member), &(qrv->pmax.*member), slot_of(&array),
                        sizeof(T), n);
}

/* Grid cells and boxes */

/*
 * Cell building sorts the points into cells with counting sorts instead of
 * pushing them onto row and column lists: walking such lists is a chain of
 * dependent cache misses. Each point is carried as a cell_pt record through
 * two stable scatters, by row (descending) and then by column (ascending), so
 * the boxes come out in the order the lists would give them (columns
 * ascending, rows descending, points ascending within a box) while every
 * pass reads its input in sequence.
 */

/* How many points ahead a pass over points in cell order fetches their records. */
static constexpr int32_t prefetch_ahead = 16;

/* Cell of a coordinate on a narrow axis; the difference spans up to 2^32 - 1. */
static inline int32_t cell_of(int32_t v, int32_t origin, uint32_t eps)
{
    return static_cast<int32_t>((static_cast<uint32_t>(v) - static_cast<uint32_t>(origin)) / eps);
}

/*
 * Numbers the occupied cells of one axis of the records in ascending order
 * into the cell member, leaving one empty number between cells that are not
 * next to each other, so cells are neighbours exactly when their numbers are.
 * Reorders the records. @return the number of cells, at most 2 * num - 1.
 */
static int32_t rank_cells(int32_t num, cell_pt *rec, int32_t cell_pt::*coord,
                          int32_t cell_pt::*cell, int32_t origin, int32_t eps)
{
    std::sort(rec, rec + num,
              [&](const cell_pt &a, const cell_pt &b) { return a.*coord < b.*coord; });
    /* origin is the smallest coordinate, so the first cell is real cell 0 */
    int64_t prev_real = -1;
    int32_t rank = -1;
    for (int32_t k = 0; k < num; k++) {
        int64_t real = cell_of(rec[k].*coord, origin, static_cast<uint32_t>(eps));
        if (real != prev_real) {
            rank += real == prev_real + 1 ? 1 : 2;
            prev_real = real;
        }
        rec[k].*cell = rank;
    }
    return rank + 1;
}

/*
 * Cell building; with seed set it also unites the points of every box as
 * seed_boxes does, in the same pass, while each point's record is at hand.
 */
static int build_boxes(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv, bool seed)
{
    if (size_array("qrv.def", qrv, &qrv_sizes_t::def, qrv->def, numDef) < 0)
        return -1;
    def_t *def = qrv->def;
    for (int32_t i = 0; i < numDef; i++) {
        /* group is left alone: the numbering writes it */
        def[i].next = -1;
        def[i].prev = -1;
        def[i].box_no = -1;
        def[i].parent = i;
        def[i].weight = 1;
    }
    CHKB(1, 1, numDef);

    /* Extent. */
    int32_t x0 = pt[0].x, x1 = pt[0].x, y0 = pt[0].y, y1 = pt[0].y;
    for (int32_t i = 1; i < numDef; i++) {
        if (pt[i].x < x0)
            x0 = pt[i].x;
        else if (pt[i].x > x1)
            x1 = pt[i].x;
        if (pt[i].y < y0)
            y0 = pt[i].y;
        else if (pt[i].y > y1)
            y1 = pt[i].y;
    }

    if (size_array("qrv.cell_a", qrv, &qrv_sizes_t::cell_a, qrv->cell_a, numDef) < 0)
        return -1;
    if (size_array("qrv.cell_b", qrv, &qrv_sizes_t::cell_b, qrv->cell_b, numDef) < 0)
        return -1;
    cell_pt *src = qrv->cell_a, *dst = qrv->cell_b;
    for (int32_t i = 0; i < numDef; i++)
        src[i] = cell_pt{i, pt[i].x, pt[i].y, 0, 0};

    /*
     * A grid far larger than the point count is numbered over its occupied
     * columns (rows) only, which bounds the tables by the points.
     */
    const int64_t narrow_limit = 2 * static_cast<int64_t>(numDef) + 1024;
    int64_t x_cols = (static_cast<int64_t>(x1) - x0) / eps + 1;
    int64_t y_rows = (static_cast<int64_t>(y1) - y0) / eps + 1;
    const bool wide_x = x_cols > narrow_limit, wide_y = y_rows > narrow_limit;
    if (wide_x)
        x_cols = rank_cells(numDef, src, &cell_pt::x, &cell_pt::xi, x0, eps);
    if (wide_y)
        y_rows = rank_cells(numDef, src, &cell_pt::y, &cell_pt::yi, y0, eps);
    if (wide_x || wide_y) {
        for (int32_t k = 0; k < numDef; k++)
            dst[src[k].no] = src[k];
        std::swap(src, dst);
    }
    int32_t x_num = static_cast<int32_t>(x_cols);
    int32_t y_num = static_cast<int32_t>(y_rows);
    qrv->x_num = x_num;

    if (size_array("qrv.BT_x", qrv, &qrv_sizes_t::BT_x, qrv->BT_x, x_num) < 0)
        return -1;
    if (size_array("qrv.BT_y", qrv, &qrv_sizes_t::BT_y, qrv->BT_y, y_num) < 0)
        return -1;
    /* Until the boxes are made, box_top counts the points of a column or row. */
    bt_t *BT_x = qrv->BT_x, *BT_y = qrv->BT_y;
    for (int32_t k = 0; k < x_num; k++)
        BT_x[k] = bt_t{-1, 0};
    for (int32_t k = 0; k < y_num; k++)
        BT_y[k] = bt_t{-1, 0};

    /* Cells and counts. A point whose cell fails its check is marked and left out. */
    for (int32_t i = 0; i < numDef; i++) {
        cell_pt &r = src[i];
        if (!wide_y)
            r.yi = cell_of(r.y, y0, static_cast<uint32_t>(eps));
        if (!wide_x)
            r.xi = cell_of(r.x, x0, static_cast<uint32_t>(eps));
        int32_t yi = r.yi, xi = r.xi;
        CHKA(0, yi, y_num);
        bool ok = !chk_err_last;
        CHKA(0, xi, x_num);
        if (!ok || chk_err_last) {
            r.no = -1;
            continue;
        }
        /* a row list would be headed by its highest index */
        BT_y[yi].def_top = i;
        BT_y[yi].box_top++;
        BT_x[xi].box_top++;
    }

    /* Rows from the top down, then columns from the left: starts of each bucket. */
    for (int32_t k = y_num - 1, at = 0; k >= 0; k--) {
        int32_t c = BT_y[k].box_top;
        BT_y[k].box_top = at;
        at += c;
    }
    for (int32_t k = 0, at = 0; k < x_num; k++) {
        int32_t c = BT_x[k].box_top;
        BT_x[k].box_top = at;
        at += c;
    }
    int32_t placed = 0;
    for (int32_t i = 0; i < numDef; i++) {
        if (src[i].no < 0)
            continue;
        dst[BT_y[src[i].yi].box_top++] = src[i];
        placed++;
    }
    for (int32_t k = 0; k < placed; k++) {
        int32_t di = dst[k].no;
        CHKA(0, di, qrv->pn.def);
        src[BT_x[dst[k].xi].box_top++] = dst[k];
    }
    for (int32_t k = 0; k < x_num; k++)
        BT_x[k].box_top = -1;
    for (int32_t k = 0; k < y_num; k++)
        BT_y[k].box_top = -1;

    /* Box pass: each run of one cell in the sorted records is one box. */
    qrv->pn.box = 0;
    qrv->max_box_def = 0;
    int32_t prev_xi = -1, prev_yi = -1, last = -1, run = 0, box_no = -1, top = -1;
    box_t *b = nullptr;
    for (int32_t k = 0; k < placed; k++) {
        /* def is written in cell order, at random places: fetch ahead */
        if (k + prefetch_ahead < placed)
            __builtin_prefetch(&def[src[k + prefetch_ahead].no], 1);
        const cell_pt &r = src[k];
        int32_t di = r.no;
        CHKA(0, di, qrv->pn.def);
        if (chk_err_last)
            continue;
        int32_t xi = r.xi, yi = r.yi, x = r.x, y = r.y;
        CHKA(0, yi, qrv->pn.BT_y);
        if (xi != prev_xi || yi != prev_yi) {
            if (last >= 0)
                def[last].next = -1;
            if (seed && top >= 0)
                def[top].weight = run;
            if (run > qrv->max_box_def)
                qrv->max_box_def = run;
            run = 0;
            top = di;
            box_no = grow_array("qrv.box", &qrv->pn.box, &qrv->pmax.box, slot_of(&qrv->box),
                                sizeof(box_t), 100, 100);
            if (box_no < 0)
                return -1;
            b = &qrv->box[box_no];
            *b = box_t{di, -1, BT_x[xi].box_top, BT_y[yi].box_top, x, y, x, y, xi, yi, 0};
            if (xi != prev_xi)
                BT_x[xi].def_top = di;
            BT_x[xi].box_top = box_no;
            BT_y[yi].box_top = box_no;
            prev_xi = xi;
            prev_yi = yi;
            if (seed) {
                int32_t bi = box_no;
                CHKA(0, bi, qrv->pn.box);
            }
        } else {
            def[last].next = di;
            if (x < b->x_min)
                b->x_min = x;
            else if (x > b->x_max)
                b->x_max = x;
            if (y < b->y_min)
                b->y_min = y;
            else if (y > b->y_max)
                b->y_max = y;
        }
        CHKA(0, box_no, qrv->pn.box);
        def[di].box_no = box_no;
        if (seed)
            def[di].parent = top; /* the weight stays 1 but at the top */
        run++;
        last = di;
    }
    if (last >= 0)
        def[last].next = -1;
    if (seed && top >= 0)
        def[top].weight = run;
    if (run > qrv->max_box_def)
        qrv->max_box_def = run;
    return 0;
}

int build_cells(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv)
{
    return build_boxes(numDef, pt, eps, qrv, false);
}

/* Disjoint sets and group numbering */

int seed_boxes(qrv_t *qrv)
{
    def_t *def = qrv->def;
    for (int32_t xi = 0; xi < qrv->x_num; xi++) {
        for (int32_t bi = qrv->BT_x[xi].box_top; bi != -1; bi = qrv->box[bi].col_next) {
            CHKA(0, bi, qrv->pn.box);
            if (chk_err_last)
                break; /* end this column's walk */
            int32_t top = qrv->box[bi].top_def;
            int32_t count = 1;
            for (int32_t di = def[top].next; di != -1; di = def[di].next) {
                CHKA(0, di, qrv->pn.def);
                if (chk_err_last)
                    break; /* end this box's walk */
                def[di].parent = top;
                def[di].weight = 1;
                count++;
            }
            def[top].parent = top;
            def[top].weight = count;
        }
    }
    return 0;
}

int32_t set_find(def_t *def, int32_t i)
{
    int32_t root = i;
    while (def[root].parent != root)
        root = def[root].parent;
    /* Second pass hangs the whole path under the root; no stack needed. */
    for (int32_t cur = i; def[cur].parent != root;) {
        int32_t up = def[cur].parent;
        def[cur].parent = root;
        cur = up;
    }
    return root;
}

int32_t set_union(def_t *def, int32_t a, int32_t b)
{
    if (def[a].parent == def[b].parent)
        return a;
    int32_t ra = def[a].parent == a ? a : set_find(def, a);
    int32_t rb = def[b].parent == b ? b : set_find(def, b);
    if (ra == rb)
        return ra;
    if (def[ra].weight < def[rb].weight) {
        def[ra].parent = rb;
        def[rb].weight += def[ra].weight;
    } else {
        def[rb].parent = ra;
        def[ra].weight += def[rb].weight;
    }
    return ra;
}

int32_t number_groups(def_t *def, int32_t num)
{
    /* Pass 1: the first member met of each set is its lowest index; make it the root. */
    for (int32_t adef = 0; adef < num; adef++) {
        if (def[adef].parent == adef)
            continue;
        int32_t parent = set_find(def, adef);
        CHKA(0, parent, num);
        if (chk_err_last)
            continue;
        if (adef < parent) {
            def[parent].parent = adef;
            def[adef].parent = adef;
            def[parent].weight -= def[adef].weight;
            CHKB(1, def[parent].weight, def[parent].weight);
            def[adef].weight += def[parent].weight;
        }
    }

    /* Pass 2: roots come before their members, so a member copies a numbered root. */
    int32_t gno = 0;
    for (int32_t adef = 0; adef < num; adef++) {
        int32_t parent = def[adef].parent;
        CHKB(parent, def[parent].parent, parent);
        if (parent == adef) {
            def[adef].group = def[adef].weight > 1 ? ++gno : 0;
        } else {
            CHKA(0, parent, adef);
            def[adef].group = def[parent].group;
            CHKB(1, def[adef].group, gno);
            def[adef].weight = def[parent].weight;
        }
        CHKB(0, def[adef].group, gno);
    }
    return gno;
}

/* Diagonal adjacency test */

/* Bucket table limit: keeps the table and each box sort bounded when eps is huge. */
static constexpr int32_t sort_buckets_max = 4096;

/*
 * Orders a box taller than the bucket table by comparison, into the same list
 * the buckets give: ascending y, equal y in reverse list order. cmp_lst1 is
 * free before the frontiers are taken and holds max_box_def + 1 points, so it
 * serves as scratch.
 */
static void sort_tall_box(qrv_t *qrv, box_t *box, const xy_pt *pt)
{
    def_t *def = qrv->def;
    int32_t *order = qrv->cmp_lst1;
    int32_t cnt = 0;
    for (int32_t di1 = box->top_def; di1 != -1 && cnt < qrv->pmax.cmp_lst1; di1 = def[di1].next) {
        CHKA(0, di1, qrv->pn.def);
        if (chk_err_last)
            break; /* end the walk */
        order[cnt++] = di1;
    }
    std::reverse(order, order + cnt);
    std::stable_sort(order, order + cnt, [&](int32_t a, int32_t b) { return pt[a].y < pt[b].y; });
    for (int32_t k = 0; k < cnt; k++) {
        def[order[k]].prev = k > 0 ? order[k - 1] : -1;
        def[order[k]].next = k + 1 < cnt ? order[k + 1] : -1;
    }
    box->top_def = cnt > 0 ? order[0] : -1;
    box->end_def = cnt > 0 ? order[cnt - 1] : -1;
}

int sort_box_y(qrv_t *qrv, int32_t bi1, const xy_pt *pt)
{
    CHKA(0, bi1, qrv->pn.box);
    if (chk_err_last)
        return 0;
    def_t *def = qrv->def;
    box_t *box = &qrv->box[bi1];
    int32_t *sort_work = qrv->sort_work, *sort_chk = qrv->sort_chk;
    int32_t gen = ++qrv->sort_gen;
    int32_t high = 0;

    if (static_cast<int64_t>(box->y_max) - box->y_min >= qrv->pn.sort_work) {
        sort_tall_box(qrv, box, pt);
        CHKA(0, qrv->box[bi1].top_def, qrv->pn.def);
        box->sorted = 1;
        return 0;
    }

    for (int32_t di1 = box->top_def; di1 != -1;) {
        CHKA(0, di1, qrv->pn.def);
        if (chk_err_last)
            break; /* end the walk */
        int32_t next = def[di1].next;
        CHKA(-1, next, qrv->pn.def);
        int64_t no = static_cast<int64_t>(pt[di1].y) - box->y_min;
        CHKA(0, no, qrv->pn.sort_work);
        if (chk_err_last) {
            di1 = next;
            continue; /* a point outside the cell's rows is left out */
        }
        if (sort_chk[no] < gen) {
            sort_work[no] = -1;
            sort_chk[no] = gen;
            if (no > high)
                high = static_cast<int32_t>(no);
        }
        int32_t next1 = sort_work[no];
        def[di1].next = next1;
        def[di1].prev = -1;
        if (next1 != -1) {
            CHKA(0, next1, qrv->pn.def);
            if (!chk_err_last)
                def[next1].prev = di1;
        }
        sort_work[no] = di1;
        di1 = next;
    }

    /* Each bucket goes in front of the higher ones placed before it. */
    box->top_def = -1;
    box->end_def = -1;
    for (int32_t no = high; no >= 0; no--) {
        if (sort_chk[no] < gen)
            continue;
        int32_t di1 = sort_work[no];
        CHKA(0, di1, qrv->pn.def);
        if (chk_err_last)
            continue;
        int32_t di2 = di1;
        for (;;) {
            CHKA(0, di2, qrv->pn.def);
            if (chk_err_last || def[di2].next == -1)
                break;
            di2 = def[di2].next;
        }
        int32_t top = box->top_def;
        if (top == -1) {
            box->end_def = di2;
        } else {
            CHKA(0, top, qrv->pn.def);
            if (!chk_err_last)
                def[top].prev = di2;
        }
        def[di2].next = top;
        box->top_def = di1;
    }
    CHKA(0, qrv->box[bi1].top_def, qrv->pn.def);
    box->sorted = 1;
    return 0;
}

int32_t box_frontier(qrv_t *qrv, int32_t bi1, int32_t *out, int type, const xy_pt *pt)
{
    CHKA(0, bi1, qrv->pn.box);
    if (chk_err_last)
        return 0;
    const def_t *def = qrv->def;
    const box_t *box = &qrv->box[bi1];
    bool upward = type == 1 || type == 2;
    bool leftward = type == 1 || type == 3;
    int32_t cnt = 0, last_x = 0, last_y = 0;

    for (int32_t di1 = upward ? box->top_def : box->end_def; di1 != -1;
         di1 = upward ? def[di1].next : def[di1].prev) {
        CHKA(0, di1, qrv->pn.def);
        if (chk_err_last)
            break; /* end the walk */
        int32_t x = pt[di1].x, y = pt[di1].y;
        if (cnt > 0 && (leftward ? x >= last_x : x <= last_x))
            continue;
        if (cnt > 0 && y == last_y)
            out[cnt - 1] = di1; /* one point per row: the farther one wins */
        else
            out[cnt++] = di1;
        last_x = x;
        last_y = y;
    }
    if (!upward) {
        for (int32_t j = 0; j < cnt / 2; j++) {
            int32_t t = out[j];
            out[j] = out[cnt - 1 - j];
            out[cnt - 1 - j] = t;
        }
    }
    CHKB(1, cnt, qrv->max_box_def);
    return cnt;
}

int32_t box_adjacent(qrv_t *qrv, int32_t bi1, int32_t bi2, int32_t eps, const xy_pt *pt)
{
    CHKA(0, bi1, qrv->pn.box);
    if (chk_err_last)
        return 0;
    CHKA(0, bi2, qrv->pn.box);
    if (chk_err_last)
        return 0;
    box_t *b1 = &qrv->box[bi1], *b2 = &qrv->box[bi2];
    if (!b1->sorted)
        sort_box_y(qrv, bi1, pt);
    if (!b2->sorted)
        sort_box_y(qrv, bi2, pt);

    /*
     * The outer list is the lower box's frontier, the inner one the upper box's,
     * both in ascending y. A point of the inner list that fails the x test for
     * one outer point fails it for every later one, so the cursor never goes back.
     */
    bool below_right;
    if (b1->y_min > b2->y_min && b1->x_min < b2->x_min) {
        below_right = true;
    } else if (b1->y_min < b2->y_min && b1->x_min < b2->x_min) {
        below_right = false;
    } else {
        CHKA(-1, -1, -1);
        return 0;
    }
    int32_t *lst1 = qrv->cmp_lst1, *lst2 = qrv->cmp_lst2;
    qrv->pn.cmp_lst1 = box_frontier(qrv, bi1, lst1, below_right ? 2 : 4, pt);
    qrv->pn.cmp_lst2 = box_frontier(qrv, bi2, lst2, below_right ? 3 : 1, pt);

    int32_t rc = 0;
    int32_t cursor = 0;
    if (below_right) {
        /* outer: bi2's upper-left staircase; inner: bi1's lower-right one */
        for (int32_t k = 0; k < qrv->pn.cmp_lst2 && !rc; k++) {
            int32_t di2 = lst2[k];
            CHKA(0, di2, qrv->pn.def);
            if (chk_err_last)
                continue;
            int64_t y_limit = static_cast<int64_t>(pt[di2].y) + eps;
            int64_t x_limit = static_cast<int64_t>(pt[di2].x) - eps;
            while (cursor < qrv->pn.cmp_lst1) {
                int32_t di1 = lst1[cursor];
                CHKA(0, di1, qrv->pn.def);
                if (chk_err_last) {
                    cursor++;
                    continue;
                }
                if (pt[di1].y >= y_limit)
                    break;
                if (pt[di1].x > x_limit) {
                    rc = 1;
                    break;
                }
                cursor++;
            }
        }
    } else {
        /* outer: bi1's upper-right staircase; inner: bi2's lower-left one */
        for (int32_t k = 0; k < qrv->pn.cmp_lst1 && !rc; k++) {
            int32_t di1 = lst1[k];
            CHKA(0, di1, qrv->pn.def);
            if (chk_err_last)
                continue;
            int64_t y_limit = static_cast<int64_t>(pt[di1].y) + eps;
            int64_t x_limit = static_cast<int64_t>(pt[di1].x) + eps;
            while (cursor < qrv->pn.cmp_lst2) {
                int32_t di2 = lst2[cursor];
                CHKA(0, di2, qrv->pn.def);
                if (chk_err_last) {
                    cursor++;
                    continue;
                }
                if (pt[di2].y >= y_limit)
                    break;
                if (pt[di2].x < x_limit) {
                    rc = 1;
                    break;
                }
                cursor++;
            }
        }
    }
    CHKB(0, rc, 1);
    return rc;
}

/* Grouping entry and column sweep */

/* Unites the sets of box bi's point top and diagonal box bd when their points meet. */
static void join_diagonal(qrv_t *qrv, int32_t bi, int32_t top, int32_t bd, int32_t eps,
                          const xy_pt *pt)
{
    def_t *def = qrv->def;
    if (set_find(def, top) == set_find(def, qrv->box[bd].top_def))
        return;
    /* The test may reorder bd's list, so its first point is read afterwards. */
    if (box_adjacent(qrv, bi, bd, eps, pt))
        set_union(def, top, qrv->box[bd].top_def);
}

/* How many boxes ahead the sweep fetches point records, and box records. */
static constexpr int32_t sweep_ahead = 4;
static constexpr int32_t sweep_stream_ahead = 16384;

void sweep_columns(qrv_t *qrv, int32_t eps, const xy_pt *pt)
{
    def_t *def = qrv->def;
    box_t *box = qrv->box;
    for (int32_t xi = qrv->x_num - 1; xi >= 0; xi--) {
        /* Walks column xi+1 once, upwards, alongside column xi. */
        int32_t cursor = xi + 1 < qrv->x_num ? qrv->BT_x[xi + 1].box_top : -1;
        for (int32_t bi = qrv->BT_x[xi].box_top; bi != -1; bi = box[bi].col_next) {
            CHKA(0, bi, qrv->pn.box);
            if (chk_err_last)
                break; /* end this column's walk */
            int32_t yi = box[bi].yi;
            CHKB(xi, qrv->box[bi].xi, xi);
            int32_t top = box[bi].top_def;
            /*
             * The sweep visits the boxes in strictly descending index: a column's
             * upward list runs down the indices, and columns go right to left.
             * The box to the left of one lies about a row count further down,
             * so the stretch of the array far ahead is fetched as the walk goes;
             * nearer, the point records the unions of a box a few turns ahead
             * will read are fetched too.
             */
            if (bi >= sweep_stream_ahead)
                __builtin_prefetch(&box[bi - sweep_stream_ahead]);
            if (bi >= sweep_ahead) {
                const box_t &ahead = box[bi - sweep_ahead];
                __builtin_prefetch(&def[ahead.top_def]);
                __builtin_prefetch(&pt[ahead.top_def]);
                if (ahead.row_next >= 0)
                    __builtin_prefetch(&def[box[ahead.row_next].top_def]);
            }

            /* Left, same row: the gap between bounding boxes decides. */
            int32_t bj = box[bi].row_next;
            if (bj >= 0) {
                CHKA(0, bj, qrv->pn.box);
                if (!chk_err_last) {
                    CHKB(yi, qrv->box[bj].yi, yi);
                    CHKA(0, qrv->box[bj].xi, xi);
                    int64_t wk = static_cast<int64_t>(box[bi].x_min) - box[bj].x_max;
                    if (wk < eps) {
                        CHKB(0, wk, wk);
                        CHKB(xi-1, qrv->box[bj].xi, xi-1);
                        set_union(def, top, box[bj].top_def);
                    }
                }
            }

            /* Above, same column. */
            bj = box[bi].col_next;
            if (bj >= 0) {
                CHKA(0, bj, qrv->pn.box);
                if (!chk_err_last) {
                    CHKB(xi, qrv->box[bj].xi, xi);
                    CHKA(0, yi, qrv->box[bj].yi);
                    int64_t wk = static_cast<int64_t>(box[bj].y_min) - box[bi].y_max;
                    if (wk < eps) {
                        CHKB(0, wk, wk);
                        CHKB(yi+1, qrv->box[bj].yi, yi+1);
                        set_union(def, top, box[bj].top_def);
                    }
                }
            }

            /* Right column: bip ends in the row below, bi2 in the row above. */
            int32_t bip = -1, bi2 = cursor;
            while (bi2 >= 0) {
                CHKA(0, bi2, qrv->pn.box);
                if (chk_err_last) {
                    bi2 = -1; /* end the cursor's walk */
                    break;
                }
                if (box[bi2].yi >= yi)
                    break;
                bip = bi2;
                bi2 = box[bi2].col_next;
            }
            cursor = bi2;
            if (bi2 >= 0 && box[bi2].yi == yi)
                bi2 = box[bi2].col_next; /* the same-row pair is that box's left test */

            if (bip >= 0 && box[bip].yi == yi - 1) {
                CHKB(xi+1, qrv->box[bip].xi, xi+1);
                join_diagonal(qrv, bi, top, bip, eps, pt);
            }
            if (bi2 >= 0 && box[bi2].yi == yi + 1) {
                CHKB(xi+1, qrv->box[bi2].xi, xi+1);
                join_diagonal(qrv, bi, top, bi2, eps, pt);
            }
        }
    }
}

int group_points(qrv_t *qrv, int32_t n, xy_pt *points, int32_t *groups, int32_t eps)
{
    /* A cell side below 1 has no meaning (and would divide by zero). */
    if (qrv == nullptr || eps < 1)
        return -1;
    qrv->pn = qrv_sizes_t{};
    if (n < 1)
        return 0;
    if (points == nullptr || groups == nullptr)
        return -1;
    memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));

    if (build_boxes(n, points, eps, qrv, true) < 0)
        return -1;

    /* One bucket per y offset in a cell; a wider eps sorts its tall boxes by comparison. */
    int32_t buckets = eps < sort_buckets_max ? eps : sort_buckets_max;
    if (size_array("qrv.sort_work", qrv, &qrv_sizes_t::sort_work, qrv->sort_work, buckets) < 0)
        return -1;
    if (size_array("qrv.sort_chk", qrv, &qrv_sizes_t::sort_chk, qrv->sort_chk, buckets) < 0)
        return -1;
    qrv->sort_gen = 0;
    for (int32_t k = 0; k < buckets; k++) {
        qrv->sort_work[k] = -1;
        qrv->sort_chk[k] = 0;
    }
    int32_t most = qrv->max_box_def;
    if (size_array("qrv.cmp_lst1", qrv, &qrv_sizes_t::cmp_lst1, qrv->cmp_lst1, most) < 0)
        return -1;
    if (size_array("qrv.cmp_lst2", qrv, &qrv_sizes_t::cmp_lst2, qrv->cmp_lst2, most) < 0)
        return -1;

    sweep_columns(qrv, eps, points);

    int32_t rc = number_groups(qrv->def, n);
    for (int32_t i = 0; i < n; i++) {
        int32_t gno = qrv->def[i].group;
        CHKB(0, gno, rc);
        groups[i] = gno;
    }

    if (VARKEL_SELF_CHECK && self_check(qrv, n, points, groups, eps) < 0)
        return -1;
    return rc;
}

/* Self-check against the exhaustive grouping */

int cmp_x(const void *a, const void *b)
{
    int32_t xa = static_cast<const xy_pt *>(a)->x, xb = static_cast<const xy_pt *>(b)->x;
    return (xa > xb) - (xa < xb);
}

int cmp_xy(const void *a, const void *b)
{
    const xy_grp *p = static_cast<const xy_grp *>(a), *q = static_cast<const xy_grp *>(b);
    if (p->x != q->x)
        return p->x < q->x ? -1 : 1;
    if (p->y != q->y)
        return p->y < q->y ? -1 : 1;
    return 0;
}

int group_exhaustive(int32_t num, xy_pt *pt, int32_t *grp, int32_t eps)
{
    qsort(pt, static_cast<size_t>(num), sizeof(xy_pt), cmp_x);
    memset(grp, 0, sizeof(int32_t) * static_cast<size_t>(num));
    int32_t counter = 0;
    for (int32_t i = 0; i < num; i++) {
        for (int32_t j = i + 1; j < num; j++) {
            int64_t dx = static_cast<int64_t>(pt[j].x) - pt[i].x;
            if (dx >= eps || dx <= -eps)
                break;
            int64_t dy = static_cast<int64_t>(pt[i].y) - pt[j].y;
            if (dy >= eps || dy <= -eps)
                continue;
            int32_t gi = grp[i], gj = grp[j];
            if (gi == 0 && gj == 0) {
                grp[i] = grp[j] = ++counter;
            } else if (gj == 0) {
                grp[j] = gi;
            } else if (gi == 0) {
                grp[i] = gj;
            } else if (gi != gj) {
                for (int32_t k = 0; k < num; k++)
                    if (grp[k] == gi)
                        grp[k] = gj;
            }
        }
    }
    return 0;
}

static void reset_h_tbl(qrv_t *qrv, int32_t num)
{
    for (int32_t k = 0; k < num; k++)
        qrv->h_tbl[k] = -1;
    qrv->h_tbl[0] = 0;
}

int self_check(qrv_t *qrv, int32_t num, xy_pt *pt, int32_t *grp, int32_t eps)
{
    if (size_array("qrv->new_xy_grp", qrv, &qrv_sizes_t::new_xy_grp, qrv->new_xy_grp, num) < 0)
        return -1;
    for (int32_t i = 0; i < num; i++)
        qrv->new_xy_grp[i] = xy_grp{pt[i].x, pt[i].y, grp[i], i};

    group_exhaustive(num, pt, grp, eps);

    if (size_array("qrv->org_xy_grp", qrv, &qrv_sizes_t::org_xy_grp, qrv->org_xy_grp, num) < 0)
        return -1;
    for (int32_t i = 0; i < num; i++)
        qrv->org_xy_grp[i] = xy_grp{pt[i].x, pt[i].y, grp[i], i};
    qsort(qrv->org_xy_grp, static_cast<size_t>(num), sizeof(xy_grp), cmp_xy);
    qsort(qrv->new_xy_grp, static_cast<size_t>(num), sizeof(xy_grp), cmp_xy);

    if (size_array("qrv->h_tbl", qrv, &qrv_sizes_t::h_tbl, qrv->h_tbl, num) < 0)
        return -1;

    /* Pass 1 maps fast numbers to exhaustive ones, pass 2 the converse. */
    reset_h_tbl(qrv, num);
    for (int32_t i = 0; i < num; i++) {
        int32_t gno = qrv->new_xy_grp[i].gno;
        CHKA(0, gno, num);
        if (chk_err_last)
            continue;
        if (qrv->new_xy_grp[i].x == qrv->org_xy_grp[i].x &&
            qrv->new_xy_grp[i].y == qrv->org_xy_grp[i].y) {
            if (qrv->h_tbl[gno] == -1)
                qrv->h_tbl[gno] = qrv->org_xy_grp[i].gno;
            else
                CHKB(qrv->h_tbl[gno], qrv->org_xy_grp[i].gno, qrv->h_tbl[gno]);
        } else {
            CHKA(gno, gno, gno);
        }
    }
    reset_h_tbl(qrv, num);
    for (int32_t i = 0; i < num; i++) {
        int32_t gno = qrv->org_xy_grp[i].gno;
        CHKA(0, gno, num);
        if (chk_err_last)
            continue;
        if (qrv->new_xy_grp[i].x == qrv->org_xy_grp[i].x &&
            qrv->new_xy_grp[i].y == qrv->org_xy_grp[i].y) {
            if (qrv->h_tbl[gno] == -1)
                qrv->h_tbl[gno] = qrv->new_xy_grp[i].gno;
            else
                CHKB(qrv->h_tbl[gno], qrv->new_xy_grp[i].gno, qrv->h_tbl[gno]);
        } else {
            CHKA(gno, gno, gno);
        }
    }
    return 0;
}

/* Shared-library entry points */

/*
 * The one context of the shared library; null before grp_init and after
 * grp_term. The three entry points take turns on it, so callers on several
 * threads are safe (one grouping at a time).
 */
static qrv_t *dll_ctx = nullptr;
static std::mutex dll_lock;

int grp_init(void)
{
    std::lock_guard<std::mutex> hold(dll_lock);
    if (dll_ctx != nullptr)
        return 0;
    return ctx_create(&dll_ctx);
}

int grp_exec(int32_t n, xy_pt *points, int32_t *groups, int32_t eps)
{
    std::lock_guard<std::mutex> hold(dll_lock);
    if (dll_ctx == nullptr)
        return -1;
    return group_points(dll_ctx, n, points, groups, eps);
}

void grp_term(void)
{
    std::lock_guard<std::mutex> hold(dll_lock);
    ctx_destroy(dll_ctx);
    dll_ctx = nullptr;
}
