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
#include <type_traits>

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
thread_local constinit int32_t chk_err_last = 0;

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

/*
 * Faults in the pages of a block the call is about to write, in one go: far
 * cheaper than taking the faults one page at a time as the writes reach them.
 */
static void populate(void *block, size_t bytes)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t page = 4096, worth = uintptr_t{1} << 18;
    if (bytes < worth)
        return;
    uintptr_t from = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes + page - 1) & ~(page - 1);
    /* advice: a kernel without it leaves the faults to the writes */
    madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}

/* Every allocation of the library passes here, so tests can fail any one of them. */
static void *vk_alloc(void *old, size_t bytes)
{
    if (varkel_alloc_fails_now())
        return nullptr;
    return old == nullptr ? malloc(bytes) : realloc(old, bytes);
}

/*
 * A new block of which the call writes the first `used` bytes: the whole
 * block is advised as huge pages, then the used part populated. Advice
 * first, because pages populated small stay small for the call: at 256 MiB
 * on the 2-core VM, advice first gave 256 MiB of huge pages and random
 * accesses at 14-26 ns, populating first none and 33-64 ns. A fresh huge
 * page may cost more to fault in on a virtual machine that hands freed
 * memory back to its host (0.1 to 2.5 ms per MiB, against 0.2 to 0.3 small),
 * once: the blocks are kept for later calls.
 */
static void settle_block(void *block, size_t used, size_t bytes)
{
    advise_huge_pages(block, bytes);
    populate(block, used);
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

/* The list names every work array once, each with its element type. */
#define VARKEL_COUNT_ONE(field, type) +1
static_assert(sizeof(qrv_sizes_t) == sizeof(int32_t) * (0 VARKEL_WORK_ARRAYS(VARKEL_COUNT_ONE)),
              "VARKEL_WORK_ARRAYS lists every member of qrv_sizes_t");
#undef VARKEL_COUNT_ONE
#define VARKEL_SAME_TYPE(field, type)                                                       \
    static_assert(std::is_same_v<decltype(qrv_t::field), type *>, "type of " #field);
VARKEL_WORK_ARRAYS(VARKEL_SAME_TYPE)
#undef VARKEL_SAME_TYPE

void ctx_destroy(qrv_t *qrv)
{
    if (qrv == nullptr)
        return;
#define VARKEL_RELEASE(field, type) free_null(slot_of(&qrv->field));
    VARKEL_WORK_ARRAYS(VARKEL_RELEASE)
#undef VARKEL_RELEASE
    free(qrv);
}

int64_t ctx_bytes(const qrv_t *qrv)
{
    if (qrv == nullptr)
        return 0;
    int64_t bytes = 0;
#define VARKEL_ADD_BYTES(field, type) bytes += int64_t{qrv->pmax.field} * int64_t{sizeof(type)};
    VARKEL_WORK_ARRAYS(VARKEL_ADD_BYTES)
#undef VARKEL_ADD_BYTES
    return bytes;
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
    /* every array sized here is written whole by the call that sizes it */
    settle_block(block, elem_size * static_cast<size_t>(n), bytes);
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
        advise_huge_pages(block, bytes);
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
 * Cell building sorts the points into cells with two stable counting sorts,
 * by row (descending) and then by column (ascending), instead of pushing them
 * onto row and column lists, whose walks are chains of dependent cache
 * misses. The boxes come out in the order the lists would give them (columns
 * ascending, rows descending, points ascending within a box).
 *
 * The sorts keep their scratch in def, whose records the box pass writes
 * last, so a call touches no memory beyond the arrays it keeps. Until then
 * the fields of def[k] hold:
 *   parent, weight   column and row of point k (parent -1: point left out)
 *   next, prev       entry k of the row order: a point and its column
 *   group            entry k of the cell order: a point
 *   next .. group    two (cell, point) entries of the radix sort of a wide axis
 * The box pass reads a point's column and row just before it writes that
 * point's record, and never writes group, so nothing is overwritten unread.
 */

/* How many points ahead a pass over points in cell order fetches their records. */
static constexpr int32_t prefetch_ahead = 16;

/* Cell of a coordinate; the difference spans up to 2^32 - 1. */
static inline int32_t cell_of(int32_t v, int32_t origin, uint32_t eps)
{
    return static_cast<int32_t>((static_cast<uint32_t>(v) - static_cast<uint32_t>(origin)) / eps);
}

struct extent {
    int32_t x0, x1, y0, y1;
};

static extent find_extent(int32_t numDef, const xy_pt *pt)
{
    extent e{pt[0].x, pt[0].x, pt[0].y, pt[0].y};
    for (int32_t i = 1; i < numDef; i++) {
        e.x0 = std::min(e.x0, pt[i].x);
        e.x1 = std::max(e.x1, pt[i].x);
        e.y0 = std::min(e.y0, pt[i].y);
        e.y1 = std::max(e.y1, pt[i].y);
    }
    return e;
}

/* One axis of the grid: its cells by division, or ranked over the occupied ones. */
struct axis {
    int32_t origin;
    uint32_t eps;
    int32_t cells;
    bool ranked;
};

/*
 * A grid far larger than the point count is numbered over its occupied
 * columns (rows) only, which bounds the tables by the points.
 */
static axis plan_axis(int32_t lo, int32_t hi, int32_t eps, int32_t numDef)
{
    const int64_t narrow_limit = std::min<int64_t>(2 * static_cast<int64_t>(numDef) + 1024,
                                                   INT32_MAX - 1);
    int64_t cells = (static_cast<int64_t>(hi) - lo) / eps + 1;
    return axis{lo, static_cast<uint32_t>(eps), static_cast<int32_t>(std::min(cells, narrow_limit)),
                cells > narrow_limit};
}

/* One half of the radix sort's (cell, point) entries, kept in two def fields by position. */
struct entry_half {
    int32_t def_t::*cell;
    int32_t def_t::*point;
};
static constexpr entry_half half_a{&def_t::next, &def_t::prev};
static constexpr entry_half half_b{&def_t::box_no, &def_t::group};

static constexpr int radix_bits = 11;
static constexpr uint32_t radix_mask = (1u << radix_bits) - 1;
static constexpr int radix_digits = (32 + radix_bits - 1) / radix_bits;

/*
 * Numbers the occupied cells of one axis in ascending order into the rank
 * field of every point's record, leaving one empty number between cells that
 * are not next to each other, so cells are neighbours exactly when their
 * numbers are. The cells are ordered by a radix sort of (cell, point)
 * entries, linear in the points however wide the span.
 * @return the number of cells, at most 2 * numDef - 1.
 */
static int32_t rank_cells(int32_t numDef, const xy_pt *pt, int32_t xy_pt::*coord, const axis &ax,
                          def_t *def, int32_t def_t::*rank)
{
    int32_t count[radix_digits][radix_mask + 1] = {};
    uint32_t any = 0;
    for (int32_t i = 0; i < numDef; i++) {
        uint32_t c = static_cast<uint32_t>(cell_of(pt[i].*coord, ax.origin, ax.eps));
        def[i].*half_a.cell = static_cast<int32_t>(c);
        def[i].*half_a.point = i;
        any |= c;
        for (int d = 0; d < radix_digits; d++)
            count[d][(c >> (d * radix_bits)) & radix_mask]++;
    }
    entry_half from = half_a, to = half_b;
    for (int d = 0; d < radix_digits && (any >> (d * radix_bits)) != 0; d++) {
        const int shift = d * radix_bits;
        int32_t *start = count[d];
        uint32_t first = static_cast<uint32_t>(def[0].*from.cell);
        if (start[(first >> shift) & radix_mask] == numDef)
            continue; /* one digit for all: the pass would keep the order */
        for (uint32_t b = 0, at = 0; b <= radix_mask; b++) {
            uint32_t c = static_cast<uint32_t>(start[b]);
            start[b] = static_cast<int32_t>(at);
            at += c;
        }
        for (int32_t k = 0; k < numDef; k++) {
            uint32_t c = static_cast<uint32_t>(def[k].*from.cell);
            int32_t at = start[(c >> shift) & radix_mask]++;
            def[at].*to.cell = static_cast<int32_t>(c);
            def[at].*to.point = def[k].*from.point;
        }
        std::swap(from, to);
    }
    /* origin is the smallest coordinate, so the first cell is real cell 0 */
    int64_t prev_real = -1;
    int32_t r = -1;
    for (int32_t k = 0; k < numDef; k++) {
        int64_t real = static_cast<uint32_t>(def[k].*from.cell);
        if (real != prev_real) {
            r += real == prev_real + 1 ? 1 : 2;
            prev_real = real;
        }
        if (k + prefetch_ahead < numDef)
            __builtin_prefetch(&def[def[k + prefetch_ahead].*from.point], 1);
        def[def[k].*from.point].*rank = r;
    }
    return r + 1;
}

/* Sizes the column and row tables; until the boxes are made, box_top counts points. */
static int size_tables(qrv_t *qrv, int32_t x_num, int32_t y_num)
{
    if (size_array("qrv.BT_x", qrv, &qrv_sizes_t::BT_x, qrv->BT_x, x_num) < 0)
        return -1;
    if (size_array("qrv.BT_y", qrv, &qrv_sizes_t::BT_y, qrv->BT_y, y_num) < 0)
        return -1;
    for (int32_t k = 0; k < x_num; k++)
        qrv->BT_x[k] = bt_t{-1, 0};
    for (int32_t k = 0; k < y_num; k++)
        qrv->BT_y[k] = bt_t{-1, 0};
    return 0;
}

/*
 * Gives every point its column and row and counts the points of each column
 * and row. A point whose cell fails its check is marked and left out. A row's
 * def_top takes its highest point, as a row list pushed at its head would.
 */
static void count_cells(int32_t numDef, const xy_pt *pt, const axis &ax, const axis &ay,
                        qrv_t *qrv)
{
    def_t *def = qrv->def;
    bt_t *BT_x = qrv->BT_x, *BT_y = qrv->BT_y;
    const int32_t x_num = ax.cells, y_num = ay.cells;
    for (int32_t i = 0; i < numDef; i++) {
        /* wide tables are counted at random places: fetch ahead */
        if (i + prefetch_ahead < numDef) {
            if (ax.ranked)
                __builtin_prefetch(&BT_x[def[i + prefetch_ahead].parent], 1);
            if (ay.ranked)
                __builtin_prefetch(&BT_y[def[i + prefetch_ahead].weight], 1);
        }
        int32_t xi = ax.ranked ? def[i].parent : cell_of(pt[i].x, ax.origin, ax.eps);
        int32_t yi = ay.ranked ? def[i].weight : cell_of(pt[i].y, ay.origin, ay.eps);
        CHKA(0, yi, y_num);
        bool ok = !chk_err_last;
        CHKA(0, xi, x_num);
        if (!ok || chk_err_last) {
            def[i].parent = -1;
            continue;
        }
        def[i].parent = xi;
        def[i].weight = yi;
        BT_y[yi].def_top = i;
        BT_y[yi].box_top++;
        BT_x[xi].box_top++;
    }
}

/* Rows from the top down, then columns from the left: the start of each bucket. */
static void bucket_starts(qrv_t *qrv)
{
    for (int32_t k = qrv->pn.BT_y - 1, at = 0; k >= 0; k--) {
        int32_t c = qrv->BT_y[k].box_top;
        qrv->BT_y[k].box_top = at;
        at += c;
    }
    for (int32_t k = 0, at = 0; k < qrv->pn.BT_x; k++) {
        int32_t c = qrv->BT_x[k].box_top;
        qrv->BT_x[k].box_top = at;
        at += c;
    }
}

/* Row order, stable: each point with its column. @return the points placed. */
static int32_t scatter_rows(int32_t numDef, qrv_t *qrv)
{
    def_t *def = qrv->def;
    bt_t *BT_y = qrv->BT_y;
    int32_t placed = 0;
    for (int32_t i = 0; i < numDef; i++) {
        if (i + prefetch_ahead < numDef && def[i + prefetch_ahead].parent >= 0)
            __builtin_prefetch(&BT_y[def[i + prefetch_ahead].weight], 1);
        int32_t xi = def[i].parent;
        if (xi < 0)
            continue;
        int32_t at = BT_y[def[i].weight].box_top++;
        def[at].next = i;
        def[at].prev = xi;
        placed++;
    }
    return placed;
}

/*
 * Cell order: the row order scattered by column, stable. A point opens a cell
 * when its column last took a point of another row; the cells are counted,
 * and each column's def_top keeps the row it last took until the tables are
 * reset. @return the number of cells.
 */
static int32_t scatter_columns(qrv_t *qrv)
{
    def_t *def = qrv->def;
    bt_t *BT_x = qrv->BT_x, *BT_y = qrv->BT_y;
    /* after the row scatter, row 0's bucket ends with the last point placed */
    const int32_t placed = qrv->pn.BT_y > 0 ? BT_y[0].box_top : 0;
    int32_t cells = 0, k = 0;
    for (int32_t yi = qrv->pn.BT_y - 1; yi >= 0; yi--) {
        for (const int32_t end = BT_y[yi].box_top; k < end; k++) {
            if (k + prefetch_ahead < placed)
                __builtin_prefetch(&BT_x[def[k + prefetch_ahead].prev], 1);
            int32_t di = def[k].next;
            CHKA(0, di, qrv->pn.def);
            bt_t &col = BT_x[def[k].prev];
            if (col.def_top != yi) {
                col.def_top = yi;
                cells++;
            }
            def[col.box_top++].group = di;
        }
    }
    return cells;
}

/* The box pass heads the lists afresh; column heads are set as columns open. */
static void reset_tables(qrv_t *qrv)
{
    for (int32_t k = 0; k < qrv->pn.BT_x; k++)
        qrv->BT_x[k] = bt_t{-1, -1};
    for (int32_t k = 0; k < qrv->pn.BT_y; k++)
        qrv->BT_y[k].box_top = -1;
}

/*
 * Gives box the capacity that count calls of grow_array would leave it, in one
 * allocation instead of a chain of doublings, and faults in what the box pass
 * writes. @return 0, or -1 when memory runs out.
 */
static int reserve_boxes(qrv_t *qrv, int32_t count)
{
    constexpr int64_t init_max = 100, step = 100;
    int64_t cap = qrv->pmax.box > 0 ? qrv->pmax.box : init_max;
    while (cap <= count) {
        int64_t wanted = (static_cast<int64_t>(2.0 * static_cast<double>(cap)) + step - 1) / step * step;
        if (wanted > INT32_MAX)
            wanted = INT32_MAX;
        if (wanted <= cap)
            return -1;
        cap = wanted;
    }
    if (count == 0 || cap == qrv->pmax.box)
        return 0;
    size_t bytes = array_bytes(sizeof(box_t), cap);
    void *block = bytes == 0 ? nullptr : vk_alloc(qrv->pmax.box > 0 ? qrv->box : nullptr, bytes);
    if (block == nullptr)
        return -1;
    qrv->box = static_cast<box_t *>(block);
    qrv->pmax.box = static_cast<int32_t>(cap);
    settle_block(block, sizeof(box_t) * static_cast<size_t>(count), bytes);
    return 0;
}

/*
 * Box pass: each run of one cell in the cell order is one box. Writes every
 * def record but its group; with Seed it also unites the points of every box
 * as seed_boxes does, while each point's record is at hand.
 * @return 0, or -1 when a growth of box fails.
 */
template <bool Seed> static int make_boxes(qrv_t *qrv, int32_t placed, const xy_pt *pt)
{
    def_t *def = qrv->def;
    bt_t *BT_x = qrv->BT_x, *BT_y = qrv->BT_y;
    qrv->pn.box = 0;
    qrv->max_box_def = 0;
    int32_t prev_xi = -1, prev_yi = -1, last = -1, run = 0, box_no = -1, top = -1;
    box_t *b = nullptr;
    /* a row table this large is out of cache: its entries are fetched ahead too */
    const bool far_rows = qrv->pn.BT_y > (1 << 16);
    auto close_box = [&] {
        if (last >= 0)
            def[last].next = -1;
        if (Seed && top >= 0)
            def[top].weight = run;
        if (run > qrv->max_box_def)
            qrv->max_box_def = run;
    };
    for (int32_t k = 0; k < placed; k++) {
        /* the records are read and written in cell order, at random places: fetch ahead */
        if (k + prefetch_ahead < placed) {
            int32_t ahead = def[k + prefetch_ahead].group;
            __builtin_prefetch(&def[ahead], 1);
            __builtin_prefetch(&pt[ahead]);
            if (far_rows) { /* that record, fetched half way back, names the row to fetch */
                int32_t near = def[k + prefetch_ahead / 2].group;
                __builtin_prefetch(&BT_y[def[near].weight], 1);
            }
        }
        int32_t di = def[k].group;
        CHKA(0, di, qrv->pn.def);
        if (chk_err_last)
            continue;
        int32_t xi = def[di].parent, yi = def[di].weight, x = pt[di].x, y = pt[di].y;
        CHKA(0, yi, qrv->pn.BT_y);
        if (xi != prev_xi || yi != prev_yi) {
            close_box();
            run = 0;
            top = di;
            /* the reserve leaves room: grow_array is needed only past it */
            if (qrv->pn.box + 1 < qrv->pmax.box)
                box_no = qrv->pn.box++;
            else if ((box_no = grow_array("qrv.box", &qrv->pn.box, &qrv->pmax.box,
                                          slot_of(&qrv->box), sizeof(box_t), 100, 100)) < 0)
                return -1;
            b = &qrv->box[box_no];
            *b = box_t{di, -1, BT_x[xi].box_top, BT_y[yi].box_top, x, y, x, y, xi, yi, 0};
            if (xi != prev_xi)
                BT_x[xi].def_top = di;
            BT_x[xi].box_top = box_no;
            BT_y[yi].box_top = box_no;
            prev_xi = xi;
            prev_yi = yi;
            if (Seed) {
                int32_t bi = box_no;
                CHKA(0, bi, qrv->pn.box);
            }
        } else {
            def[last].next = di;
            b->x_min = std::min(b->x_min, x);
            b->x_max = std::max(b->x_max, x);
            b->y_min = std::min(b->y_min, y);
            b->y_max = std::max(b->y_max, y);
        }
        CHKA(0, box_no, qrv->pn.box);
        def[di].next = -1;
        def[di].prev = -1;
        def[di].box_no = box_no;
        def[di].parent = Seed ? top : di; /* the weight stays 1 but at the top */
        def[di].weight = 1;
        run++;
        last = di;
    }
    close_box();
    return 0;
}

/* A point left out by a failed check gets the record of a point on no list. */
static void restore_left_out(int32_t numDef, def_t *def)
{
    for (int32_t i = 0; i < numDef; i++)
        if (def[i].parent == -1)
            def[i] = def_t{-1, -1, -1, i, 1, def[i].group};
}

/* Cell building, with Seed also the seeding of the sets (see make_boxes). */
template <bool Seed>
static int build_boxes(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv)
{
    if (size_array("qrv.def", qrv, &qrv_sizes_t::def, qrv->def, numDef) < 0)
        return -1;
    CHKB(1, 1, numDef);
    const extent e = find_extent(numDef, pt);
    axis ax = plan_axis(e.x0, e.x1, eps, numDef), ay = plan_axis(e.y0, e.y1, eps, numDef);
    if (ax.ranked)
        ax.cells = rank_cells(numDef, pt, &xy_pt::x, ax, qrv->def, &def_t::parent);
    if (ay.ranked)
        ay.cells = rank_cells(numDef, pt, &xy_pt::y, ay, qrv->def, &def_t::weight);
    qrv->x_num = ax.cells;
    if (size_tables(qrv, ax.cells, ay.cells) < 0)
        return -1;
    count_cells(numDef, pt, ax, ay, qrv);
    bucket_starts(qrv);
    const int32_t placed = scatter_rows(numDef, qrv);
    const int32_t boxes = scatter_columns(qrv);
    reset_tables(qrv);
    if (reserve_boxes(qrv, boxes) < 0 || make_boxes<Seed>(qrv, placed, pt) < 0)
        return -1;
    if (placed < numDef)
        restore_left_out(numDef, qrv->def);
    return 0;
}

int build_cells(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv)
{
    return build_boxes<false>(numDef, pt, eps, qrv);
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
 * Rows per point above which a box is ordered by comparison: the bucket sort
 * visits every row up to the highest one used, whatever the points.
 */
static constexpr int64_t rows_per_point_max = 8;

/* Boxes up to this many points are ordered by insertion. */
static constexpr int32_t insertion_max = 24;

/* Stable insertion sort of point indices by y. */
static void insertion_sort_y(int32_t *a, int32_t cnt, const xy_pt *pt)
{
    for (int32_t k = 1; k < cnt; k++) {
        int32_t v = a[k], y = pt[v].y, j = k;
        for (; j > 0 && pt[a[j - 1]].y > y; j--)
            a[j] = a[j - 1];
        a[j] = v;
    }
}

/*
 * Stable merge sort of point indices by y, runs of insertion_max sorted first,
 * merged back and forth between a and spare. @return the array holding the result.
 */
static int32_t *merge_sort_y(int32_t *a, int32_t *spare, int32_t cnt, const xy_pt *pt)
{
    for (int32_t at = 0; at < cnt; at += insertion_max)
        insertion_sort_y(a + at, std::min(insertion_max, cnt - at), pt);
    for (int32_t width = insertion_max; width < cnt; width *= 2) {
        for (int32_t lo = 0; lo < cnt; lo += 2 * width) {
            int32_t mid = std::min(lo + width, cnt), hi = std::min(lo + 2 * width, cnt);
            int32_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi)
                spare[o++] = pt[a[j]].y < pt[a[i]].y ? a[j++] : a[i++];
            while (i < mid)
                spare[o++] = a[i++];
            while (j < hi)
                spare[o++] = a[j++];
        }
        std::swap(a, spare);
    }
    return a;
}

/*
 * Orders a box by comparison, into the same list the buckets give: ascending
 * y, equal y in reverse list order. cmp_lst1 and cmp_lst2 are free before the
 * frontiers are taken and hold max_box_def + 1 points each, so the sort
 * allocates nothing.
 */
static void sort_box_by_comparison(qrv_t *qrv, box_t *box, const xy_pt *pt)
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
    if (cnt <= insertion_max || qrv->pmax.cmp_lst2 < cnt)
        insertion_sort_y(order, cnt, pt);
    else
        order = merge_sort_y(order, qrv->cmp_lst2, cnt, pt);
    for (int32_t k = 0; k < cnt; k++) {
        def[order[k]].prev = k > 0 ? order[k - 1] : -1;
        def[order[k]].next = k + 1 < cnt ? order[k + 1] : -1;
    }
    box->top_def = cnt > 0 ? order[0] : -1;
    box->end_def = cnt > 0 ? order[cnt - 1] : -1;
}

/*
 * @return true when the list from di holds fewer than one point per
 * rows_per_point_max of the box's rows (and fits cmp_lst1); walks no further
 * than that.
 */
static bool few_points_for_rows(const qrv_t *qrv, int32_t di, int64_t rows)
{
    const int64_t limit = std::min<int64_t>(rows / rows_per_point_max, qrv->pmax.cmp_lst1);
    int64_t cnt = 0;
    for (; di != -1; di = qrv->def[di].next) {
        /* a bad index is left to the bucket walk, whose checks report it */
        if (++cnt > limit || di < 0 || di >= qrv->pn.def)
            return false;
    }
    return true;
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

    int64_t rows = static_cast<int64_t>(box->y_max) - box->y_min;
    if (rows >= qrv->pn.sort_work || few_points_for_rows(qrv, box->top_def, rows)) {
        sort_box_by_comparison(qrv, box, pt);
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

/* Sizes and resets the arrays of the diagonal test. @return 0, or -1 without memory. */
static int size_diagonal_arrays(qrv_t *qrv, int32_t eps)
{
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
    return size_array("qrv.cmp_lst2", qrv, &qrv_sizes_t::cmp_lst2, qrv->cmp_lst2, most);
}

static int group_points_claimed(qrv_t *qrv, int32_t n, xy_pt *points, int32_t *groups, int32_t eps)
{
    /* Every failure leaves a given group array all 0: no stale numbers pass for a result. */
    auto failed = [&] {
        if (groups != nullptr && n > 0)
            memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
        return -1;
    };
    /* A cell side below 1 has no meaning (and would divide by zero). */
    if (qrv == nullptr || eps < 1)
        return failed();
    qrv->pn = qrv_sizes_t{};
    if (n < 1)
        return 0;
    if (points == nullptr || groups == nullptr)
        return failed();

    /* The group array is written once, at the end. */
    if (build_boxes<true>(n, points, eps, qrv) < 0 || size_diagonal_arrays(qrv, eps) < 0)
        return failed();

    sweep_columns(qrv, eps, points);

    int32_t rc = number_groups(qrv->def, n);
    for (int32_t i = 0; i < n; i++) {
        int32_t gno = qrv->def[i].group;
        CHKB(0, gno, rc);
        groups[i] = gno;
    }

    if (VARKEL_SELF_CHECK && self_check(qrv, n, points, groups, eps) < 0)
        return failed();
    return rc;
}

/* A second call on a context in use fails at once and leaves the first alone. */
int group_points(qrv_t *qrv, int32_t n, xy_pt *points, int32_t *groups, int32_t eps)
{
    if (qrv != nullptr && std::atomic_ref<int32_t>(qrv->busy).exchange(1, std::memory_order_acquire) != 0) {
        if (groups != nullptr && n > 0)
            memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
        return -1;
    }
    int rc = group_points_claimed(qrv, n, points, groups, eps);
    if (qrv != nullptr)
        std::atomic_ref<int32_t>(qrv->busy).store(0, std::memory_order_release);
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
    /* Without a context group_points fails as for any bad argument. */
    return group_points(dll_ctx, n, points, groups, eps);
}

void grp_term(void)
{
    std::lock_guard<std::mutex> hold(dll_lock);
    ctx_destroy(dll_ctx);
    dll_ctx = nullptr;
}
