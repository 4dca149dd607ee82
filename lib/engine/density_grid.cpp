/*
 * Density stages 1 and 2: every point to its cell, the points sorted by cell
 * (stable, so a cell keeps its points by input index), one key and start per
 * cell, and the coordinates copied out in sorted order. A cell whose
 * bounding box passes the predicate is a clique: rounding is monotone, so
 * every pair inside it passes too.
 *
 * Column and row are floor((v - min) / W) when the span is below 2^30
 * cells; wider spans, or a side outside the normal range, take them from a
 * sweep over the sorted values: a new column starts at the first value more
 * than W past the current column's start.
 */
#include "engine/density_internal.h"

#include <bit>
#include <cstring>

namespace vk::density {
namespace {

/* A double as an unsigned key in the same order (-0 taken as +0). */
inline u64 order_key(double v)
{
    u64 b = std::bit_cast<u64>(v + 0.0);
    return (b >> 63) ? ~b : b | (u64{1} << 63);
}
inline double order_value(u64 k) { return std::bit_cast<double>((k >> 63) ? k & ~(u64{1} << 63) : ~k); }

/* Columns (axis 0) or rows by the sweep over the sorted values. @return the last one; no_key when cancelled. */
template <typename Points> u32 sweep_axis(job &J, const Points &P, const grid &G, int axis, double width, u32 *out)
{
    const size_t n = J.n;
    for (size_t i = 0; i < n; ++i) {
        J.key[i] = order_key(axis == 0 ? P.x(i) : P.y(i));
        J.idx[i] = static_cast<u32>(i);
    }
    const sorted_keys got = sort_pairs<digit_bits, true>({J.key, J.idx}, G.sort.spare, 0, n, J.cancel);
    if (!got.done)
        return no_key;
    u32 id = 0;
    double s = order_value(got.at.k[0]);
    for (size_t j = 0; j < n; ++j) {
        const double v = order_value(got.at.k[j]);
        if (v - s > width) {
            ++id;
            s = v;
        }
        out[got.at.ix[j]] = id;
    }
    return id;
}

} // namespace

template <typename Points> bool lay_grid(job &J, const Points &P, int metric, double R, const bounds &B, grid &G)
{
    /* The radix counters of thread t are in its share of the labels. */
    G.sort = cell_sort{{J.key, J.idx}, {reinterpret_cast<u64 *>(J.xy), J.start}, J.n, J.parent, J.cancel, {}, {}};
    const double side = R * (metric == VK_EUCLIDEAN ? 0.7 : 0.5 * (1.0 + 0x1p-16));
    const double inv = 1.0 / side;
    const double span_x = B.x_max - B.x_min, span_y = B.y_max - B.y_min;
    G.direct = side >= 0x1p-1000 && std::isfinite(side) && std::isfinite(inv) && std::isfinite(span_x) &&
               std::isfinite(span_y) && span_x * inv < 0x1p30 && span_y * inv < 0x1p30;
    G.x_min = B.x_min;
    G.y_min = B.y_min;
    G.inv = inv;
    if (G.direct) {
        J.col_shift = key_shift(static_cast<u64>(span_y * inv));
        return true;
    }
    /* A side in the normal range keeps the margin; else whole R (differences there are exact). */
    const double width = side >= 0x1p-1000 && std::isfinite(side) ? side : R;
    u32 *cols = J.parent;                      /* the labels, free until stage 4 */
    u32 *rows = reinterpret_cast<u32 *>(J.xy); /* free once the sorts are done */
    if (sweep_axis(J, P, G, 0, width, cols) == no_key)
        return false;
    const u32 last_row = sweep_axis(J, P, G, 1, width, rows);
    if (last_row == no_key)
        return false;
    J.col_shift = key_shift(last_row);
    for (size_t i = 0; i < J.n; ++i) {
        J.key[i] = cell_key(cols[i], rows[i], J.col_shift);
        J.idx[i] = static_cast<u32>(i);
    }
    return true;
}

template <typename Points> void key_points(job &J, const Points &P, const grid &G, size_t i0, size_t i1)
{
    each_index(J.cancel, i0, i1, [&](size_t i) {
        const u64 col = static_cast<u64>((P.x(i) - G.x_min) * G.inv);
        const u64 row = static_cast<u64>((P.y(i) - G.y_min) * G.inv);
        J.key[i] = cell_key(col, row, J.col_shift);
        J.idx[i] = static_cast<u32>(i);
    });
}

void find_cells(job &J)
{
    size_t cells = 0;
    each_index(J.cancel, 0, J.n, [&](size_t j) {
        if (j == 0 || J.key[j] != J.key[cells - 1]) {
            J.key[cells] = J.key[j];
            J.start[cells] = static_cast<u32>(j);
            ++cells;
        }
    });
    J.start[cells] = static_cast<u32>(J.n);
    J.cells = cells;
}

template <int Metric, typename Points> void copy_cells(job &J, const Points &P, size_t c0, size_t c1)
{
    for (size_t c = c0; c < c1; ++c) {
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        for (size_t j = J.begin(c); j < J.end(c); ++j) {
            const u32 i = J.idx[j];
            const double x = P.x(i), y = P.y(i);
            J.xy[2 * j] = x;
            J.xy[2 * j + 1] = y;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
        if (surely_within<Metric>(J.eps, J.eps2, x1 - x0, y1 - y0))
            J.key[c] |= clique_flag;
    }
}

void cut_columns(job &J, int T)
{
    const size_t cells = J.cells;
    J.cut[0] = 0;
    for (int s = 1; s < T; ++s) {
        size_t c = std::max(J.cut[s - 1], chunk_begin(cells, s, T));
        while (c > 0 && c < cells && (J.key[c] >> J.col_shift) == (J.key[c - 1] >> J.col_shift))
            ++c;
        J.cut[s] = c;
    }
    J.cut[T] = cells;
}

template bool lay_grid(job &, const i32_points &, int, double, const bounds &, grid &);
template bool lay_grid(job &, const f64_points &, int, double, const bounds &, grid &);
template void key_points(job &, const i32_points &, const grid &, size_t, size_t);
template void key_points(job &, const f64_points &, const grid &, size_t, size_t);
template void copy_cells<VK_EUCLIDEAN>(job &, const i32_points &, size_t, size_t);
template void copy_cells<VK_CHEBYSHEV>(job &, const i32_points &, size_t, size_t);
template void copy_cells<VK_MANHATTAN>(job &, const i32_points &, size_t, size_t);
template void copy_cells<VK_EUCLIDEAN>(job &, const f64_points &, size_t, size_t);
template void copy_cells<VK_CHEBYSHEV>(job &, const f64_points &, size_t, size_t);
template void copy_cells<VK_MANHATTAN>(job &, const f64_points &, size_t, size_t);

} // namespace vk::density
