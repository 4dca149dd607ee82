/*
 * The neighbour relation, stated once. Two points are neighbours when every
 * coordinate differs by less than eps:
 *
 *     |dx| < eps and |dy| < eps            (and |dz| < eps with a third)
 *
 * and the density metrics on double differences, within eps:
 *
 *     euclidean   dx*dx + dy*dy <= eps*eps     (summed in axis order, unfused)
 *     chebyshev   max(|dx|, |dy|) <= eps
 *     manhattan   |dx| + |dy| <= eps
 *
 * The dimension is a template parameter: space<D> holds the point layout,
 * the cell key and the offsets of the neighbour cells a walk in key order
 * compares a cell with; a third coordinate is one more specialisation here
 * (and its point type), not a copy of a path.
 *
 * Where the relation is evaluated; a change to it must change every one:
 *
 *   engine (lib/engine/)
 *     entry.cpp          group_labels: one cell holds every point (space::one_cell)
 *     group3_path.cpp    one cell of side eps holds only neighbours; cells_meet
 *                        (boxes, then pairs); the forward cells (space<3>::forward)
 *     sort_path.cpp      make_words: a cell of side eps holds only neighbours
 *                        try_join: two single points side by side or diagonal
 *                        cells_meet: gap between facing extremes; diagonal pairs
 *                        unite_cells: eps 1, equal keys are equal points
 *                        walk_cells / busy_cell: the forward cells (space::forward)
 *     raster_path.cpp    paint: a pixel hit twice (eps 2, equal points)
 *     row_runs.h         meet_runs: 8-connected runs of two rows (space::runs_meet),
 *                        for raster_path.cpp (join_runs) and mask_path.cpp (join_rows)
 *     volume_path.cpp    join_back: the earlier rows a row's runs can touch, and the
 *                        columns of slack (6, 18, 26, or eps - 1 with 26);
 *                        join_along: runs of one row within eps - 1 (eps > 2)
 *     density.cpp        density_points: the reach R, every pair when eps*eps
 *                        overflows; density_by_group (chebyshev as vk_group's
 *                        relation with floor(eps) + 1)
 *     density_grid.cpp   lay_grid: cells of side 0.7 R (0.55 R in space) or R/2;
 *                        copy_cells (cliques)
 *     density_internal.h ring::around, cells_around (the 5x5 cells, 5x5x5 in
 *                        space); near (a pair); apart, covers, misses (cell
 *                        boxes against R)
 *     density_count.cpp  mark_core: core points
 *     density_union.cpp  unite_inside, unite_with_clique, unite_cells
 *     density_border.cpp find_borders: border points
 *   the library (lib/varkel.cpp)
 *     build_boxes        a grid cell of side eps holds only neighbours
 *     sweep_columns      gap between bounding boxes left and above (wk < eps)
 *     box_adjacent       the staircase frontiers of diagonal boxes
 *     group_exhaustive   every pair, for the self-check
 *   the Python package (python/varkel/)
 *     _dask_tasks.py     tile_group: the points within eps - 1 of a tile's
 *                        border (eps - 2 on its low side) go to the seams;
 *                        seam_group groups them with the engine
 *     _dask_label.py     _summary and label: reach = eps - 1 rows or columns
 *                        along each inner border of a block
 */
#ifndef VARKEL_ENGINE_RELATION_H
#define VARKEL_ENGINE_RELATION_H

#include "engine/internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vk {

template <int D> struct space;

/*
 * The plane. Cells of side eps, laid from the smallest x and y, keyed
 * column-major: column, then row. A walk in key order meets each pair of
 * neighbouring cells once, from the earlier one A:
 *
 *         U D
 *         A R       U: up (same column)   D, R, L: next column, row + 1, row, row - 1
 *         . L
 */
template <> struct space<2> {
    static constexpr int dims = 2;
    using point = xy_pt;

    /* (column step, row step) of U, then of the next column's cells by row - 1 + d: L, R, D. */
    static constexpr int forward_cells = 4;
    static constexpr int forward[forward_cells][dims] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};

    static bool neighbours(const point &a, const point &b, i64 eps)
    {
        const i64 dx = i64{a.x} - b.x, dy = i64{a.y} - b.y;
        return dx < eps && -dx < eps && dy < eps && -dy < eps;
    }
    /* Every point lies in one cell: all are neighbours, one group. */
    static bool one_cell(u64 span_x, u64 span_y, i64 eps)
    {
        return span_x < static_cast<u64>(eps) && span_y < static_cast<u64>(eps);
    }
    static u64 cell_key(u64 column, u64 row, int row_bits) { return column << row_bits | row; }
    /*
     * Runs of set pixels (eps 2) in two adjacent rows, [a0, a1] and [c0, c1]:
     * 8-connected when they overlap or touch diagonally.
     */
    static bool runs_meet(u32 a0, u32 a1, u32 c0, u32 c1) { return c0 <= a1 + 1 && a0 <= c1 + 1; }
};

/*
 * Space. Cells of side eps, laid from the smallest x, y and z, keyed
 * column, row, layer. A walk in key order meets each pair of neighbouring
 * cells once, from the earlier: the layer above (same column and row), the
 * next row's three layers, and the next column's nine cells.
 */
template <> struct space<3> {
    static constexpr int dims = 3;
    using point = xyz_pt;

    /* (column, row, layer) steps, in key order. */
    static constexpr int forward_cells = 13;
    static constexpr int forward[forward_cells][dims] = {
        {0, 0, 1},   {0, 1, -1}, {0, 1, 0},  {0, 1, 1},  {1, -1, -1}, {1, -1, 0}, {1, -1, 1},
        {1, 0, -1},  {1, 0, 0},  {1, 0, 1},  {1, 1, -1}, {1, 1, 0},   {1, 1, 1}};

    static bool neighbours(const point &a, const point &b, i64 eps)
    {
        const i64 dx = i64{a.x} - b.x, dy = i64{a.y} - b.y, dz = i64{a.z} - b.z;
        return dx < eps && -dx < eps && dy < eps && -dy < eps && dz < eps && -dz < eps;
    }
    /* Every point lies in one cell: all are neighbours, one group. */
    static bool one_cell(u64 span_x, u64 span_y, u64 span_z, i64 eps)
    {
        const u64 e = static_cast<u64>(eps);
        return span_x < e && span_y < e && span_z < e;
    }
};

enum : int { metric_euclidean = VK_EUCLIDEAN, metric_chebyshev = VK_CHEBYSHEV, metric_manhattan = VK_MANHATTAN };

/*
 * The density metrics on computed differences d (one per axis, any
 * dimension), in axis order. Callers compile without multiply-add
 * contraction (density_internal.h), so the sum is the unfused double formula.
 */
template <int Metric, typename... Diff> inline bool within(double eps, double eps2, Diff... d)
{
    if constexpr (Metric == metric_euclidean)
        return (... + (d * d)) <= eps2;
    else if constexpr (Metric == metric_chebyshev) {
        double m = 0.0; /* a running max: std::max over a list costs about 1% of a call */
        ((m = std::fabs(d) > m ? std::fabs(d) : m), ...);
        return m <= eps;
    }
    else
        return (... + std::fabs(d)) <= eps;
}

/*
 * Where a euclidean decision depends on the rule. A tree search (a k-d tree
 * as scikit-learn's) decides a pair by s <= fl(eps*eps) in a leaf, s the
 * squared sum above, but prunes a node when pow(lower bound, 0.5) > eps and
 * takes one whole when pow(upper bound, 0.5) <= eps, the bounds being sums
 * of squared gaps and maxima of its box: bound <= s <= bound as computed
 * (rounding is monotone; a pow(x, 2) an ulp off fl(x*x) stays inside the
 * margin below). Call P1(t) = [t <= eps2], P2(t) = [sqrt(t) <= eps];
 * both are monotone in t. Where P1(s) = P2(s) = true, no node holding the
 * point is pruned (P2 of its lower bound holds) and the leaf takes it; where
 * both are false, no node holding it is taken whole (P2 of its upper bound
 * fails) and the leaf leaves it. So the tree's answer is the squared rule's
 * except for s in the band where P1 and P2 differ, whatever the tree.
 *
 * Width. eps2 = eps^2 (1 + a), |a| <= 2^-53 (normal range); sqrt, or pow
 * with an error below 2 ulps, gives sqrt(t) (1 + b), |b| <= 2^-51. For
 * t <= eps2 (1 - 2^-44): sqrt(t)(1 + b) <= eps (1 + 2^-54)(1 - 2^-45)(1 + 2^-51)
 * < eps, so P2 holds with P1; for t > eps2 (1 + 2^-44), P2 fails with P1 by
 * the same margin. Below the normal range eps2 has an absolute error of at
 * most 2^-1075, and t is a multiple of 2^-1074: a margin of 2^-1060 covers
 * it. The band [lo, hi] is therefore eps2 -+ (eps2 2^-44 + 2^-1060), and
 * s = 0 is never in it (0 <= eps2 and sqrt(0) <= eps under any rule).
 * A squared sum that overflows is beyond a finite eps2 by both rules
 * (pow(inf, 0.5) = inf > eps) and beyond hi, so it is no tie; an eps2 that
 * overflows is the caller's to count.
 *
 * Chebyshev and manhattan have no band: the tree compares the same sums
 * (max |d|, |dx| + |dy| in axis order) and its node bounds (max or sum of
 * gaps, pow(x, 1) = x) with eps itself, with no root between, so the
 * argument above holds with P1 = P2.
 */
struct band {
    double eps = 0, eps2 = 0, lo = 0, hi = 0;

    static band around(double eps, double eps2)
    {
        const double w = eps2 * 0x1p-44 + 0x1p-1060;
        return band{eps, eps2, std::max(eps2 - w, 0.0), eps2 + w};
    }
};

/*
 * Inside the band, the rules still agree where s is an exact square (integer
 * points at an integer eps): its root, correctly rounded by sqrt and by pow,
 * is exact, and it decides as s <= eps2 does (in). Out of line and without
 * side effects, so the pair loops keep their registers and memory.
 */
[[gnu::const, gnu::cold, gnu::noinline]] inline bool root_agrees(double s, double eps, bool in)
{
    const double r = std::sqrt(s);
    return std::fma(r, r, -s) == 0 && (r <= eps) == in;
}

/*
 * The density metrics, a euclidean decision inside the band counted in ties:
 * mostly the caller's local, added up once a stage's loops are done (a store
 * to shared memory here, atomic or not, made the union loops reload their
 * state); an atomic where that costs less (the core count's loops).
 */
template <int Metric, typename Count, typename... Diff>
inline bool within(double eps, const band &b, Count &ties, Diff... d)
{
    if constexpr (Metric == metric_euclidean) {
        const double s = (... + (d * d));
        if (s <= b.lo)
            return true;
        if (s > b.hi)
            return false;
        const bool in = s <= b.eps2;
        if (!root_agrees(s, b.eps, in))
            ++ties;
        return in;
    } else
        return within<Metric>(eps, b.eps2, d...);
}
/* Within under any rule inside the band: what a box may decide wholesale. */
template <int Metric, typename... Diff> inline bool surely_within(double eps, const band &b, Diff... d)
{
    if constexpr (Metric == metric_euclidean)
        return (... + (d * d)) <= b.lo;
    else
        return within<Metric>(eps, b.eps2, d...);
}
/* Beyond under any rule inside the band. */
template <int Metric, typename... Diff> inline bool surely_beyond(double eps, const band &b, Diff... d)
{
    if constexpr (Metric == metric_euclidean)
        return (... + (d * d)) > b.hi;
    else
        return !within<Metric>(eps, b.eps2, d...);
}

} // namespace vk

#endif
