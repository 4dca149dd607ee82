/*
 * What the stages of density grouping share: the points as doubles, the
 * neighbour predicate, the call's job (sorted points, cells), the walk over
 * the cells around a cell and the bounding boxes that prune it. One stage a
 * file:
 *
 *     density.cpp         entry points, the path for a call, the stages in order on the team
 *     density_grid.cpp    1-2: cell keys, their sort, the cells and their cliques
 *     density_count.cpp   3: core points by counting neighbours
 *     density_union.cpp   4: core neighbours united into clusters
 *     density_border.cpp  5: border points to the lowest cluster in reach
 *     density_labels.cpp  6: clusters numbered, labels, core flags and statistics out
 */
#ifndef VARKEL_ENGINE_DENSITY_INTERNAL_H
#define VARKEL_ENGINE_DENSITY_INTERNAL_H

/*
 * The predicate is the unfused double formula: no multiply-add contraction
 * in any stage, nor in the metrics (relation.h) inlined into them, so this
 * comes before every include.
 */
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "engine/density.h"
#include "engine/internal.h"
#include "engine/radix_sort.h"
#include "engine/relation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

struct vk_density_state {
    vk::block work;  /* the arrays of a call */
    vk::block extra; /* statistics that do not fit in the work block; the renumbering map */
    const void *rec = nullptr; /* rec_num records of cluster_record<rec_dims> */
    int32_t rec_num = 0;
    int rec_dims = 0;
    std::atomic<int64_t> ties{0}; /* of the last call: vk_density_ties */
};

namespace vk::density {

constexpr u32 core_bit = 0x80000000u;
constexpr u32 index_mask = 0x7fffffffu;
constexpr u32 no_key = 0xffffffffu;

/* The statistics record of a dimension. */
template <int D> using cluster_record = std::conditional_t<D == 2, vk_cluster_stats, vk_cluster3_stats>;

/* The points as doubles, from any entry: at(i, a) is coordinate a of point i. */
struct i32_points {
    static constexpr int dims = 2;
    const xy_pt *p;
    double at(size_t i, int a) const { return a == 0 ? p[i].x : p[i].y; }
};
struct i32_points3 {
    static constexpr int dims = 3;
    const xyz_pt *p;
    double at(size_t i, int a) const { return a == 0 ? p[i].x : a == 1 ? p[i].y : p[i].z; }
};
template <int D> struct f64_points {
    static constexpr int dims = D;
    const double *p;
    double at(size_t i, int a) const { return p[D * i + a]; }
};

/* f(integral_constant<int, 0>, ..., integral_constant<int, D - 1>): a predicate over the axes, in axis order. */
template <int D, typename F> VK_INLINE auto over_axes(F &&f)
{
    return [&]<int... A>(std::integer_sequence<int, A...>) {
        return f(std::integral_constant<int, A>{}...);
    }(std::make_integer_sequence<int, D>{});
}

/*
 * Cell keys: column << col_shift | (row + 2) << 1 | clique in the plane,
 * column << col_shift | (row + 2) << row_shift | (layer + 2) << 1 | clique
 * in space, each field after the column wide enough for its index + 4 (the
 * highest a neighbour search asks for), so that the sort passes only over
 * the bits in use.
 */
constexpr u64 clique_flag = 1;
inline int field_bits(u64 top) { return 64 - std::countl_zero(top + 4); }

/* What one call asks for. */
struct call {
    vk_density_state *S;
    size_t n;
    double eps;
    int32_t min_samples;
    int metric;
    int threads;
    bool want_stats;
    const double *weights; /* by input index; null: every point counts 1 */
    int32_t *labels;
    uint8_t *core;
    cancel_flag cancel;
};

/* Everything the stages share for one call, the dimension aside. */
struct job_base {
    size_t n = 0;
    int32_t min_samples = 1;
    double eps = 0;
    band eps2; /* eps*eps and the band around it (relation.h) */
    const double *weights = nullptr; /* by input index; null: every point counts 1 */
    double *w_sorted = nullptr;      /* the weights by sorted position (idx changes while counting) */
    bool negative = false;           /* some weight is below 0: counts cannot stop early */
    u32 *idx = nullptr;    /* input index of each sorted position; core_bit once core */
    u64 *key = nullptr;    /* per point while sorting, then per cell */
    double *xy = nullptr;  /* sorted coordinates, a point's axes together */
    u32 *start = nullptr;  /* first position of each cell; cells + 1 entries */
    u32 *parent = nullptr; /* the caller's labels: union-find over sorted positions */
    size_t cells = 0;
    int col_shift = 33;
    int row_shift = 1; /* in space: where the row's field starts */
    size_t cut[max_threads + 1] = {}; /* thread ranges of cells, at column borders */
    u32 mark_sum[max_threads] = {};   /* each thread's count of cluster keys */
    std::atomic<int64_t> ties{0};     /* decisions inside the band (relation.h), stages' counts added */
    cancel_flag cancel;

    size_t begin(size_t c) const { return start[c]; }
    size_t end(size_t c) const { return start[c + 1]; }
    bool is_core(size_t j) const { return (idx[j] & core_bit) != 0; }
    u32 input(size_t j) const { return idx[j] & index_mask; }
    bool clique(size_t c) const { return (key[c] & clique_flag) != 0; }
    /* A stage's ties, once its loops are done. */
    void add_ties(int64_t t)
    {
        if (t != 0)
            ties.fetch_add(t, std::memory_order_relaxed);
    }
    /* The cells from c (at least one, up to c1) that hold about a stride of points: the work between looks for a cancel. */
    size_t stride_cells(size_t c, size_t c1) const
    {
        return static_cast<size_t>(std::lower_bound(start + c + 1, start + c1, start[c] + cancel_stride) - start);
    }
};
template <int D> struct job : job_base {
    static constexpr int dims = D;
    double at(size_t j, int a) const { return xy[D * j + a]; }
};

/*
 * stage(c, e) over the cells [c0, c1) in runs of about a stride of points,
 * a look for a cancel before each. The stages' cursors may start at any
 * cell; a look inside their loops made the compiler reload what they keep
 * in registers, a percent of the instructions.
 */
template <typename Stage> void by_strides(const job_base &J, size_t c0, size_t c1, Stage &&stage)
{
    for (size_t c = c0; c < c1 && !J.cancel.raised();) {
        const size_t e = J.stride_cells(c, c1);
        stage(c, e);
        c = e;
    }
}

/*
 * The cells around one cell. A line is the run of keys that differ only in
 * the last axis: five lines (columns col-2..col+2) in the plane, 5x5 (column,
 * row) in space, each searched over five rows or layers, with a cursor that
 * only moves forward as the cells are visited in order. Key order is the
 * lexicographic order of the indices, so the cells after c are the lines
 * after the centre one and the centre line from c on.
 */
template <int D> struct ring {
    static constexpr int lines = D == 2 ? 5 : 25;
    static constexpr int center = lines / 2;
    static constexpr int most = lines * 5; /* cells a walk may meet */
    const u64 *key;
    size_t cells;
    int col_shift, row_shift;
    size_t at[lines];
    /*
     * What a cell's key adds for the ends of line d, wrapping below zero:
     * every field after the column has room for its index + 4, so no step
     * borrows across fields, and a column below 0 is skipped.
     */
    u64 lo_step[lines], hi_step[lines]; /* hi_step with the clique flag set: a line's last key, either way */
    u64 last; /* the highest key */

    ring(const job_base &J, size_t first, bool forward = false)
        : key(J.key), cells(J.cells), col_shift(J.col_shift), row_shift(J.row_shift)
    {
        u64 k = first < cells ? key[first] & ~clique_flag : 0;
        last = cells > 0 ? key[cells - 1] : 0;
        for (int d = 0; d < lines; ++d) {
            at[d] = lower(target(k, d, forward && d == center ? 0 : -2));
            lo_step[d] = step(d, -2);
            hi_step[d] = step(d, 2) | clique_flag;
        }
    }
    u64 step(int d, int dl) const
    {
        const u64 dc = static_cast<u64>(static_cast<int64_t>(column_step(d))) << col_shift;
        const u64 dr = D == 2 ? 0 : static_cast<u64>(static_cast<int64_t>(d % 5 - 2)) << row_shift;
        return dc + dr + (static_cast<u64>(static_cast<int64_t>(dl)) << 1);
    }
    static constexpr int column_step(int d) { return D == 2 ? d - 2 : d / 5 - 2; }
    /* The smallest key of line d at last-axis step dl (0 below column 0). */
    u64 target(u64 k, int d, int dl) const
    {
        const int dc = column_step(d);
        const u64 col = k >> col_shift;
        if (dc < 0 && col < static_cast<u64>(-dc))
            return 0;
        const u64 top = (col + static_cast<u64>(static_cast<int64_t>(dc))) << col_shift;
        if constexpr (D == 2) {
            const u64 row2 = (k >> 1) & ((u64{1} << (col_shift - 1)) - 1);
            return top | (row2 + static_cast<u64>(static_cast<int64_t>(dl))) << 1;
        } else {
            const int dr = d % 5 - 2;
            const u64 row2 = (k >> row_shift) & ((u64{1} << (col_shift - row_shift)) - 1);
            const u64 lay2 = (k >> 1) & ((u64{1} << (row_shift - 1)) - 1);
            return top | (row2 + static_cast<u64>(static_cast<int64_t>(dr))) << row_shift |
                   (lay2 + static_cast<u64>(static_cast<int64_t>(dl))) << 1;
        }
    }
    size_t lower(u64 t) const
    {
        return static_cast<size_t>(
            std::lower_bound(key, key + cells, t, [](u64 a, u64 b) { return (a & ~clique_flag) < b; }) - key);
    }
    /*
     * Calls f(d) for every occupied cell d within two cells of cell c on
     * every axis; Forward: only for c and the cells after it. One ring walks
     * in one direction only.
     */
    template <bool Forward = false, typename F> void around(size_t c, F &&f)
    {
        const u64 k = key[c] & ~clique_flag;
        const u64 col = k >> col_shift;
        /* Lines are in column order: those below column 0 come first. */
        const int below = col >= 2 ? 0 : static_cast<int>(2 - col) * (lines / 5);
        /*
         * In space: the ends of the lines rise with d, so when a key lies
         * past the end of the last line, every search and scan stops at a
         * key, and no line needs a test against the end of the cells. (The
         * plane's five lines, and the forward walk over dense cells, are
         * faster without the split.)
         */
        if (D == 3 && !Forward && last > k + hi_step[lines - 1])
            walk<Forward, false>(k, Forward ? center : below, f);
        else
            walk<Forward, true>(k, Forward ? center : below, f);
    }
    template <bool Forward, bool Tail, typename F> VK_INLINE void walk(u64 k, int d0, F &f)
    {
        for (int d = d0; d < lines; ++d) {
            /* lo is even: the clique flag changes no comparison with it. */
            const u64 hi = k + hi_step[d];
            size_t a = at[d];
            /*
             * A cursor past the line: it is empty, and the cursor is where a
             * search would leave it. Without a tail no cursor is at the end.
             */
            if (!Tail && key[a] > hi)
                continue;
            const u64 lo = Forward && d == center ? k : k + lo_step[d];
            if (Tail && last < lo) {
                at[d] = cells;
                continue;
            }
            while (key[a] < lo) /* stops by the last key at the latest */
                ++a;
            at[d] = a;
            if (key[a] > hi)
                continue; /* an empty line, as most are */
            if constexpr (Tail) {
                do
                    f(a);
                while (++a < cells && key[a] <= hi);
            } else {
                do
                    f(a);
                while (key[++a] <= hi);
            }
        }
    }
};

/*
 * The occupied cells around cell c, the cell itself first (most neighbours
 * are there): at most ring<D>::most. @return their number.
 */
template <int D> inline int cells_around(ring<D> &R, size_t c, u32 *list)
{
    int k = 0;
    list[k++] = static_cast<u32>(c);
    R.around(c, [&](size_t d) {
        if (d != c)
            list[k++] = static_cast<u32>(d);
    });
    return k;
}

/* Which of a walk's cells are done: a word in the plane, a few in space. */
template <int N> struct cell_set {
    u64 w[(N + 63) / 64] = {};
    bool has(int k) const { return (w[k >> 6] >> (k & 63) & 1) != 0; }
    void add(int k) { w[k >> 6] |= u64{1} << (k & 63); }
};
template <> struct cell_set<25> {
    u32 w = 0;
    bool has(int k) const { return (w >> k & 1) != 0; }
    void add(int k) { w |= u32{1} << k; }
};

/*
 * The bounding box of some points of a cell. Rounding is monotone, so the
 * box bounds every computed difference: a pair across two boxes differs by
 * at least the gap between them, and a point differs from any point of a box
 * by at most the difference to its farther edge.
 */
template <int D> struct box {
    double lo[D], hi[D];
    box()
    {
        for (int a = 0; a < D; ++a) {
            lo[a] = INFINITY;
            hi[a] = -INFINITY;
        }
    }
    void add(const job<D> &J, size_t j)
    {
        for (int a = 0; a < D; ++a) {
            lo[a] = std::min(lo[a], J.at(j, a));
            hi[a] = std::max(hi[a], J.at(j, a));
        }
    }
};
template <int D> inline box<D> box_of(const job<D> &J, size_t b, size_t e)
{
    box<D> r;
    for (size_t j = b; j < e; ++j)
        r.add(J, j);
    return r;
}
/* The box of the core points at the front of [b, end). @return it; e is where they end. */
template <int D> inline box<D> core_box(const job<D> &J, size_t b, size_t end, size_t &e)
{
    box<D> r;
    for (e = b; e < end && J.is_core(e); ++e)
        r.add(J, e);
    return r;
}
inline double gap(double lo_a, double hi_a, double lo_b, double hi_b)
{
    const double up = lo_b - hi_a, down = lo_a - hi_b;
    return up > 0 ? up : (down > 0 ? down : 0.0);
}
/*
 * Wholesale decisions by boxes, sure under any rule inside the band: a box
 * that reaches into it is left to the point decisions, which count ties.
 * No pair across the boxes can be within reach.
 */
template <int Metric, int D> inline bool apart(const job<D> &J, const box<D> &a, const box<D> &b)
{
    return over_axes<D>([&](auto... A) {
        return surely_beyond<Metric>(J.eps, J.eps2, gap(a.lo[A], a.hi[A], b.lo[A], b.hi[A])...);
    });
}
/* Every point of the box is within reach of p. */
template <int Metric, int D> inline bool covers(const job<D> &J, const double *p, const box<D> &b)
{
    return over_axes<D>([&](auto... A) {
        return surely_within<Metric>(J.eps, J.eps2, std::max(std::fabs(p[A] - b.lo[A]), std::fabs(p[A] - b.hi[A]))...);
    });
}
/* p is out of reach of every point of the box. */
template <int Metric, int D> inline bool misses(const job<D> &J, const double *p, const box<D> &b)
{
    return over_axes<D>([&](auto... A) {
        return surely_beyond<Metric>(J.eps, J.eps2, gap(p[A], p[A], b.lo[A], b.hi[A])...);
    });
}
/* Sorted positions p and q are within reach; a decision inside the band counts in ties. */
template <int Metric, int D, typename Count> inline bool near(const job<D> &J, size_t p, size_t q, Count &ties)
{
    return over_axes<D>([&](auto... A) { return within<Metric>(J.eps, J.eps2, ties, (J.at(p, A) - J.at(q, A))...); });
}
/* The point p is within reach of sorted position q. */
template <int Metric, int D, typename Count> inline bool near(const job<D> &J, const double *p, size_t q, Count &ties)
{
    return over_axes<D>([&](auto... A) { return within<Metric>(J.eps, J.eps2, ties, (p[A] - J.at(q, A))...); });
}

/* The smallest and largest coordinates of the points. */
template <int D> struct bounds {
    double lo[D], hi[D];
};

/*
 * Stages 1-2 (density_grid.cpp). The keys the sort orders: laid before the
 * team runs when the span needs the sweep, else made by each thread.
 */
constexpr int digit_bits = 11;
using cell_sort = team_sort<digit_bits>;
template <int D> struct grid {
    bool direct = false; /* keys from floor((v - min) * inv) */
    double min[D] = {}, inv[D] = {};
    cell_sort sort; /* (key, idx) with (xy, start) as the other half */
};
/* @return false when the call is cancelled. */
template <typename Points>
bool lay_grid(job<Points::dims> &J, const Points &P, int metric, double R, const bounds<Points::dims> &B,
              grid<Points::dims> &G);
template <typename Points>
void key_points(job<Points::dims> &J, const Points &P, const grid<Points::dims> &G, size_t i0, size_t i1);
/* One key and start per cell, compacted in place (one thread). */
void find_cells(job_base &J);
/* Coordinates in sorted order and cliques marked, over the cells [c0, c1). */
template <int Metric, typename Points> void copy_cells(job<Points::dims> &J, const Points &P, size_t c0, size_t c1);
/* Thread ranges of cells in J.cut, cut where a column starts (one thread). */
void cut_columns(job_base &J, int T);

/* Stage 3 (density_count.cpp) over the cells [c0, c1); Weighted: summing J.w_sorted. */
template <int Metric, int D, bool Weighted> void mark_core(job<D> &J, size_t c0, size_t c1);

/* Stage 4 (density_union.cpp). */
template <int D> void cores_first(job<D> &J, size_t c0, size_t c1);
template <int Metric, int D> void unite_range(job<D> &J, size_t c0, size_t c1, size_t d_begin, size_t d_end);
/* The pairs across the threads' seams (one thread, after every range is united). */
template <int Metric, int D> void unite_seams(job<D> &J, int T);
/* Every core point of [j0, j1) straight to its root. */
void flatten(job_base &J, size_t j0, size_t j1);

/* Stage 5 (density_border.cpp) over the cells [c0, c1). */
template <int Metric, int D> void find_borders(job<D> &J, size_t c0, size_t c1);

/*
 * Stage 6 (density_labels.cpp): the clusters numbered through a bitmap over
 * the input, labels with the core bit written in input order. G: the number
 * of clusters. @return false, on every thread, when the call is cancelled.
 */
bool number_clusters(job_base &J, int32_t *labels, int32_t &G, int t, int T, team_barrier &bar);

/* How the last pass learns which points are core. */
enum class core_from { bit, all, labelled };

/*
 * The last pass over [i0, i1), in input order: labels freed of the core bit,
 * the core flags out, and (rec not null) the statistics, summed in input order.
 */
template <core_from From, typename Points>
void finish_points(const Points &P, size_t i0, size_t i1, int32_t *labels, uint8_t *core,
                   cluster_record<Points::dims> *rec, cancel_flag cancel);
/*
 * The last pass over every point, with the records of G clusters when the
 * call asks for statistics (in spare, dead arrays of the call, when they
 * fit), and the records kept for vk_cluster_stats_get.
 * @return G, or VK_ENOMEM without memory for the records.
 */
template <core_from From, typename Points>
int32_t finish_call(const call &C, const Points &P, int32_t G, unsigned char *spare, size_t spare_bytes);
/* Every point core (min_samples 1) or none. @return the number of clusters or VK_ENOMEM. */
template <typename Points> int32_t trivial(const call &C, const Points &P, bool all_core, bool one_cluster);

/* The instances every stage file makes: each metric in the plane and in space. */
#define VK_DENSITY_EACH_METRIC(X)                                                                                      \
    X(VK_EUCLIDEAN, 2) X(VK_CHEBYSHEV, 2) X(VK_MANHATTAN, 2) X(VK_EUCLIDEAN, 3) X(VK_CHEBYSHEV, 3) X(VK_MANHATTAN, 3)

} // namespace vk::density

#endif
