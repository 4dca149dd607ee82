/*
 * Density grouping: core points (at least min_samples points within eps,
 * itself included), clusters as connected sets of core points, border points
 * joined to the lowest-numbered cluster among their core neighbours, noise.
 * In the plane and in space: the stages take the dimension D as a template
 * parameter (point layout, cell key, the ring of cells, boxes).
 *
 * Every neighbour decision is the double predicate itself (euclidean
 * dx*dx + dy*dy <= eps*eps, chebyshev max(|dx|, |dy|) <= eps, manhattan
 * |dx| + |dy| <= eps); the grid only picks candidates, and is laid so that it
 * provably misses none. A euclidean decision within rounding of eps*eps,
 * where a tree's root rule may differ, counts as a tie (relation.h: band),
 * and boxes decide wholesale only clear of that band: with no tie counted,
 * any rule inside the band gives this result (vk_density_ties).
 *
 * Reach. An accepted pair has |dx| <= R and |dy| <= R as computed, with
 * R = eps for chebyshev and manhattan (a rounded sum is at least each term)
 * and, for euclidean, R bounding every d with fl(d*d) <= fl(eps*eps) (past
 * the square's underflow that bound is far above eps). When eps*eps
 * overflows every pair is accepted.
 *
 * Grid. Cells of side W = 0.7 R for euclidean (a full cell is within reach
 * of itself) and R/2 (1 + 2^-16) for the others, so an accepted pair lies at
 * most two cells apart in each axis and a cell meets the 5x5 cells around it:
 *
 *     . . . . .
 *     . . . . .
 *     . . C . .      C: the cell; union looks only forward (the cells
 *     . . . . .         after C in column-major order)
 *     . . . . .
 *
 * In space the same with a layer: cells of side 0.55 R for euclidean (a
 * full cell's diagonal, sqrt(3) 0.55 R, within reach), the 5x5x5 cells
 * around a cell, keys of column, row and layer. Three fields may not fit 64
 * bits: the widest axis then merges pairs of neighbour cells, as often as
 * needed (cells three apart still hold values more than R apart).
 *
 * Column and row are floor((x - x_min) / W) when the span is below 2^30
 * cells: the rounding of that quotient is below 2^-19 cells, well inside the
 * 2^-15 (or more) the side's margin leaves. Wider spans (coordinates near 1e300 with a
 * tiny eps) or a side outside the normal range take columns and rows from a
 * sweep over the sorted values instead: a new column starts at the first
 * value more than W past the current column's start, so columns three apart
 * hold values more than R apart, as computed (rounding is monotone).
 *
 * Stages (density_internal.h lists their files):
 *   1. keys: one 64-bit cell key per point (column, row), sorted by an LSD
 *      radix sort that keeps the input order inside a cell;
 *   2. cells: the sorted coordinates copied out, one key and start per cell,
 *      and a cell whose bounding box passes the predicate marked as a clique
 *      (rounding is monotone, so every pair inside it passes too);
 *   3. core: a clique cell with min_samples points is all core; any other
 *      point counts its neighbours over the 5x5 cells (its own first),
 *      stopping at min_samples; a cell whose box is within reach of the point
 *      counts whole, one whose box is out of reach not at all (weighted: the
 *      weights summed the same way, exactly when any weight is negative);
 *   4. union: core points moved to the front of their cell; core pairs of a
 *      cell and its forward neighbours, in a union-find over sorted
 *      positions linked by lowest input index (so a root's index is its
 *      cluster's numbering key); two clique cells need one close pair, and
 *      none once joined; cells whose boxes are out of reach are skipped;
 *   5. border: a non-core point takes the lowest key among its core neighbours;
 *   6. labels: the keys ranked through a bitmap over the input, written out
 *      in input order, and the statistics summed in input order.
 *
 * Threads cut the points or cells in ranges: stages 1, 2, 3, 5 and 6 are
 * shared freely (the radix passes place each thread's share in thread order,
 * so the sort stays stable); in stage 4 the cells are cut at column borders,
 * each thread unites pairs within its own range and the pairs across the
 * seams are united after.
 *
 * Memory: one block of 32 bytes a point in the plane, 40 in space (sorted
 * index 4, key 8, coordinates 8 an axis, cell starts 4), reused between calls; the caller's label array holds the
 * sort's counters and then the union-find. Statistics go where the keys and
 * coordinates were when they fit. Weights take 8 bytes a point more, copied
 * into sorted order (the count stage marks core bits in the sorted indices
 * while other threads would read them).
 */
/* First: its pragma covers every include after it. */
#include "engine/density_internal.h"

#include "engine/claim.h"
#include "engine/threads.h"
#include "varkel_testing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

void vk_density_free(vk_density_state *state)
{
    if (state == nullptr)
        return;
    state->work.release();
    state->extra.release();
    delete state;
}

int64_t vk_density_bytes(const vk_density_state *state)
{
    if (state == nullptr)
        return 0;
    return static_cast<int64_t>(sizeof(vk_density_state) + state->work.bytes + state->extra.bytes);
}

namespace vk::density {
namespace {

/*
 * The stages in order on thread t of T. A stage cut short by a cancel is
 * followed by a barrier that every thread leaves the team at.
 */
template <int Metric, typename Points>
void run_stages(job<Points::dims> &J, grid<Points::dims> &Gr, const call &C, const Points &P, int32_t &G, int t, int T, team_barrier &bar)
{
    const size_t n = J.n;
    if (Gr.direct) {
        key_points(J, P, Gr, chunk_begin(n, t, T), chunk_begin(n, t + 1, T));
        if (bar.wait())
            return;
    }
    if (!Gr.sort.run(t, T, bar))
        return;
    if (t == 0)
        find_cells(J);
    if (bar.wait())
        return;
    const size_t cells = J.cells;
    by_strides(J, chunk_begin(cells, t, T), chunk_begin(cells, t + 1, T),
               [&](size_t a, size_t b) { copy_cells<Metric>(J, P, a, b); });
    /* Counting marks core bits in idx: the weights are read by sorted position instead. */
    if (J.weights != nullptr)
        each_index(C.cancel, J.begin(chunk_begin(cells, t, T)), J.begin(chunk_begin(cells, t + 1, T)),
                   [&](size_t j) { J.w_sorted[j] = J.weights[J.input(j)]; });
    if (bar.wait())
        return;
    if (t == 0)
        cut_columns(J, T);
    if (bar.wait())
        return;
    const size_t c0 = J.cut[t], c1 = J.cut[t + 1];
    if (J.weights != nullptr)
        by_strides(J, c0, c1, [&](size_t a, size_t b) { mark_core<Metric, Points::dims, true>(J, a, b); });
    else if (J.min_samples == 1)
        each_index(C.cancel, J.begin(c0), J.begin(c1), [&](size_t j) { J.idx[j] |= core_bit; });
    else
        by_strides(J, c0, c1, [&](size_t a, size_t b) { mark_core<Metric, Points::dims, false>(J, a, b); });
    if (bar.wait())
        return;
    by_strides(J, c0, c1, [&](size_t a, size_t b) { cores_first(J, a, b); });
    if (bar.wait())
        return;
    by_strides(J, c0, c1, [&](size_t a, size_t b) { unite_range<Metric>(J, a, b, c0, c1); });
    if (bar.wait())
        return;
    if (t == 0)
        unite_seams<Metric>(J, T);
    if (bar.wait())
        return;
    flatten(J, J.begin(c0), J.begin(c1));
    if (bar.wait())
        return;
    by_strides(J, c0, c1, [&](size_t a, size_t b) { find_borders<Metric>(J, a, b); });
    if (bar.wait())
        return;
    if (!number_clusters(J, C.labels, G, t, T, bar))
        return;
    /* The statistics sum in input order: one thread. */
    if (!C.want_stats)
        finish_points<core_from::bit>(P, chunk_begin(n, t, T), chunk_begin(n, t + 1, T), C.labels, C.core, nullptr,
                                      C.cancel);
}

/* The grid path for any points. @return the number of clusters, VK_ENOMEM or VK_ECANCELED. */
template <int Metric, typename Points>
int32_t density_grid(vk_engine *engine, const call &C, const Points &P, double R, const bounds<Points::dims> &B)
{
    constexpr int D = Points::dims;
    const size_t n = C.n;
    /*
     * 32 bytes a point in the plane, 40 in space: index 4, key 8, coordinates
     * 8 an axis (the sort's second key array first), starts 4 (its second index array).
     */
    const size_t off_key = (n * 4 + 63) & ~size_t{63};
    const size_t off_xy = off_key + ((n * 8 + 63) & ~size_t{63});
    const size_t off_start = off_xy + ((n * 8 * D + 63) & ~size_t{63});
    const size_t total = off_start + (n + 1) * 4;
    /* Each thread of a team sorts with radix counters in its share of the labels. */
    static_assert(per_thread_of(path_id::density) >= cell_sort::radix);
    const int want = team_for(path_id::density, n, C.threads);
    if (!C.S->work.reserve(total))
        return VK_ENOMEM;
    /* The weights by sorted position, in the block the statistics take only after the stages. */
    if (C.weights != nullptr && !C.S->extra.reserve(n * sizeof(double)))
        return VK_ENOMEM;
    unsigned char *base = C.S->work.base;
    job<D> J;
    J.n = n;
    J.cancel = C.cancel;
    J.min_samples = C.min_samples;
    J.weights = C.weights;
    J.w_sorted = C.weights != nullptr ? reinterpret_cast<double *>(C.S->extra.base) : nullptr;
    J.negative = C.weights != nullptr && std::any_of(C.weights, C.weights + n, [](double w) { return w < 0; });
    J.eps = C.eps;
    J.eps2 = band::around(C.eps, C.eps * C.eps);
    J.idx = reinterpret_cast<u32 *>(base);
    J.key = reinterpret_cast<u64 *>(base + off_key);
    J.xy = reinterpret_cast<double *>(base + off_xy);
    J.start = reinterpret_cast<u32 *>(base + off_start);
    J.parent = reinterpret_cast<u32 *>(C.labels);
    grid<D> Gr;
    if (!lay_grid(J, P, Metric, R, B, Gr))
        return VK_ECANCELED;
    int32_t G = 0;
    run_team(want, engine->bar, [&](int t, int T) { run_stages<Metric>(J, Gr, C, P, G, t, T, engine->bar); });
    C.S->ties.store(J.ties.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (C.cancel.raised())
        return VK_ECANCELED;
    /* With statistics the last pass is left to one thread; the keys and coordinates are dead now. */
    return C.want_stats ? finish_call<core_from::bit>(C, P, G, base + off_key, off_start - off_key) : G;
}

/* Integer points, chebyshev, min_samples 1 or 2: the grouping of vk_group with threshold floor(eps) + 1. */
int32_t density_by_group(vk_engine *engine, const call &C, const xy_pt *points)
{
    const int32_t n = static_cast<int32_t>(C.n);
    vk_options o{C.threads, 0};
    const int32_t e = static_cast<int32_t>(std::floor(C.eps)) + 1;
    int32_t g = group_claimed(engine, n, points, e, &o, C.labels);
    if (g < 0)
        return g;
    const i32_points P{points};
    vk_density_state &S = *C.S;
    if (C.min_samples == 2)
        return finish_call<core_from::labelled>(C, P, g, nullptr, 0);
    /* min_samples 1: the lone points become clusters too, numbered in input order. */
    const size_t map_bytes = sizeof(int32_t) * (static_cast<size_t>(g) + 1);
    if (!S.extra.reserve(map_bytes))
        return VK_ENOMEM;
    int32_t *map = reinterpret_cast<int32_t *>(S.extra.base);
    int32_t next = 0, seen = 0;
    each_index(C.cancel, 0, C.n, [&](size_t i) {
        const int32_t old = C.labels[i];
        if (old == 0)
            C.labels[i] = ++next;
        else {
            if (old > seen) {
                seen = old;
                map[old] = ++next;
            }
            C.labels[i] = map[old];
        }
    });
    /* The map is dead now; the records may take its place. */
    return finish_call<core_from::all>(C, P, next, nullptr, 0);
}

template <typename Points> int32_t density_points(vk_engine *engine, const call &C, const Points &P, const xy_pt *ints)
{
    constexpr int D = Points::dims;
    const size_t n = C.n;
    bounds<D> B;
    for (int a = 0; a < D; ++a)
        B.lo[a] = B.hi[a] = P.at(0, a);
    if (!each_index(C.cancel, 1, n, [&](size_t i) {
            for (int a = 0; a < D; ++a) {
                B.lo[a] = std::min(B.lo[a], P.at(i, a));
                B.hi[a] = std::max(B.hi[a], P.at(i, a));
            }
        }))
        return VK_ECANCELED;
    /* With weights a point's count is no longer bounded by n, nor 1 by itself. */
    const bool counted = C.weights == nullptr;
    if (counted && static_cast<size_t>(C.min_samples) > n)
        return trivial(C, P, false, false);
    if (counted && C.min_samples == 1 && n == 1)
        return trivial(C, P, true, true);
    if (D == 2 && counted && ints != nullptr && C.metric == VK_CHEBYSHEV && C.min_samples <= 2 && C.eps < 2147483646.0)
        return density_by_group(engine, C, ints);

    double R = C.eps;
    if (C.metric == VK_EUCLIDEAN) {
        const double eps2 = C.eps * C.eps;
        if (std::isinf(eps2)) {
            /*
             * Every pair within reach by the squared rule: each point's count
             * is the total (n >= min_samples here unweighted). A root rule
             * differs where a squared sum reaches the top of the range: none
             * does when the bounding box's diagonal stays below it (then
             * sqrt(s) < sqrt(DBL_MAX) (1 - 2^-45) < eps); else every pair,
             * decided at once, counts as a tie.
             */
            double diagonal2 = 0;
            for (int a = 0; a < D; ++a)
                diagonal2 += (B.hi[a] - B.lo[a]) * (B.hi[a] - B.lo[a]);
            if (!(diagonal2 <= DBL_MAX * (1.0 - 0x1p-44)))
                C.S->ties.store(static_cast<int64_t>(n) * static_cast<int64_t>(n - 1) / 2, std::memory_order_relaxed);
            double total = 0;
            for (size_t i = 0; i < n && !counted; ++i)
                total += C.weights[i];
            const bool all = counted || total >= static_cast<double>(C.min_samples);
            return trivial(C, P, all, all);
        }
        /* fl(d*d) <= eps2 bounds |d|: relatively in the normal range, absolutely below it. */
        R = eps2 >= 0x1p-1000 ? std::sqrt(eps2) * (1.0 + 0x1p-40) : 0x1p-499;
        R = std::max(R, C.eps);
    }
    switch (C.metric) {
    case VK_EUCLIDEAN: return density_grid<VK_EUCLIDEAN>(engine, C, P, R, B);
    case VK_CHEBYSHEV: return density_grid<VK_CHEBYSHEV>(engine, C, P, R, B);
    default: return density_grid<VK_MANHATTAN>(engine, C, P, R, B);
    }
}

/* density_entry once the arguments are checked and the engine is this call's. */
template <typename Points>
int32_t density_claimed(vk_engine *engine, int32_t n, const Points &P, double eps, const vk_density_options *options,
                        int32_t *labels, uint8_t *core, const xy_pt *ints, const double *weights)
{
    vk_density_state *&slot = engine->density;
    if (slot == nullptr) {
        if (varkel_alloc_fails_now())
            return VK_ENOMEM;
        slot = new (std::nothrow) vk_density_state;
        if (slot == nullptr)
            return VK_ENOMEM;
        slot->work.cancel = slot->extra.cancel = engine->cancel();
    }
    slot->rec = nullptr;
    slot->rec_num = 0;
    slot->ties.store(0, std::memory_order_relaxed);
    if (n == 0)
        return 0;
    const int threads = threads_asked(options->threads);
    const call C{
        slot, static_cast<size_t>(n), eps, options->min_samples, options->metric, threads, options->stats != 0, weights,
        labels, core, engine->cancel()};
    return density_points(engine, C, P, ints);
}

template <typename Points>
int32_t density_entry(vk_engine *engine, int32_t n, const Points &P, bool points_null, bool check_finite, double eps,
                      const vk_density_options *options, int32_t *labels, uint8_t *core, const xy_pt *ints,
                      const double *weights = nullptr)
{
    bool args_ok =
        engine != nullptr && options != nullptr && n >= 0 && (n == 0 || (!points_null && labels != nullptr)) &&
        std::isfinite(eps) && eps > 0 && options->min_samples >= 1 && options->threads >= 0 &&
        (options->metric == VK_EUCLIDEAN || options->metric == VK_CHEBYSHEV || options->metric == VK_MANHATTAN);
    if (args_ok && check_finite)
        for (size_t i = 0; i < static_cast<size_t>(n) && args_ok; ++i)
            for (int a = 0; a < Points::dims; ++a)
                args_ok = args_ok && std::isfinite(P.at(i, a));
    if (args_ok && weights != nullptr)
        for (size_t i = 0; i < static_cast<size_t>(n) && args_ok; ++i)
            args_ok = std::isfinite(weights[i]);
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    return claimed_call(
        engine, args_ok, {output{labels, sizeof(int32_t) * count}, output{core, count}},
        [&] { return density_claimed(engine, n, P, eps, options, labels, core, ints, weights); },
        [&] {
            if (engine->density != nullptr) {
                engine->density->rec = nullptr;
                engine->density->rec_num = 0;
                engine->density->ties.store(0, std::memory_order_relaxed);
            }
        });
}

} // namespace
} // namespace vk::density

using namespace vk::density;

int32_t vk_density_i32(vk_engine *engine, int32_t n, const xy_pt *points, double eps, const vk_density_options *options,
                       int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, i32_points{points}, points == nullptr, false, eps, options, labels, core, points);
}

int32_t vk_density_f64(vk_engine *engine, int32_t n, const double *xy, double eps, const vk_density_options *options,
                       int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, f64_points<2>{xy}, xy == nullptr, true, eps, options, labels, core, nullptr);
}

int32_t vk_density_weighted_f64(vk_engine *engine, int32_t n, const double *xy, const double *weights, double eps,
                                const vk_density_options *options, int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, f64_points<2>{xy}, xy == nullptr, true, eps, options, labels, core, nullptr, weights);
}

int32_t vk_density3_i32(vk_engine *engine, int32_t n, const xyz_pt *points, double eps,
                        const vk_density_options *options, int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, i32_points3{points}, points == nullptr, false, eps, options, labels, core, nullptr);
}

int32_t vk_density3_f64(vk_engine *engine, int32_t n, const double *xyz, double eps, const vk_density_options *options,
                        int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, f64_points<3>{xyz}, xyz == nullptr, true, eps, options, labels, core, nullptr);
}

namespace {
template <int D> const cluster_record<D> *records(const vk_engine *engine)
{
    if (engine == nullptr)
        return nullptr;
    const vk_density_state *S = engine->density;
    if (S == nullptr || S->rec_num <= 0 || S->rec_dims != D)
        return nullptr;
    return static_cast<const cluster_record<D> *>(S->rec);
}
} // namespace

const vk_cluster_stats *vk_cluster_stats_get(const vk_engine *engine) { return records<2>(engine); }

const vk_cluster3_stats *vk_cluster3_stats_get(const vk_engine *engine) { return records<3>(engine); }

int64_t vk_density_ties(const vk_engine *engine)
{
    if (engine == nullptr)
        return 0;
    const vk_density_state *S = engine->density;
    return S != nullptr ? S->ties.load(std::memory_order_relaxed) : 0;
}
