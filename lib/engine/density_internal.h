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
#include <cmath>
#include <cstddef>
#include <cstdint>

struct vk_density_state {
    vk::block work;  /* the arrays of a call */
    vk::block extra; /* statistics that do not fit in the work block; the renumbering map */
    const vk_cluster_stats *rec = nullptr;
    int32_t rec_num = 0;
};

namespace vk::density {

constexpr u32 core_bit = 0x80000000u;
constexpr u32 index_mask = 0x7fffffffu;
constexpr u32 no_key = 0xffffffffu;

/* The points as doubles, from either entry. */
struct i32_points {
    const xy_pt *p;
    double x(size_t i) const { return p[i].x; }
    double y(size_t i) const { return p[i].y; }
};
struct f64_points {
    const double *p;
    double x(size_t i) const { return p[2 * i]; }
    double y(size_t i) const { return p[2 * i + 1]; }
};

/*
 * Cell keys: column << shift | (row + 2) << 1 | clique, the shift leaving
 * room for row + 4 (the highest row a neighbour search asks for), so that
 * the sort passes only over the bits in use.
 */
constexpr u64 clique_flag = 1;
inline int key_shift(u64 rows) { return 1 + (64 - std::countl_zero(rows + 4)); }
inline u64 cell_key(u64 col, u64 row, int shift) { return col << shift | (row + 2) << 1; }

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

/* Everything the stages share for one call. */
struct job {
    size_t n = 0;
    int32_t min_samples = 1;
    double eps = 0, eps2 = 0;
    const double *weights = nullptr; /* by input index; null: every point counts 1 */
    double *w_sorted = nullptr;      /* the weights by sorted position (idx changes while counting) */
    bool negative = false;           /* some weight is below 0: counts cannot stop early */
    u32 *idx = nullptr;    /* input index of each sorted position; core_bit once core */
    u64 *key = nullptr;    /* per point while sorting, then per cell */
    double *xy = nullptr;  /* sorted coordinates, x then y */
    u32 *start = nullptr;  /* first position of each cell; cells + 1 entries */
    u32 *parent = nullptr; /* the caller's labels: union-find over sorted positions */
    size_t cells = 0;
    int col_shift = 33;
    size_t cut[max_threads + 1] = {}; /* thread ranges of cells, at column borders */
    u32 mark_sum[max_threads] = {};   /* each thread's count of cluster keys */
    cancel_flag cancel;

    size_t begin(size_t c) const { return start[c]; }
    size_t end(size_t c) const { return start[c + 1]; }
    double x(size_t j) const { return xy[2 * j]; }
    double y(size_t j) const { return xy[2 * j + 1]; }
    bool is_core(size_t j) const { return (idx[j] & core_bit) != 0; }
    u32 input(size_t j) const { return idx[j] & index_mask; }
    bool clique(size_t c) const { return (key[c] & clique_flag) != 0; }
    /* The cells from c (at least one, up to c1) that hold about a stride of points: the work between looks for a cancel. */
    size_t stride_cells(size_t c, size_t c1) const
    {
        return static_cast<size_t>(std::lower_bound(start + c + 1, start + c1, start[c] + cancel_stride) - start);
    }
};

/*
 * stage(c, e) over the cells [c0, c1) in runs of about a stride of points,
 * a look for a cancel before each. The stages' cursors may start at any
 * cell; a look inside their loops made the compiler reload what they keep
 * in registers, a percent of the instructions.
 */
template <typename Stage> void by_strides(const job &J, size_t c0, size_t c1, Stage &&stage)
{
    for (size_t c = c0; c < c1 && !J.cancel.raised();) {
        const size_t e = J.stride_cells(c, c1);
        stage(c, e);
        c = e;
    }
}

/*
 * The cells around one cell: for each of the five columns col-2..col+2, a
 * cursor that only moves forward as the cells are visited in order.
 */
struct ring {
    const u64 *key;
    size_t cells;
    int col_shift;
    size_t at[5];

    ring(const job &J, size_t first, bool forward = false) : key(J.key), cells(J.cells), col_shift(J.col_shift)
    {
        u64 k = first < cells ? key[first] & ~clique_flag : 0;
        for (int d = 0; d < 5; ++d)
            at[d] = lower(target(k, d - 2, forward && d == 2 ? 0 : -2));
    }
    /* The smallest key of column col + dc, row + dr (0 below column 0). */
    u64 target(u64 k, int dc, int dr) const
    {
        u64 col = k >> col_shift, row2 = (k >> 1) & ((u64{1} << (col_shift - 1)) - 1);
        if (dc < 0 && col < static_cast<u64>(-dc))
            return 0;
        return (col + static_cast<u64>(static_cast<int64_t>(dc))) << col_shift |
               (row2 + static_cast<u64>(static_cast<int64_t>(dr))) << 1;
    }
    size_t lower(u64 t) const
    {
        return static_cast<size_t>(
            std::lower_bound(key, key + cells, t, [](u64 a, u64 b) { return (a & ~clique_flag) < b; }) - key);
    }
    /*
     * Calls f(d) for every occupied cell d within two columns and rows of
     * cell c; Forward: only for c and the cells after it. One ring walks in
     * one direction only.
     */
    template <bool Forward = false, typename F> void around(size_t c, F &&f)
    {
        const u64 k = key[c] & ~clique_flag;
        const u64 col = k >> col_shift;
        for (int d = Forward ? 2 : 0; d < 5; ++d) {
            if (d < 2 && col < static_cast<u64>(2 - d))
                continue;
            const u64 lo = target(k, d - 2, Forward && d == 2 ? 0 : -2), hi = target(k, d - 2, 2);
            size_t a = at[d];
            while (a < cells && (key[a] & ~clique_flag) < lo)
                ++a;
            at[d] = a;
            for (; a < cells && (key[a] & ~clique_flag) <= hi; ++a)
                f(a);
        }
    }
};

/*
 * The occupied cells within two columns and rows of cell c, the cell itself
 * first (most neighbours are there): at most 25. @return their number.
 */
inline int cells_around(ring &R, size_t c, u32 *list)
{
    int k = 0;
    list[k++] = static_cast<u32>(c);
    R.around(c, [&](size_t d) {
        if (d != c)
            list[k++] = static_cast<u32>(d);
    });
    return k;
}

/*
 * The bounding box of some points of a cell. Rounding is monotone, so the
 * box bounds every computed difference: a pair across two boxes differs by
 * at least the gap between them, and a point differs from any point of a box
 * by at most the difference to its farther edge.
 */
struct box {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    void add(double x, double y)
    {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
};
inline box box_of(const job &J, size_t b, size_t e)
{
    box r;
    for (size_t j = b; j < e; ++j)
        r.add(J.x(j), J.y(j));
    return r;
}
/* The box of the core points at the front of [b, end). @return it; e is where they end. */
inline box core_box(const job &J, size_t b, size_t end, size_t &e)
{
    box r;
    for (e = b; e < end && J.is_core(e); ++e)
        r.add(J.x(e), J.y(e));
    return r;
}
inline double gap(double lo_a, double hi_a, double lo_b, double hi_b)
{
    const double up = lo_b - hi_a, down = lo_a - hi_b;
    return up > 0 ? up : (down > 0 ? down : 0.0);
}
/* No pair across the boxes can be within reach. */
template <int Metric> inline bool apart(const job &J, const box &a, const box &b)
{
    return !within<Metric>(J.eps, J.eps2, gap(a.x0, a.x1, b.x0, b.x1), gap(a.y0, a.y1, b.y0, b.y1));
}
/* Every point of the box is within reach of (x, y). */
template <int Metric> inline bool covers(const job &J, double x, double y, const box &b)
{
    return within<Metric>(J.eps, J.eps2, std::max(std::fabs(x - b.x0), std::fabs(x - b.x1)),
                          std::max(std::fabs(y - b.y0), std::fabs(y - b.y1)));
}
/* (x, y) is out of reach of every point of the box. */
template <int Metric> inline bool misses(const job &J, double x, double y, const box &b)
{
    return !within<Metric>(J.eps, J.eps2, gap(x, x, b.x0, b.x1), gap(y, y, b.y0, b.y1));
}

/* The smallest and largest coordinates of the points. */
struct bounds {
    double x_min, x_max, y_min, y_max;
};

/*
 * Stages 1-2 (density_grid.cpp). The keys the sort orders: laid before the
 * team runs when the span needs the sweep, else made by each thread.
 */
constexpr int digit_bits = 11;
using cell_sort = team_sort<digit_bits>;
struct grid {
    bool direct = false; /* keys from floor((v - min) * inv) */
    double x_min = 0, y_min = 0, inv = 0;
    cell_sort sort; /* (key, idx) with (xy, start) as the other half */
};
/* @return false when the call is cancelled. */
template <typename Points> bool lay_grid(job &J, const Points &P, int metric, double R, const bounds &B, grid &G);
template <typename Points> void key_points(job &J, const Points &P, const grid &G, size_t i0, size_t i1);
/* One key and start per cell, compacted in place (one thread). */
void find_cells(job &J);
/* Coordinates in sorted order and cliques marked, over the cells [c0, c1). */
template <int Metric, typename Points> void copy_cells(job &J, const Points &P, size_t c0, size_t c1);
/* Thread ranges of cells in J.cut, cut where a column starts (one thread). */
void cut_columns(job &J, int T);

/* Stage 3 (density_count.cpp) over the cells [c0, c1); the weighted count when J.weights is set. */
template <int Metric> void mark_core(job &J, size_t c0, size_t c1);
template <int Metric> void mark_core_weighted(job &J, size_t c0, size_t c1);

/* Stage 4 (density_union.cpp). */
void cores_first(job &J, size_t c0, size_t c1);
template <int Metric> void unite_range(job &J, size_t c0, size_t c1, size_t d_begin, size_t d_end);
/* The pairs across the threads' seams (one thread, after every range is united). */
template <int Metric> void unite_seams(job &J, int T);
/* Every core point of [j0, j1) straight to its root. */
void flatten(job &J, size_t j0, size_t j1);

/* Stage 5 (density_border.cpp) over the cells [c0, c1). */
template <int Metric> void find_borders(job &J, size_t c0, size_t c1);

/*
 * Stage 6 (density_labels.cpp): the clusters numbered through a bitmap over
 * the input, labels with the core bit written in input order. G: the number
 * of clusters. @return false, on every thread, when the call is cancelled.
 */
bool number_clusters(job &J, int32_t *labels, int32_t &G, int t, int T, team_barrier &bar);

/* How the last pass learns which points are core. */
enum class core_from { bit, all, labelled };

/*
 * The last pass over [i0, i1), in input order: labels freed of the core bit,
 * the core flags out, and (rec not null) the statistics, summed in input order.
 */
template <core_from From, typename Points>
void finish_points(const Points &P, size_t i0, size_t i1, int32_t *labels, uint8_t *core, vk_cluster_stats *rec,
                   cancel_flag cancel);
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

} // namespace vk::density

#endif
