/*
 * Density grouping: core points (at least min_samples points within eps,
 * itself included), clusters as connected sets of core points, border points
 * joined to the lowest-numbered cluster among their core neighbours, noise.
 *
 * Every neighbour decision is the double predicate itself (euclidean
 * dx*dx + dy*dy <= eps*eps, chebyshev max(|dx|, |dy|) <= eps, manhattan
 * |dx| + |dy| <= eps); the grid only picks candidates, and is laid so that it
 * provably misses none.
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
 * Column and row are floor((x - x_min) / W) when the span is below 2^30
 * cells: the rounding of that quotient is below 2^-19 cells, well inside the
 * 2^-15 (or more) the side's margin leaves. Wider spans (coordinates near 1e300 with a
 * tiny eps) or a side outside the normal range take columns and rows from a
 * sweep over the sorted values instead: a new column starts at the first
 * value more than W past the current column's start, so columns three apart
 * hold values more than R apart, as computed (rounding is monotone).
 *
 * Stages:
 *   1. keys: one 64-bit cell key per point (column, row), sorted by an LSD
 *      radix sort that keeps the input order inside a cell;
 *   2. cells: the sorted coordinates copied out, one key and start per cell,
 *      and a cell whose bounding box passes the predicate marked as a clique
 *      (rounding is monotone, so every pair inside it passes too);
 *   3. core: a clique cell with min_samples points is all core; any other
 *      point counts its neighbours over the 5x5 cells (its own first),
 *      stopping at min_samples; a cell whose box is within reach of the point
 *      counts whole, one whose box is out of reach not at all;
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
 * Memory: one block of 32 bytes a point (sorted index, key, coordinates,
 * cell starts), reused between calls; the caller's label array holds the
 * sort's counters and then the union-find. Statistics go where the keys and
 * coordinates were when they fit.
 */
#include "engine/density.h"
#include "engine/internal.h"
#include "varkel_testing.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

/* The predicate is the unfused double formula: no multiply-add contraction. */
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

using u32 = uint32_t;
using u64 = uint64_t;

constexpr u32 core_bit = 0x80000000u;
constexpr u32 index_mask = 0x7fffffffu;
constexpr u32 no_key = 0xffffffffu;
constexpr int max_threads = 64;
constexpr size_t per_thread_min = 4096;

} // namespace

struct vk_density_state {
    vk::block work;  /* the arrays of a call */
    vk::block extra; /* statistics that do not fit in the work block; the renumbering map */
    const vk_cluster_stats *rec = nullptr;
    int32_t rec_num = 0;
};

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

namespace {

/*
 * A team's barrier. Its completion reads the call's cancel state once for
 * the whole team, so that every thread gets the same answer from wait() and
 * all leave at the same barrier (a stage cut short leaves its arrays half
 * made: nothing after it may run).
 */
struct cancel_sample {
    vk::cancel_flag flag;
    bool *stop;
    void operator()() noexcept { *stop = flag.raised(); }
};
class team_sync {
public:
    team_sync(int size, vk::cancel_flag flag) : bar_(size, cancel_sample{flag, &stop_}) {}
    /* @return true, on every thread, when the call was cancelled as the last thread came in. */
    bool wait()
    {
        bar_.arrive_and_wait();
        return stop_;
    }

private:
    bool stop_ = false; /* written by the completion, read once released */
    std::barrier<cancel_sample> bar_;
};

/* Threads: body(t, T) on a team of T, t = 0 on the calling thread; a thread that cannot start shrinks the team. */
template <typename Body> int run_team(int want, vk::cancel_flag cancel, Body &&body)
{
    if (want <= 1) {
        team_sync solo(1, cancel);
        body(0, 1, solo);
        return 1;
    }
    std::atomic<int> size{0};
    std::optional<team_sync> bar;
    std::thread workers[max_threads];
    auto worker = [&](int t) {
        int n;
        while ((n = size.load(std::memory_order_acquire)) == 0)
            size.wait(0, std::memory_order_acquire);
        body(t, n, *bar);
    };
    int started = 1;
    for (; started < want; ++started) {
        try {
            workers[started] = std::thread(worker, started);
        } catch (...) {
            break;
        }
    }
    bar.emplace(started, cancel);
    size.store(started, std::memory_order_release);
    size.notify_all();
    body(0, started, *bar);
    for (int t = 1; t < started; ++t)
        workers[t].join();
    return started;
}

inline size_t share(size_t n, int t, int T) { return n * static_cast<size_t>(t) / static_cast<size_t>(T); }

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

/* The neighbour predicate on computed differences. */
template <int Metric> inline bool within(double dx, double dy, double eps, double eps2)
{
    if constexpr (Metric == VK_EUCLIDEAN)
        return dx * dx + dy * dy <= eps2;
    else if constexpr (Metric == VK_CHEBYSHEV)
        return std::max(std::fabs(dx), std::fabs(dy)) <= eps;
    else
        return std::fabs(dx) + std::fabs(dy) <= eps;
}

/* A double as an unsigned key in the same order (-0 taken as +0). */
inline u64 order_key(double v)
{
    u64 b = std::bit_cast<u64>(v + 0.0);
    return (b >> 63) ? ~b : b | (u64{1} << 63);
}
inline double order_value(u64 k)
{
    return std::bit_cast<double>((k >> 63) ? k & ~(u64{1} << 63) : ~k);
}

/*
 * LSD radix sort of (key, index) pairs by the 11-bit digits in which the keys
 * differ; stable. The result ends in k/ix (tmp arrays as scratch).
 * @return false, the arrays in no order, when the call is cancelled.
 */
bool radix_sort(u64 *k, u32 *ix, u64 *k2, u32 *ix2, size_t n, vk::cancel_flag cancel)
{
    constexpr int bits = 11, digits = 6, radix = 1 << bits;
    static_assert(bits * digits >= 64);
    u32 count[digits * radix] = {};
    u64 all_or = 0, all_and = ~u64{0};
    if (!vk::each_index(cancel, 0, n, [&](size_t i) {
            u64 v = k[i];
            all_or |= v;
            all_and &= v;
            for (int d = 0; d < digits; ++d)
                ++count[static_cast<size_t>(d) * radix + ((v >> (d * bits)) & (radix - 1))];
        }))
        return false;
    const u64 differ = all_or ^ all_and;
    u64 *src = k, *dst = k2;
    u32 *isrc = ix, *idst = ix2;
    for (int d = 0; d < digits; ++d) {
        if (((differ >> (d * bits)) & (radix - 1)) == 0)
            continue;
        u32 *c = &count[static_cast<size_t>(d) * radix];
        u32 at = 0;
        for (int b = 0; b < radix; ++b) {
            u32 m = c[b];
            c[b] = at;
            at += m;
        }
        const int shift = d * bits;
        if (!vk::each_index(cancel, 0, n, [&](size_t i) {
                u64 v = src[i];
                u32 pos = c[(v >> shift) & (radix - 1)]++;
                dst[pos] = v;
                idst[pos] = isrc[i];
            }))
            return false;
        std::swap(src, dst);
        std::swap(isrc, idst);
    }
    if (src != k) {
        std::memcpy(k, src, n * sizeof(u64));
        std::memcpy(ix, isrc, n * sizeof(u32));
    }
    return true;
}

/*
 * The same sort on a team: each pass counts every thread's share, places the
 * shares in thread order (so the sort stays stable) and scatters in
 * parallel. hist holds radix counters per thread. The result ends in k/ix.
 */
struct team_sort {
    static constexpr int bits = 11, digits = 6, radix = 1 << bits;
    u64 *k, *k2;
    u32 *ix, *ix2;
    size_t n;
    u32 *hist;
    vk::cancel_flag cancel;
    u64 any[max_threads], all[max_threads];

    /* @return false, on every thread, when the call was cancelled. */
    bool run(int t, int T, team_sync &bar)
    {
        if (T == 1)
            return radix_sort(k, ix, k2, ix2, n, cancel);
        const size_t b = share(n, t, T), e = share(n, t + 1, T);
        u64 o = 0, a = ~u64{0};
        vk::each_index(cancel, b, e, [&](size_t i) {
            o |= k[i];
            a &= k[i];
        });
        any[t] = o;
        all[t] = a;
        if (bar.wait())
            return false;
        o = 0;
        a = ~u64{0};
        for (int s = 0; s < T; ++s) {
            o |= any[s];
            a &= all[s];
        }
        const u64 differ = o ^ a;
        u64 *src = k, *dst = k2;
        u32 *isrc = ix, *idst = ix2;
        u32 *h = hist + static_cast<size_t>(t) * radix;
        for (int d = 0; d < digits; ++d) {
            const int shift = d * bits;
            if (((differ >> shift) & (radix - 1)) == 0)
                continue;
            std::fill(h, h + radix, 0u);
            vk::each_index(cancel, b, e, [&](size_t i) { ++h[(src[i] >> shift) & (radix - 1)]; });
            if (bar.wait())
                return false;
            if (t == 0) {
                u32 at = 0;
                for (size_t v = 0; v < radix; ++v)
                    for (int s = 0; s < T; ++s) {
                        u32 &c = hist[static_cast<size_t>(s) * radix + v];
                        const u32 m = c;
                        c = at;
                        at += m;
                    }
            }
            if (bar.wait())
                return false;
            vk::each_index(cancel, b, e, [&](size_t i) {
                const u64 v = src[i];
                const u32 pos = h[(v >> shift) & (radix - 1)]++;
                dst[pos] = v;
                idst[pos] = isrc[i];
            });
            if (bar.wait())
                return false;
            std::swap(src, dst);
            std::swap(isrc, idst);
        }
        if (src != k) {
            std::memcpy(k + b, src + b, (e - b) * sizeof(u64));
            std::memcpy(ix + b, isrc + b, (e - b) * sizeof(u32));
        }
        return !bar.wait();
    }
};

/*
 * Cell keys: column << shift | (row + 2) << 1 | clique, the shift leaving
 * room for row + 4 (the highest row a neighbour search asks for), so that
 * the sort passes only over the bits in use.
 */
constexpr u64 clique_flag = 1;
inline int key_shift(u64 rows) { return 1 + (64 - std::countl_zero(rows + 4)); }
inline u64 cell_key(u64 col, u64 row, int shift) { return col << shift | (row + 2) << 1; }

/* Everything the stages share for one call. */
struct job {
    size_t n = 0;
    int32_t min_samples = 1;
    double eps = 0, eps2 = 0;
    u32 *idx = nullptr;   /* input index of each sorted position; core_bit once core */
    u64 *key = nullptr;   /* per point while sorting, then per cell */
    double *xy = nullptr; /* sorted coordinates, x then y */
    u32 *start = nullptr; /* first position of each cell; cells + 1 entries */
    u32 *parent = nullptr; /* the caller's labels: union-find over sorted positions */
    size_t cells = 0;
    int col_shift = 33;
    size_t cut[max_threads + 1] = {}; /* thread ranges of cells, at column borders */
    vk::cancel_flag cancel;

    size_t begin(size_t c) const { return start[c]; }
    size_t end(size_t c) const { return start[c + 1]; }
    double x(size_t j) const { return xy[2 * j]; }
    double y(size_t j) const { return xy[2 * j + 1]; }
    bool is_core(size_t j) const { return (idx[j] & core_bit) != 0; }
    u32 input(size_t j) const { return idx[j] & index_mask; }
    /* The cells from c (at least one, up to c1) that hold about a stride of points: the work between looks for a cancel. */
    size_t stride_cells(size_t c, size_t c1) const
    {
        return static_cast<size_t>(std::lower_bound(start + c + 1, start + c1, start[c] + vk::cancel_stride) - start);
    }
};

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
        return static_cast<size_t>(std::lower_bound(key, key + cells, t, [](u64 a, u64 b) { return (a & ~clique_flag) < b; }) - key);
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

/* Union-find: roots hold the lowest input index of their set. */
inline u32 find_root(u32 *parent, u32 x)
{
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}
inline void unite(job &J, u32 a, u32 b)
{
    a = find_root(J.parent, a);
    b = find_root(J.parent, b);
    if (a == b)
        return;
    if (J.input(a) < J.input(b))
        J.parent[b] = a;
    else
        J.parent[a] = b;
}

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

/* Stage 2 over the cells [c0, c1): coordinates in sorted order, cliques marked. */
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
        if (within<Metric>(x1 - x0, y1 - y0, J.eps, J.eps2))
            J.key[c] |= clique_flag;
    }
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
inline double gap(double lo_a, double hi_a, double lo_b, double hi_b)
{
    const double up = lo_b - hi_a, down = lo_a - hi_b;
    return up > 0 ? up : (down > 0 ? down : 0.0);
}
/* No pair across the boxes can be within reach. */
template <int Metric> inline bool apart(const job &J, const box &a, const box &b)
{
    return !within<Metric>(gap(a.x0, a.x1, b.x0, b.x1), gap(a.y0, a.y1, b.y0, b.y1), J.eps, J.eps2);
}
/* Every point of the box is within reach of (x, y). */
template <int Metric> inline bool covers(const job &J, double x, double y, const box &b)
{
    return within<Metric>(std::max(std::fabs(x - b.x0), std::fabs(x - b.x1)),
                          std::max(std::fabs(y - b.y0), std::fabs(y - b.y1)), J.eps, J.eps2);
}
/* (x, y) is out of reach of every point of the box. */
template <int Metric> inline bool misses(const job &J, double x, double y, const box &b)
{
    return !within<Metric>(gap(x, x, b.x0, b.x1), gap(y, y, b.y0, b.y1), J.eps, J.eps2);
}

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

/* Stage 3 over the cells [c0, c1). */
template <int Metric> void mark_core(job &J, size_t c0, size_t c1)
{
    const u32 ms = static_cast<u32>(J.min_samples);
    ring R(J, c0);
    u32 list[25];
    box boxes[25];
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        const bool clique = (J.key[c] & clique_flag) != 0;
        if (clique && e - b >= ms) {
            for (size_t j = b; j < e; ++j)
                J.idx[j] |= core_bit;
            R.around(c, [](size_t) {});
            continue;
        }
        const int cells = cells_around(R, c, list);
        u32 boxed = 0; /* boxes made so far: most counts stop before the far cells */
        for (size_t j = b; j < e; ++j) {
            const double px = J.x(j), py = J.y(j);
            /* A clique cell's points are all within reach of each other. */
            u32 have = clique ? static_cast<u32>(e - b) : 0;
            for (int k = clique ? 1 : 0; k < cells && have < ms; ++k) {
                const size_t qb = J.begin(list[k]), qe = J.end(list[k]);
                if (k > 0) {
                    if (!(boxed >> k & 1)) {
                        boxes[k] = box_of(J, qb, qe);
                        boxed |= u32{1} << k;
                    }
                    if (misses<Metric>(J, px, py, boxes[k]))
                        continue;
                    if (covers<Metric>(J, px, py, boxes[k])) {
                        have += static_cast<u32>(qe - qb);
                        continue;
                    }
                }
                for (size_t q = qb; q < qe && have < ms; ++q)
                    have += within<Metric>(px - J.x(q), py - J.y(q), J.eps, J.eps2);
            }
            if (have >= ms)
                J.idx[j] |= core_bit;
        }
    }
}

/* Core points to the front of each cell of [c0, c1); the union-find's sets made. */
inline void cores_first(job &J, size_t c0, size_t c1)
{
    for (size_t c = c0; c < c1; ++c) {
        size_t to = J.begin(c);
        for (size_t j = to, e = J.end(c); j < e; ++j) {
            if (!J.is_core(j))
                continue;
            if (j != to) {
                std::swap(J.idx[j], J.idx[to]);
                std::swap(J.xy[2 * j], J.xy[2 * to]);
                std::swap(J.xy[2 * j + 1], J.xy[2 * to + 1]);
            }
            ++to;
        }
    }
    for (size_t j = J.begin(c0); j < J.begin(c1); ++j)
        J.parent[j] = static_cast<u32>(j);
}

/* Stage 4: the core pairs of cell c (core points [b, e), their box bc) with itself (d == c) or a later cell d. */
template <int Metric> void unite_cells(job &J, size_t c, size_t b, size_t e, const box &bc, size_t d)
{
    const bool clique_c = (J.key[c] & clique_flag) != 0;
    auto near = [&](size_t p, size_t q) { return within<Metric>(J.x(p) - J.x(q), J.y(p) - J.y(q), J.eps, J.eps2); };
    if (d == c) {
        for (size_t p = b + 1; p < e; ++p) {
            if (clique_c) {
                unite(J, static_cast<u32>(b), static_cast<u32>(p));
                continue;
            }
            for (size_t q = b; q < p; ++q)
                if (near(p, q))
                    unite(J, static_cast<u32>(p), static_cast<u32>(q));
        }
        return;
    }
    const size_t db = J.begin(d);
    if (db == J.end(d) || !J.is_core(db))
        return;
    const bool clique_d = (J.key[d] & clique_flag) != 0;
    /* Two clique cells are each one set already: nothing to do once they are joined. */
    if (clique_c && clique_d && find_root(J.parent, static_cast<u32>(b)) == find_root(J.parent, static_cast<u32>(db)))
        return;
    size_t de = db;
    box bd;
    for (const size_t end = J.end(d); de < end && J.is_core(de); ++de)
        bd.add(J.x(de), J.y(de));
    if (apart<Metric>(J, bc, bd))
        return;
    if (clique_c && clique_d) {
        /* One close pair joins them. */
        for (size_t p = b; p < e; ++p) {
            const double px = J.x(p), py = J.y(p);
            if (misses<Metric>(J, px, py, bd))
                continue;
            for (size_t q = db; q < de; ++q)
                if (near(p, q)) {
                    unite(J, static_cast<u32>(p), static_cast<u32>(q));
                    return;
                }
        }
        return;
    }
    if (clique_c || clique_d) {
        /* One side is one set: each point of the other needs one close partner there. */
        const size_t one = clique_c ? b : db, one_end = clique_c ? e : de;
        const size_t other = clique_c ? db : b, other_end = clique_c ? de : e;
        const box &one_box = clique_c ? bc : bd;
        for (size_t q = other; q < other_end; ++q) {
            if (misses<Metric>(J, J.x(q), J.y(q), one_box) ||
                find_root(J.parent, static_cast<u32>(q)) == find_root(J.parent, static_cast<u32>(one)))
                continue;
            for (size_t p = one; p < one_end; ++p)
                if (near(p, q)) {
                    unite(J, static_cast<u32>(p), static_cast<u32>(q));
                    break;
                }
        }
        return;
    }
    for (size_t p = b; p < e; ++p)
        for (size_t q = db; q < de; ++q)
            if (near(p, q))
                unite(J, static_cast<u32>(p), static_cast<u32>(q));
}

/* Stage 4 over the cells [c0, c1), pairs with d in [d_begin, d_end). */
template <int Metric> void unite_range(job &J, size_t c0, size_t c1, size_t d_begin, size_t d_end)
{
    ring R(J, c0, true);
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c);
        size_t e = b;
        box bc;
        for (const size_t end = J.end(c); e < end && J.is_core(e); ++e)
            bc.add(J.x(e), J.y(e));
        if (b == e) {
            R.around<true>(c, [](size_t) {});
            continue;
        }
        R.around<true>(c, [&](size_t d) {
            if (d >= d_begin && d < d_end)
                unite_cells<Metric>(J, c, b, e, bc, d);
        });
    }
}

/* Stage 5 over the cells [c0, c1): parent[p] of a non-core point becomes its cluster key or no_key. */
template <int Metric> void find_borders(job &J, size_t c0, size_t c1)
{
    ring R(J, c0);
    u32 list[25];
    box boxes[25];
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        bool any = false;
        for (size_t j = b; j < e && !any; ++j)
            any = !J.is_core(j);
        if (!any) {
            R.around(c, [](size_t) {});
            continue;
        }
        const int cells = cells_around(R, c, list);
        for (int k = 0; k < cells; ++k) {
            boxes[k] = box{};
            for (size_t q = J.begin(list[k]), qe = J.end(list[k]); q < qe && J.is_core(q); ++q)
                boxes[k].add(J.x(q), J.y(q));
        }
        for (size_t j = b; j < e; ++j) {
            if (J.is_core(j))
                continue;
            const double px = J.x(j), py = J.y(j);
            u32 best = no_key;
            for (int k = 0; k < cells; ++k) {
                if (misses<Metric>(J, px, py, boxes[k]))
                    continue;
                for (size_t q = J.begin(list[k]), qe = J.end(list[k]); q < qe && J.is_core(q); ++q) {
                    const u32 key = J.input(J.parent[q]);
                    if (key < best && within<Metric>(px - J.x(q), py - J.y(q), J.eps, J.eps2))
                        best = key;
                }
            }
            J.parent[j] = best;
        }
    }
}

/* Where the records of G clusters go: the dead coordinate and key arrays when they fit. */
vk_cluster_stats *stats_space(vk_density_state &S, unsigned char *spare, size_t spare_bytes, int32_t G)
{
    const size_t bytes = sizeof(vk_cluster_stats) * static_cast<size_t>(G);
    if (spare != nullptr && bytes <= spare_bytes)
        return reinterpret_cast<vk_cluster_stats *>(spare);
    if (!S.extra.reserve(bytes))
        return nullptr;
    return reinterpret_cast<vk_cluster_stats *>(S.extra.base);
}

/* How the last pass learns which points are core. */
enum class core_from { bit, all, labelled };

/*
 * The last pass, in input order: labels freed of the core bit, the core flags
 * out, and (rec not null) the statistics, summed in input order.
 */
template <core_from From, typename Points>
void finish_points(const Points &P, size_t i0, size_t i1, int32_t *labels, uint8_t *core, vk_cluster_stats *rec,
                   vk::cancel_flag cancel)
{
    vk::each_index(cancel, i0, i1, [&](size_t i) {
        const u32 v = static_cast<u32>(labels[i]);
        const u32 g = v & index_mask;
        bool is_core;
        if constexpr (From == core_from::bit)
            is_core = (v & core_bit) != 0;
        else if constexpr (From == core_from::all)
            is_core = true;
        else
            is_core = g != 0;
        labels[i] = static_cast<int32_t>(g);
        if (core != nullptr)
            core[i] = is_core ? 1 : 0;
        if (rec == nullptr || g == 0)
            return;
        vk_cluster_stats &r = rec[g - 1];
        const double x = P.x(i), y = P.y(i);
        ++r.count;
        if (is_core) {
            if (r.core_count++ == 0)
                r.first = static_cast<int32_t>(i);
        }
        r.x_min = std::min(r.x_min, x);
        r.y_min = std::min(r.y_min, y);
        r.x_max = std::max(r.x_max, x);
        r.y_max = std::max(r.y_max, y);
        r.sum_x += x;
        r.sum_y += y;
    });
}

void stats_init(vk_cluster_stats *rec, int32_t G)
{
    for (int32_t g = 0; g < G; ++g)
        rec[g] = vk_cluster_stats{0, 0, -1, 0, INFINITY, INFINITY, -INFINITY, -INFINITY, 0.0, 0.0};
}

struct call {
    vk_density_state *S;
    size_t n;
    double eps;
    int32_t min_samples;
    int metric;
    int threads;
    bool want_stats;
    int32_t *labels;
    uint8_t *core;
    vk::cancel_flag cancel;
};

/* Every point core (min_samples 1) or none. */
template <typename Points> int32_t trivial(const call &C, const Points &P, bool all_core, bool one_cluster)
{
    (void)P;
    const size_t n = C.n;
    if (!all_core) {
        std::memset(C.labels, 0, n * sizeof(int32_t));
        if (C.core != nullptr)
            std::memset(C.core, 0, n);
        return 0;
    }
    int32_t G = 0;
    for (size_t i = 0; i < n; ++i)
        C.labels[i] = one_cluster ? 1 : ++G;
    if (one_cluster)
        G = 1;
    vk_cluster_stats *rec = nullptr;
    if (C.want_stats) {
        rec = stats_space(*C.S, nullptr, 0, G);
        if (rec == nullptr)
            return VK_ENOMEM;
        stats_init(rec, G);
    }
    finish_points<core_from::all>(P, 0, n, C.labels, C.core, rec, C.cancel);
    C.S->rec = rec;
    C.S->rec_num = rec != nullptr ? G : 0;
    return G;
}

template <int Metric, typename Points> int32_t density_grid(const call &C, const Points &P, double R, double x_min,
                                                            double x_max, double y_min, double y_max)
{
    const size_t n = C.n;
    /* 32 bytes a point: index 4, key 8, coordinates 16 (the sort's second key array first), starts 4 (its second index array). */
    const size_t off_key = (n * 4 + 63) & ~size_t{63};
    const size_t off_xy = off_key + ((n * 8 + 63) & ~size_t{63});
    const size_t off_start = off_xy + ((n * 16 + 63) & ~size_t{63});
    const size_t total = off_start + (n + 1) * 4;
    /* Each thread of a team sorts with radix counters in its share of the labels (4096 at least). */
    int want = C.threads;
    if (static_cast<size_t>(want) > n / per_thread_min)
        want = static_cast<int>(std::max<size_t>(1, n / per_thread_min));
    static_assert(per_thread_min >= 2048);
    if (!C.S->work.reserve(total))
        return VK_ENOMEM;
    unsigned char *base = C.S->work.base;
    job J;
    J.n = n;
    J.cancel = C.cancel;
    J.min_samples = C.min_samples;
    J.eps = C.eps;
    J.eps2 = C.eps * C.eps;
    J.idx = reinterpret_cast<u32 *>(base);
    J.key = reinterpret_cast<u64 *>(base + off_key);
    J.xy = reinterpret_cast<double *>(base + off_xy);
    J.start = reinterpret_cast<u32 *>(base + off_start);
    J.parent = reinterpret_cast<u32 *>(C.labels);
    u64 *key2 = reinterpret_cast<u64 *>(J.xy);
    u32 *idx2 = J.start;

    /* Stage 1. */
    const double side = R * (Metric == VK_EUCLIDEAN ? 0.7 : 0.5 * (1.0 + 0x1p-16));
    const double inv = 1.0 / side;
    const double span_x = x_max - x_min, span_y = y_max - y_min;
    const bool direct = side >= 0x1p-1000 && std::isfinite(side) && std::isfinite(inv) && std::isfinite(span_x) &&
                        std::isfinite(span_y) && span_x * inv < 0x1p30 && span_y * inv < 0x1p30;
    if (direct) {
        J.col_shift = key_shift(static_cast<u64>(span_y * inv));
    } else {
        /* A side in the normal range keeps the margin; else whole R (differences there are exact). */
        const double width = side >= 0x1p-1000 && std::isfinite(side) ? side : R;
        u32 *cols = J.parent;                      /* the labels, free until stage 4 */
        u32 *rows = reinterpret_cast<u32 *>(J.xy); /* free once the sorts are done */
        u32 last_row = 0;
        for (int axis = 0; axis < 2; ++axis) {
            for (size_t i = 0; i < n; ++i) {
                J.key[i] = order_key(axis == 0 ? P.x(i) : P.y(i));
                J.idx[i] = static_cast<u32>(i);
            }
            if (!radix_sort(J.key, J.idx, key2, idx2, n, C.cancel))
                return VK_ECANCELED;
            u32 *out = axis == 0 ? cols : rows;
            u32 id = 0;
            double s = order_value(J.key[0]);
            for (size_t j = 0; j < n; ++j) {
                const double v = order_value(J.key[j]);
                if (v - s > width) {
                    ++id;
                    s = v;
                }
                out[J.idx[j]] = id;
            }
            last_row = id;
        }
        J.col_shift = key_shift(last_row);
        for (size_t i = 0; i < n; ++i) {
            J.key[i] = cell_key(cols[i], rows[i], J.col_shift);
            J.idx[i] = static_cast<u32>(i);
        }
    }
    team_sort sorter{J.key, key2, J.idx, idx2, n, J.parent /* the labels: free while sorting */, C.cancel, {}, {}};
    size_t cells = 0;

    int32_t G = 0;
    bool failed = false;
    vk_cluster_stats *rec = nullptr;
    u64 *mark = J.key; /* cell keys are dead once the borders are found */
    u32 *mark_rank = reinterpret_cast<u32 *>(J.xy);
    const size_t mark_words = (n + 63) / 64;
    /* A stage cut short by a cancel is followed by a barrier that every thread leaves the team at. */
    run_team(want, C.cancel, [&](int t, int T, team_sync &bar) {
        if (direct) {
            const size_t i0 = share(n, t, T), i1 = share(n, t + 1, T);
            vk::each_index(C.cancel, i0, i1, [&](size_t i) {
                const u64 col = static_cast<u64>((P.x(i) - x_min) * inv);
                const u64 row = static_cast<u64>((P.y(i) - y_min) * inv);
                J.key[i] = cell_key(col, row, J.col_shift);
                J.idx[i] = static_cast<u32>(i);
            });
            if (bar.wait())
                return;
        }
        if (!sorter.run(t, T, bar))
            return;
        if (t == 0) {
            /* Stage 2: one key and start per cell, compacted in place. */
            vk::each_index(C.cancel, 0, n, [&](size_t j) {
                if (j == 0 || J.key[j] != J.key[cells - 1]) {
                    J.key[cells] = J.key[j];
                    J.start[cells] = static_cast<u32>(j);
                    ++cells;
                }
            });
            J.start[cells] = static_cast<u32>(n);
            J.cells = cells;
        }
        if (bar.wait())
            return;
        by_strides(J, share(cells, t, T), share(cells, t + 1, T),
                   [&](size_t a, size_t b) { copy_cells<Metric>(J, P, a, b); });
        if (bar.wait())
            return;
        if (t == 0) {
            /* Thread ranges of cells, cut where a column starts. */
            J.cut[0] = 0;
            for (int s = 1; s < T; ++s) {
                size_t c = std::max(J.cut[s - 1], share(cells, s, T));
                while (c > 0 && c < cells && (J.key[c] >> J.col_shift) == (J.key[c - 1] >> J.col_shift))
                    ++c;
                J.cut[s] = c;
            }
            J.cut[T] = cells;
        }
        if (bar.wait())
            return;
        const size_t c0 = J.cut[t], c1 = J.cut[t + 1];
        if (J.min_samples == 1)
            vk::each_index(C.cancel, J.begin(c0), J.begin(c1), [&](size_t j) { J.idx[j] |= core_bit; });
        else
            by_strides(J, c0, c1, [&](size_t a, size_t b) { mark_core<Metric>(J, a, b); });
        if (bar.wait())
            return;
        by_strides(J, c0, c1, [&](size_t a, size_t b) { cores_first(J, a, b); });
        if (bar.wait())
            return;
        by_strides(J, c0, c1, [&](size_t a, size_t b) { unite_range<Metric>(J, a, b, c0, c1); });
        if (bar.wait())
            return;
        if (t == 0)
            for (int s = 1; s < T; ++s) {
                const size_t seam = J.cut[s];
                if (seam == 0 || seam >= cells)
                    continue;
                /* Cells of the two columns before the seam meet cells after it. */
                const u64 col = J.key[seam] >> J.col_shift;
                size_t from = seam;
                while (from > 0 && (J.key[from - 1] >> J.col_shift) + 2 >= col)
                    --from;
                by_strides(J, from, seam, [&](size_t a, size_t b) { unite_range<Metric>(J, a, b, seam, cells); });
            }
        if (bar.wait())
            return;
        /* Flatten: every core point straight to its root. Others read while this runs: relaxed atomics. */
        vk::each_index(C.cancel, J.begin(c0), J.begin(c1), [&](size_t j) {
            u32 r = static_cast<u32>(j);
            for (;;) {
                u32 p = std::atomic_ref<u32>(J.parent[r]).load(std::memory_order_relaxed);
                if (p == r)
                    break;
                r = p;
            }
            std::atomic_ref<u32>(J.parent[j]).store(r, std::memory_order_relaxed);
        });
        if (bar.wait())
            return;
        by_strides(J, c0, c1, [&](size_t a, size_t b) { find_borders<Metric>(J, a, b); });
        if (bar.wait())
            return;
        /* Stage 6: the cluster keys marked in a bitmap over the input, then ranked. */
        const size_t w0 = share(mark_words, t, T), w1 = share(mark_words, t + 1, T);
        std::memset(mark + w0, 0, (w1 - w0) * sizeof(u64));
        if (bar.wait())
            return;
        const size_t j0 = share(n, t, T), j1 = share(n, t + 1, T);
        vk::each_index(C.cancel, j0, j1, [&](size_t j) {
            if (J.is_core(j) && J.parent[j] == j) {
                const u32 k = J.input(j);
                std::atomic_ref<u64>(mark[k / 64]).fetch_or(u64{1} << (k % 64), std::memory_order_relaxed);
            }
        });
        if (bar.wait())
            return;
        if (t == 0) {
            u32 at = 0;
            for (size_t w = 0; w < mark_words; ++w) {
                mark_rank[w] = at;
                at += static_cast<u32>(std::popcount(mark[w]));
            }
            G = static_cast<int32_t>(at);
        }
        if (bar.wait())
            return;
        /* Numbers with the core bit, by sorted position, where the cell starts were. */
        u32 *out = J.start;
        vk::each_index(C.cancel, j0, j1, [&](size_t j) {
            u32 k = J.is_core(j) ? J.input(J.parent[j]) : J.parent[j];
            u32 v = 0;
            if (k != no_key)
                v = mark_rank[k / 64] + static_cast<u32>(std::popcount(mark[k / 64] & ((u64{1} << (k % 64)) - 1))) + 1;
            out[j] = v | (J.idx[j] & core_bit);
        });
        if (bar.wait())
            return;
        vk::each_index(C.cancel, j0, j1, [&](size_t j) { C.labels[J.input(j)] = static_cast<int32_t>(out[j]); });
        if (bar.wait())
            return;
        if (C.want_stats) {
            if (t == 0) {
                if (G > 0) {
                    rec = stats_space(*C.S, base + off_key, off_start - off_key, G);
                    if (rec == nullptr)
                        failed = true;
                    else {
                        stats_init(rec, G);
                        finish_points<core_from::bit>(P, 0, n, C.labels, C.core, rec, C.cancel);
                    }
                } else {
                    finish_points<core_from::bit>(P, 0, n, C.labels, C.core, nullptr, C.cancel);
                }
            }
        } else {
            finish_points<core_from::bit>(P, j0, j1, C.labels, C.core, nullptr, C.cancel);
        }
    });
    if (C.cancel.raised())
        return VK_ECANCELED;
    if (failed)
        return VK_ENOMEM;
    C.S->rec = rec;
    C.S->rec_num = rec != nullptr ? G : 0;
    return G;
}

/* Integer points, chebyshev, min_samples 1 or 2: the grouping of vk_group with threshold floor(eps) + 1. */
int32_t density_by_group(vk_engine *engine, const call &C, const xy_pt *points)
{
    const int32_t n = static_cast<int32_t>(C.n);
    vk_options o{C.threads, 0};
    const int32_t e = static_cast<int32_t>(std::floor(C.eps)) + 1;
    int32_t g = vk::group_claimed(engine, n, points, e, &o, C.labels);
    if (g < 0)
        return g;
    const i32_points P{points};
    vk_density_state &S = *C.S;
    if (C.min_samples == 2) {
        vk_cluster_stats *rec = nullptr;
        if (C.want_stats && g > 0) {
            if ((rec = stats_space(S, nullptr, 0, g)) == nullptr)
                return VK_ENOMEM;
            stats_init(rec, g);
        }
        finish_points<core_from::labelled>(P, 0, C.n, C.labels, C.core, rec, C.cancel);
        S.rec = rec;
        S.rec_num = rec != nullptr ? g : 0;
        return g;
    }
    /* min_samples 1: the lone points become clusters too, numbered in input order. */
    const size_t map_bytes = sizeof(int32_t) * (static_cast<size_t>(g) + 1);
    if (!S.extra.reserve(map_bytes))
        return VK_ENOMEM;
    int32_t *map = reinterpret_cast<int32_t *>(S.extra.base);
    int32_t next = 0, seen = 0;
    vk::each_index(C.cancel, 0, C.n, [&](size_t i) {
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
    vk_cluster_stats *rec = nullptr;
    if (C.want_stats && next > 0) {
        /* The map is dead now; the records may take its place. */
        if ((rec = stats_space(S, nullptr, 0, next)) == nullptr)
            return VK_ENOMEM;
        stats_init(rec, next);
    }
    finish_points<core_from::all>(P, 0, C.n, C.labels, C.core, rec, C.cancel);
    S.rec = rec;
    S.rec_num = rec != nullptr ? next : 0;
    return next;
}

template <typename Points> int32_t density_points(vk_engine *engine, const call &C, const Points &P, const xy_pt *ints)
{
    const size_t n = C.n;
    double x_min = P.x(0), x_max = x_min, y_min = P.y(0), y_max = y_min;
    if (!vk::each_index(C.cancel, 1, n, [&](size_t i) {
            x_min = std::min(x_min, P.x(i));
            x_max = std::max(x_max, P.x(i));
            y_min = std::min(y_min, P.y(i));
            y_max = std::max(y_max, P.y(i));
        }))
        return VK_ECANCELED;
    if (static_cast<size_t>(C.min_samples) > n)
        return trivial(C, P, false, false);
    if (C.min_samples == 1 && n == 1)
        return trivial(C, P, true, true);
    if (ints != nullptr && C.metric == VK_CHEBYSHEV && C.min_samples <= 2 && C.eps < 2147483646.0)
        return density_by_group(engine, C, ints);

    double R = C.eps;
    if (C.metric == VK_EUCLIDEAN) {
        const double eps2 = C.eps * C.eps;
        if (std::isinf(eps2))
            return trivial(C, P, true, true); /* every pair within reach: n >= min_samples here */
        /* fl(d*d) <= eps2 bounds |d|: relatively in the normal range, absolutely below it. */
        R = eps2 >= 0x1p-1000 ? std::sqrt(eps2) * (1.0 + 0x1p-40) : 0x1p-499;
        R = std::max(R, C.eps);
    }
    switch (C.metric) {
    case VK_EUCLIDEAN: return density_grid<VK_EUCLIDEAN>(C, P, R, x_min, x_max, y_min, y_max);
    case VK_CHEBYSHEV: return density_grid<VK_CHEBYSHEV>(C, P, R, x_min, x_max, y_min, y_max);
    default: return density_grid<VK_MANHATTAN>(C, P, R, x_min, x_max, y_min, y_max);
    }
}

/* density_entry once the arguments are checked and the engine is this call's. */
template <typename Points>
int32_t density_claimed(vk_engine *engine, int32_t n, const Points &P, double eps, const vk_density_options *options,
                        int32_t *labels, uint8_t *core, const xy_pt *ints)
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
    if (n == 0)
        return 0;
    int threads = options->threads;
    if (threads == 0)
        threads = vk::cores();
    threads = std::min(threads, max_threads);
    const call C{
        slot, static_cast<size_t>(n), eps, options->min_samples, options->metric, threads, options->stats != 0, labels,
        core, engine->cancel()};
    int32_t g;
    try {
        g = density_points(engine, C, P, ints);
    } catch (...) {
        g = VK_ENOMEM;
    }
    /* Stages cut short by a cancel leave their outputs half made; a block refused for one fails as without memory. */
    if (C.cancel.raised())
        g = VK_ECANCELED;
    if (g < 0) {
        slot->rec = nullptr;
        slot->rec_num = 0;
    }
    return g;
}

template <typename Points>
int32_t density_entry(vk_engine *engine, int32_t n, const Points &P, bool points_null, bool check_finite,
                      double eps, const vk_density_options *options, int32_t *labels, uint8_t *core,
                      const xy_pt *ints)
{
    auto fail = [&](int32_t code) {
        if (n > 0 && labels != nullptr)
            std::memset(labels, 0, sizeof(int32_t) * static_cast<size_t>(n));
        if (n > 0 && core != nullptr)
            std::memset(core, 0, static_cast<size_t>(n));
        return code;
    };
    if (engine == nullptr || options == nullptr || n < 0 || (n > 0 && (points_null || labels == nullptr)) ||
        !std::isfinite(eps) || !(eps > 0) || options->min_samples < 1 || options->threads < 0 ||
        (options->metric != VK_EUCLIDEAN && options->metric != VK_CHEBYSHEV && options->metric != VK_MANHATTAN))
        return fail(VK_EARG);
    if (check_finite)
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
            if (!std::isfinite(P.x(i)) || !std::isfinite(P.y(i)))
                return fail(VK_EARG);
    /* Another thread's call owns the engine: touch nothing of it. */
    if (!engine->claim())
        return fail(VK_EBUSY);
    const int32_t g = density_claimed(engine, n, P, eps, options, labels, core, ints);
    engine->release();
    return g < 0 ? fail(g) : g;
}

} // namespace

int32_t vk_density_i32(vk_engine *engine, int32_t n, const xy_pt *points, double eps,
                       const vk_density_options *options, int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, i32_points{points}, points == nullptr, false, eps, options, labels, core, points);
}

int32_t vk_density_f64(vk_engine *engine, int32_t n, const double *xy, double eps, const vk_density_options *options,
                       int32_t *labels, uint8_t *core)
{
    return density_entry(engine, n, f64_points{xy}, xy == nullptr, true, eps, options, labels, core, nullptr);
}

const vk_cluster_stats *vk_cluster_stats_get(const vk_engine *engine)
{
    if (engine == nullptr)
        return nullptr;
    const vk_density_state *S = engine->density;
    return S != nullptr && S->rec_num > 0 ? S->rec : nullptr;
}
