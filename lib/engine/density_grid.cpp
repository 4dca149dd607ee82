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

/* Cell indices along one axis by the sweep over the sorted values. @return the last one; no_key when cancelled. */
template <typename Points>
u32 sweep_axis(job<Points::dims> &J, const Points &P, const grid<Points::dims> &G, int axis, double width, u32 *out)
{
    const size_t n = J.n;
    for (size_t i = 0; i < n; ++i) {
        J.key[i] = order_key(P.at(i, axis));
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

/*
 * The field shifts for the highest index of each axis. In space three
 * fields may not fit a key: the widest axis then merges pairs of neighbour
 * cells (drop), as often as needed; cells three apart are still more than
 * R apart. The plane always fits (2^30 columns, rows below 2^31).
 */
template <int D> void lay_fields(job<D> &J, u64 (&top)[D], int (&drop)[D])
{
    for (;;) {
        int bits[D];
        bits[0] = 64 - std::countl_zero(top[0] + 2);
        for (int a = 1; a < D; ++a)
            bits[a] = field_bits(top[a]);
        int sum = 1, widest = 0;
        for (int a = 0; a < D; ++a) {
            sum += bits[a];
            if (bits[a] > bits[widest])
                widest = a;
        }
        if (sum <= 64) {
            J.row_shift = 1 + bits[D - 1];
            J.col_shift = D == 2 ? J.row_shift : J.row_shift + bits[1];
            return;
        }
        ++drop[widest];
        top[widest] >>= 1;
    }
}

template <int D> inline u64 cell_key(const job<D> &J, const u64 (&ix)[D])
{
    if constexpr (D == 2)
        return ix[0] << J.col_shift | (ix[1] + 2) << 1;
    else
        return ix[0] << J.col_shift | (ix[1] + 2) << J.row_shift | (ix[2] + 2) << 1;
}

} // namespace

template <typename Points>
bool lay_grid(job<Points::dims> &J, const Points &P, int metric, double R, const bounds<Points::dims> &B,
              grid<Points::dims> &G)
{
    constexpr int D = Points::dims;
    /* The radix counters of thread t are in its share of the labels. */
    G.sort = cell_sort{{J.key, J.idx}, {reinterpret_cast<u64 *>(J.xy), J.start}, J.n, J.parent, J.cancel, {}, {}};
    /* In space 0.55 R keeps a full cell's diagonal within reach, so dense cells are cliques. */
    const double side = R * (metric != VK_EUCLIDEAN ? 0.5 * (1.0 + 0x1p-16) : D == 2 ? 0.7 : 0.55);
    const double inv = 1.0 / side;
    G.direct = side >= 0x1p-1000 && std::isfinite(side) && std::isfinite(inv);
    double span[D];
    for (int a = 0; a < D; ++a) {
        span[a] = B.hi[a] - B.lo[a];
        G.direct = G.direct && std::isfinite(span[a]) && span[a] * inv < 0x1p30;
        G.min[a] = B.lo[a];
        G.inv[a] = inv;
    }
    u64 top[D];
    int drop[D] = {};
    if (G.direct) {
        for (int a = 0; a < D; ++a)
            top[a] = static_cast<u64>(span[a] * inv);
        lay_fields(J, top, drop);
        /* Halving inv merges pairs of cells exactly as a shift of the index would. */
        for (int a = 0; a < D; ++a)
            G.inv[a] = std::ldexp(inv, -drop[a]);
        return true;
    }
    /* A side in the normal range keeps the margin; else whole R (differences there are exact). */
    const double width = side >= 0x1p-1000 && std::isfinite(side) ? side : R;
    /*
     * Columns in the labels (free until stage 4), the other axes in the
     * coordinates past the part the sorts use as their spare keys.
     */
    u32 *ix[D];
    ix[0] = J.parent;
    for (int a = 1; a < D; ++a)
        ix[a] = reinterpret_cast<u32 *>(J.xy) + 2 * J.n + static_cast<size_t>(a - 1) * J.n;
    for (int a = 0; a < D; ++a) {
        const u32 last = sweep_axis(J, P, G, a, width, ix[a]);
        if (last == no_key)
            return false;
        top[a] = last;
    }
    lay_fields(J, top, drop);
    for (size_t i = 0; i < J.n; ++i) {
        u64 c[D];
        for (int a = 0; a < D; ++a)
            c[a] = u64{ix[a][i]} >> drop[a];
        J.key[i] = cell_key(J, c);
        J.idx[i] = static_cast<u32>(i);
    }
    return true;
}

template <typename Points>
void key_points(job<Points::dims> &J, const Points &P, const grid<Points::dims> &G, size_t i0, size_t i1)
{
    constexpr int D = Points::dims;
    each_index(J.cancel, i0, i1, [&](size_t i) {
        u64 c[D];
        for (int a = 0; a < D; ++a)
            c[a] = static_cast<u64>((P.at(i, a) - G.min[a]) * G.inv[a]);
        J.key[i] = cell_key(J, c);
        J.idx[i] = static_cast<u32>(i);
    });
}

void find_cells(job_base &J)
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

template <int Metric, typename Points> void copy_cells(job<Points::dims> &J, const Points &P, size_t c0, size_t c1)
{
    constexpr int D = Points::dims;
    for (size_t c = c0; c < c1; ++c) {
        double lo[D], hi[D];
        for (int a = 0; a < D; ++a) {
            lo[a] = INFINITY;
            hi[a] = -INFINITY;
        }
        for (size_t j = J.begin(c); j < J.end(c); ++j) {
            const u32 i = J.idx[j];
            for (int a = 0; a < D; ++a) {
                const double v = P.at(i, a);
                J.xy[D * j + a] = v;
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
        }
        if (over_axes<D>([&](auto... A) { return surely_within<Metric>(J.eps, J.eps2, (hi[A] - lo[A])...); }))
            J.key[c] |= clique_flag;
    }
}

void cut_columns(job_base &J, int T)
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

#define VK_POINTS_INSTANCES(P)                                                                                         \
    template bool lay_grid(job<P::dims> &, const P &, int, double, const bounds<P::dims> &, grid<P::dims> &);         \
    template void key_points(job<P::dims> &, const P &, const grid<P::dims> &, size_t, size_t);                       \
    template void copy_cells<VK_EUCLIDEAN>(job<P::dims> &, const P &, size_t, size_t);                                \
    template void copy_cells<VK_CHEBYSHEV>(job<P::dims> &, const P &, size_t, size_t);                                \
    template void copy_cells<VK_MANHATTAN>(job<P::dims> &, const P &, size_t, size_t);
VK_POINTS_INSTANCES(i32_points)
VK_POINTS_INSTANCES(f64_points<2>)
VK_POINTS_INSTANCES(i32_points3)
VK_POINTS_INSTANCES(f64_points<3>)

} // namespace vk::density
