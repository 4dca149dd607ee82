/*
 * The sort path in three dimensions (vk_group3). A grid of side eps is laid
 * from the smallest x, y and z; every point gets its cell key (column, row,
 * layer; space<3>) and the keys are sorted with their input indices by the
 * engine's radix sort. A cell holds only neighbours, so union-find runs over
 * cells, as in the plane:
 *
 *   keys          each point's cell key (two 64-bit halves when it is wider)
 *   sort          keys and indices, stable: a cell's first index is its lowest
 *   column cuts   position ranges for the threads, cut where a column begins
 *   unite         the cells of my range with their forward neighbours
 *   seams         the last column of each range with the next range
 *   rank, labels  the group bitmap ranked; each point's number written
 *
 * Two neighbouring cells meet when some pair is within eps: small cells are
 * tested pair by pair; for larger ones the bounding boxes settle most cases
 * (too far apart, or close enough that every pair is) and every pair of
 * face neighbours, the rest by a sweep (edge neighbours) or a sweep over a
 * tree (corner neighbours), so no input makes the test quadratic. Rows and
 * layers are stored + 1 with room for one more, and columns have room for
 * one more, so a forward step never carries between fields.
 */
#include "engine/claim.h"
#include "engine/radix_sort.h"
#include "engine/relation.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "engine/union_find.h"

#include <algorithm>
#include <cstring>

namespace vk {
namespace {

using u128 = unsigned __int128;
using S = space<3>;

struct layout3 {
    const xyz_pt *pts;
    int32_t n;
    int32_t eps;
    int32_t *groups;
    i64 min[3];
    u64 span[3];
};

/* The key of a cell: column above row above layer; K is u64 when the fields fit, else u128. */
template <typename K> struct keys3 {
    const u64 *lo;
    const u64 *hi; /* u128 keys: the high halves */
    K key(size_t k) const
    {
        if constexpr (sizeof(K) > sizeof(u64))
            return static_cast<K>(hi[k]) << 64 | lo[k];
        else
            return lo[k];
    }
};

struct group3_job {
    layout3 L;
    int row_shift, col_shift; /* layer field below row_shift, row field below col_shift */
    bool wide;
    bool cells_meet_; /* eps >= 2 */
    cancel_flag cancel;

    u64 *k0, *k1, *lo; /* keys and the sort's other half; u128 keys: the low halves after the sort */
    u32 *i0, *i1;
    node *forest;
    u32 *hist;
    u64 *mark;
    u32 *mark_rank;
    team_sort<11> sorter;

    size_t cut[max_threads + 1];
    u32 mark_sum[max_threads];
    int32_t num_groups = 0;

    u128 cell_key(const xyz_pt &p) const
    {
        const u32 eps = static_cast<u32>(L.eps);
        const u32 c[3] = {static_cast<u32>(i64{p.x} - L.min[0]) / eps, static_cast<u32>(i64{p.y} - L.min[1]) / eps,
                          static_cast<u32>(i64{p.z} - L.min[2]) / eps};
        return static_cast<u128>(c[0]) << col_shift | static_cast<u128>(u64{c[1]} + 1) << row_shift | (u64{c[2]} + 1);
    }

    void plan()
    {
        const u64 eps = static_cast<u64>(L.eps);
        const int bx = bits_of(L.span[0] / eps + 1), by = bits_of(L.span[1] / eps + 2),
                  bz = bits_of(L.span[2] / eps + 2);
        row_shift = bz;
        col_shift = by + bz;
        wide = bx + by + bz > 64;
        cells_meet_ = eps >= 2;
    }

    static void carve(carver &cv, size_t n, bool wide, int threads)
    {
        cv.take<u64>(n + 1);
        cv.take<u64>(n + 1);
        if (wide)
            cv.take<node>(n);
        cv.take<u32>(n);
        cv.take<u32>(n);
        cv.take<u32>(static_cast<size_t>(threads) << 11);
        cv.take<u64>((n + 63) / 64);
        cv.take<u32>((n + 63) / 64 + 1);
    }
    size_t bytes_needed(int threads) const
    {
        carver cv;
        carve(cv, static_cast<size_t>(L.n), wide, threads);
        return cv.used;
    }
    void place(unsigned char *base, int threads)
    {
        carver cv;
        const size_t n = static_cast<size_t>(L.n);
        k0 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
        k1 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
        /* u128 keys keep both halves after the sort: the forest needs its own array. */
        forest = wide ? reinterpret_cast<node *>(base + cv.take<node>(n)) : reinterpret_cast<node *>(k1);
        lo = wide ? k1 : k0;
        i0 = reinterpret_cast<u32 *>(base + cv.take<u32>(n));
        i1 = reinterpret_cast<u32 *>(base + cv.take<u32>(n));
        hist = reinterpret_cast<u32 *>(base + cv.take<u32>(static_cast<size_t>(threads) << 11));
        mark = reinterpret_cast<u64 *>(base + cv.take<u64>((n + 63) / 64));
        mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>((n + 63) / 64 + 1));
        /* An empty thread range reads the key at n: defined, above every key. */
        k0[n] = k1[n] = ~u64{0};
        sorter.a = {k0, i0};
        sorter.spare = {k1, i1};
        sorter.n = n;
        sorter.hist = hist;
        sorter.cancel = cancel;
    }

    /*
     * half 0: the low 64 bits of each key, in input order; half 1: the high
     * bits, in the order of i0. A cancel cuts it short: the barrier after it
     * sends every thread home.
     */
    void fill_keys(int half, int t, int T)
    {
        const size_t n = static_cast<size_t>(L.n);
        const size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        const xyz_pt *pts = L.pts;
        if (half == 0)
            each_index(cancel, b, e, [&](size_t i) {
                k0[i] = static_cast<u64>(cell_key(pts[i]));
                i0[i] = static_cast<u32>(i);
            });
        else
            each_index(cancel, b, e, [&](size_t k) { k0[k] = static_cast<u64>(cell_key(pts[i0[k]]) >> 64); });
    }

    /* Links roots a and b: the one with the higher first index goes under the other. */
    template <bool Shared> void join_roots(u32 a, u32 b)
    {
        u32 ia = i0[a], ib = i0[b];
        if (ib < ia) {
            std::swap(a, b);
            std::swap(ia, ib);
        }
        forest[b].parent = a;
        if (forest[b].flag)
            clear_mark<Shared>(mark, ib);
        if (!forest[a].flag) {
            forest[a].flag = 1;
            set_mark<Shared>(mark, ia);
        }
    }

    struct box {
        i64 lo[3], hi[3];
    };
    box box_of(size_t b, size_t e) const
    {
        box r{{INT64_MAX, INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN, INT64_MIN}};
        for (size_t k = b; k < e; ++k) {
            const xyz_pt &p = L.pts[i0[k]];
            const i64 c[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                r.lo[a] = std::min(r.lo[a], c[a]);
                r.hi[a] = std::max(r.hi[a], c[a]);
            }
        }
        return r;
    }

    static i64 coord(const xyz_pt &p, int a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

    /*
     * Is some p of P "above" some q of Q on the three axes, g(p, i) > h(q, i)
     * for i = 0, 1, 2? A sweep over P by axis 0 inserts the q below it into a
     * prefix-minimum tree over Q's ranks on axis 1, holding axis 2. P and Q
     * are permuted in place; tmp holds 2 |Q|.
     */
    template <typename G, typename H>
    bool some_above(size_t p0, size_t p1, size_t q0, size_t q1, G g, H h, u32 *tmp) const
    {
        const size_t nq = q1 - q0;
        std::sort(i0 + p0, i0 + p1, [&](u32 x, u32 y) { return g(x, 0) < g(y, 0); });
        std::sort(i0 + q0, i0 + q1, [&](u32 x, u32 y) { return h(x, 1) < h(y, 1); });
        u32 *order = tmp, *tree = tmp + nq;
        for (size_t k = 0; k < nq; ++k) {
            order[k] = static_cast<u32>(k);
            tree[k] = UINT32_MAX;
        }
        std::sort(order, order + nq, [&](u32 x, u32 y) { return h(i0[q0 + x], 0) < h(i0[q0 + y], 0); });
        auto lower = [&](u32 x, u32 y) { return y == UINT32_MAX || (x != UINT32_MAX && h(i0[q0 + x], 2) < h(i0[q0 + y], 2)); };
        size_t in = 0;
        for (size_t k = p0; k < p1; ++k) {
            const u32 p = i0[k];
            for (; in < nq && h(i0[q0 + order[in]], 0) < g(p, 0); ++in)
                for (size_t r = order[in] + 1; r <= nq; r += r & (0 - r))
                    if (lower(order[in], tree[r - 1]))
                        tree[r - 1] = order[in];
            /* The q below p on axis 1 are a prefix of Q. */
            const i64 gp1 = g(p, 1);
            size_t lo = 0, hi = nq;
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (h(i0[q0 + mid], 1) < gp1)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            u32 best = UINT32_MAX;
            for (size_t r = lo; r > 0; r -= r & (0 - r))
                if (lower(tree[r - 1], best))
                    best = tree[r - 1];
            if (best != UINT32_MAX && h(i0[q0 + best], 2) < g(p, 2))
                return true;
        }
        return false;
    }

    /*
     * Do cells [a0, a1) and [b0, b1) hold a pair of neighbours? Along an axis
     * where the cells differ by s = +-1 a pair is close when s * a > s * b - eps;
     * where they share the cell index, always. Few pairs: each tested. Else
     * one such axis: the boxes decide. Two: a sweep. Three: some_above. Both cells are left in their
     * order, lowest index first. tmp holds at least the two cells' points.
     */
    bool cells_meet(size_t a0, size_t a1, size_t b0, size_t b1, u32 *tmp)
    {
        const i64 eps = L.eps;
        const size_t na = a1 - a0, nb = b1 - b0;
        if (na * nb <= 64) {
            for (size_t k = a0; k < a1; ++k)
                for (size_t j = b0; j < b1; ++j)
                    if (S::neighbours(L.pts[i0[k]], L.pts[i0[j]], eps))
                        return true;
            return false;
        }
        const box A = box_of(a0, a1), B = box_of(b0, b1);
        bool all = true;
        for (int a = 0; a < 3; ++a) {
            if (B.lo[a] - A.hi[a] >= eps || A.lo[a] - B.hi[a] >= eps)
                return false;
            all = all && A.hi[a] - B.lo[a] < eps && B.hi[a] - A.lo[a] < eps;
        }
        if (all)
            return true;
        int act[3], m = 0;
        i64 s[3];
        const xyz_pt &pa = L.pts[i0[a0]], &pb = L.pts[i0[b0]];
        for (int a = 0; a < 3; ++a) {
            const i64 ca = (coord(pa, a) - L.min[a]) / eps, cb = (coord(pb, a) - L.min[a]) / eps;
            if (ca != cb) {
                s[m] = cb > ca ? 1 : -1;
                act[m++] = a;
            }
        }
        if (m <= 1)
            return true; /* the boxes are within eps on the one axis */
        auto ga = [&](u32 i, int k) { return s[k] * coord(L.pts[i], act[k]); };
        auto hb = [&](u32 i, int k) { return s[k] * coord(L.pts[i], act[k]) - eps; };
        bool met;
        if (m == 2) {
            /* A and B by axis 0, highest first: the largest axis 1 of the a above each b so far. */
            std::sort(i0 + a0, i0 + a1, [&](u32 x, u32 y) { return ga(x, 0) > ga(y, 0); });
            std::sort(i0 + b0, i0 + b1, [&](u32 x, u32 y) { return hb(x, 0) > hb(y, 0); });
            i64 best = INT64_MIN;
            size_t ia = a0;
            met = false;
            for (size_t k = b0; k < b1 && !met; ++k) {
                const u32 q = i0[k];
                for (; ia < a1 && ga(i0[ia], 0) > hb(q, 0); ++ia)
                    best = std::max(best, ga(i0[ia], 1));
                met = best > hb(q, 1);
            }
        } else if (nb <= na)
            met = some_above(a0, a1, b0, b1, ga, hb, tmp);
        else /* the smaller cell in the tree: g > h read from the other side, negated */
            met = some_above(b0, b1, a0, a1, [&](u32 i, int k) { return -hb(i, k); },
                             [&](u32 i, int k) { return -ga(i, k); }, tmp);
        std::sort(i0 + a0, i0 + a1);
        std::sort(i0 + b0, i0 + b1);
        return met;
    }

    template <bool Shared> void join_cells(size_t a0, size_t a1, size_t b0, size_t b1, u32 *tmp)
    {
        if (a1 == a0 + 1 && b1 == b0 + 1 && !S::neighbours(L.pts[i0[a0]], L.pts[i0[b0]], L.eps))
            return;
        const u32 ra = find_root(forest, static_cast<u32>(a0)), rb = find_root(forest, static_cast<u32>(b0));
        if (ra == rb)
            return;
        if ((a1 == a0 + 1 && b1 == b0 + 1) || cells_meet(a0, a1, b0, b1, tmp))
            join_roots<Shared>(ra, rb);
    }

    /*
     * Unites the cells that start in [a_begin, a_end) (column borders) with
     * their forward neighbours before b_limit; same_column: also the layer
     * above and the next row (the seams leave those to the ranges). tmp:
     * room for the points from a_begin to b_limit.
     */
    template <typename K, bool Shared>
    void walk(size_t a_begin, size_t a_end, size_t b_limit, bool same_column, u32 *tmp)
    {
        const keys3<K> ks{lo, k0};
        const K unit[3] = {K{1} << col_shift, K{1} << row_shift, 1};
        /* A forward cell's key less A's: the fields never carry, so steps add (modulo 2^bits, as -1 wraps). */
        auto delta = [&](const int(&f)[3]) {
            K d = 0;
            for (int a = 0; a < 3; ++a)
                d += static_cast<K>(static_cast<i64>(f[a])) * unit[a];
            return d;
        };
        /* space<3>::forward: the layer above, then four trios of layers -1..1 that share column and row. */
        static_assert(S::forward_cells == 13 && S::forward[0][2] == 1 && S::forward[1][2] == -1);
        const K layer = delta(S::forward[0]);
        const K step[4] = {delta(S::forward[1]), delta(S::forward[4]), delta(S::forward[7]), delta(S::forward[10])};
        size_t at[4] = {a_begin, a_begin, a_begin, a_begin};
        /* eps 1: only equal points meet, and they share a cell. */
        const int first = !cells_meet_ ? 4 : same_column ? 0 : 1;
        size_t look = a_begin;
        for (size_t k = a_begin; k < a_end;) {
            if (k >= look) {
                if (cancel.raised())
                    return;
                look = k + cancel_stride;
            }
            const K ka = ks.key(k);
            size_t e = k + 1;
            while (e < a_end && ks.key(e) == ka)
                ++e;
            if (same_column) {
                if (e - k >= 2) {
                    const u32 r = find_root(forest, static_cast<u32>(k));
                    if (!forest[r].flag) {
                        forest[r].flag = 1;
                        set_mark<Shared>(mark, i0[r]);
                    }
                }
                if (cells_meet_ && e < a_end && ks.key(e) == ka + layer) {
                    size_t e2 = e + 1;
                    while (e2 < a_end && ks.key(e2) == ka + layer)
                        ++e2;
                    join_cells<Shared>(k, e, e, e2, tmp);
                }
            }
            for (int g = first; g < 4; ++g) {
                const K low = ka + step[g], high = low + 2;
                size_t &j = at[g];
                while (j < b_limit && ks.key(j) < low)
                    ++j;
                for (size_t r = j; r < b_limit;) {
                    const K kr = ks.key(r);
                    if (kr > high)
                        break;
                    size_t re = r + 1;
                    while (re < b_limit && ks.key(re) == kr)
                        ++re;
                    join_cells<Shared>(k, e, r, re, tmp);
                    r = re;
                }
            }
            k = e;
        }
    }

    template <typename K> void run_cells(int t, int T, team_barrier &bar)
    {
        const size_t n = static_cast<size_t>(L.n);
        const keys3<K> ks{lo, k0};
        /* Column cuts; each thread clears its share of the forest and the bitmap. */
        if (t == 0) {
            cut[0] = 0;
            for (int s = 1; s < T; ++s) {
                size_t c = std::max(chunk_begin(n, s, T), cut[s - 1]);
                while (c > 0 && c < n && (ks.key(c) >> col_shift) == (ks.key(c - 1) >> col_shift))
                    ++c;
                cut[s] = c;
            }
            cut[T] = n;
        }
        if (bar.wait())
            return;
        const size_t p0 = cut[t], p1 = cut[t + 1];
        each_index(cancel, p0, p1, [&](size_t k) { forest[k] = node{static_cast<u32>(k), 0}; });
        const size_t mark_words = (n + 63) / 64;
        const size_t mb = chunk_begin(mark_words, t, T), me = chunk_begin(mark_words, t + 1, T);
        std::memset(mark + mb, 0, sizeof(u64) * (me - mb));
        if (bar.wait())
            return;
        if (T == 1)
            walk<K, false>(p0, p1, p1, true, i1 + p0);
        else
            walk<K, true>(p0, p1, p1, true, i1 + p0);
        if (bar.wait())
            return;
        if (t == 0 && cells_meet_)
            for (int s = 0; s + 1 < T; ++s) {
                const size_t e = cut[s + 1];
                if (e == cut[s] || e >= n)
                    continue;
                size_t b = e - 1;
                const K column = ks.key(b) >> col_shift;
                while (b > cut[s] && (ks.key(b - 1) >> col_shift) == column)
                    --b;
                walk<K, false>(b, e, n, false, i1);
            }
        if (bar.wait())
            return;
        const u32 groups_seen = rank_marks(mark, mark_rank, mark_sum, mark_words, t, T, bar);
        if (t == T - 1) {
            mark_rank[mark_words] = groups_seen;
            num_groups = static_cast<int32_t>(groups_seen);
        }
        const size_t gb = chunk_begin(n, t, T), ge = chunk_begin(n, t + 1, T);
        each_index(cancel, gb, ge, [&](size_t i) { L.groups[i] = 0; });
        if (bar.wait())
            return;
        /* Nothing links now: with one thread the finds may compress. */
        int32_t g = 0;
        K prev = ks.key(p0) ^ 1;
        each_index(cancel, p0, p1, [&](size_t k) {
            const K key = ks.key(k);
            if (key != prev) {
                const u32 r = T == 1 ? find_root(forest, static_cast<u32>(k)) : root_of(forest, static_cast<u32>(k));
                g = forest[r].flag ? static_cast<int32_t>(mark_number(mark, mark_rank, i0[r])) : 0;
                prev = key;
            }
            if (g != 0)
                L.groups[i0[k]] = g;
        });
    }

    void run(int t, int T, team_barrier &bar)
    {
        /* A pass cut short by a cancel: every thread leaves at the barrier after it. */
        fill_keys(0, t, T);
        if (bar.wait())
            return;
        if (!sorter.run(t, T, bar))
            return;
        if (wide) {
            /* Stable on the low halves, then on the high: sorted by the whole key. */
            fill_keys(1, t, T);
            if (bar.wait())
                return;
            if (!sorter.run(t, T, bar))
                return;
            const size_t n = static_cast<size_t>(L.n);
            const size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
            each_index(cancel, b, e, [&](size_t k) { lo[k] = static_cast<u64>(cell_key(L.pts[i0[k]])); });
            if (bar.wait())
                return;
            run_cells<u128>(t, T, bar);
        } else
            run_cells<u64>(t, T, bar);
    }
};

/* Smallest and largest coordinate on each axis, a look for a cancel each stride. */
bool bounds3(const xyz_pt *pts, size_t n, cancel_flag cancel, i64 *min, u64 *span)
{
    int32_t lo[3] = {pts[0].x, pts[0].y, pts[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    if (!each_index(cancel, 1, n, [&](size_t i) {
            const xyz_pt &p = pts[i];
            lo[0] = std::min(lo[0], p.x);
            hi[0] = std::max(hi[0], p.x);
            lo[1] = std::min(lo[1], p.y);
            hi[1] = std::max(hi[1], p.y);
            lo[2] = std::min(lo[2], p.z);
            hi[2] = std::max(hi[2], p.z);
        }))
        return false;
    for (int a = 0; a < 3; ++a) {
        min[a] = lo[a];
        span[a] = static_cast<u64>(i64{hi[a]} - lo[a]);
    }
    return true;
}

/* Statistics from the labels of G groups, in input order, in the larger of the dead blocks. */
bool fill_stats3(vk_engine *engine, const layout3 &L, int32_t G)
{
    const size_t bytes = sizeof(vk_group3_stats) * static_cast<size_t>(G);
    block &home = engine->aux.bytes > engine->work.bytes ? engine->aux : engine->work;
    if (!home.reserve(bytes))
        return false;
    vk_group3_stats *rec = reinterpret_cast<vk_group3_stats *>(home.base);
    stats_op<vk_group3_stats> acc(rec);
    for (int32_t g = 1; g <= G; ++g)
        acc.init(g);
    const int32_t *groups = L.groups;
    if (!each_index(engine->cancel(), 0, static_cast<size_t>(L.n), [&](size_t i) {
            if (groups[i] != 0)
                acc(groups[i], static_cast<int32_t>(i), L.pts[i]);
        }))
        return false;
    acc.finish();
    engine->stats3_rec = rec;
    engine->stats_num = -G;
    return true;
}

} // namespace

int32_t group3_claimed(vk_engine *engine, int32_t n, const xyz_pt *points, int32_t eps, const vk_options *options,
                       int32_t *groups)
{
    engine->stats_num = 0;
    if (n == 0)
        return 0;
    if (n == 1) {
        groups[0] = 0;
        return 0;
    }
    const auto [threads, want_stats] = options_of(options);
    group3_job J;
    J.L = layout3{points, n, eps, groups, {}, {}};
    J.cancel = engine->cancel();
    if (!bounds3(points, static_cast<size_t>(n), J.cancel, J.L.min, J.L.span))
        return VK_ECANCELED;
    int32_t G;
    if (S::one_cell(J.L.span[0], J.L.span[1], J.L.span[2], eps)) {
        std::fill(groups, groups + n, 1);
        G = 1;
    } else {
        J.plan();
        const int want = team_for(path_id::group, static_cast<u64>(n), threads);
        if (!engine->work.reserve(J.bytes_needed(want)))
            return VK_ENOMEM;
        J.place(engine->work.base, want);
        run_team(want, engine->bar, [&](int t, int T) { J.run(t, T, engine->bar); });
        G = J.num_groups;
    }
    if (engine->cancelled())
        return VK_ECANCELED;
    if (G > 0 && want_stats && !fill_stats3(engine, J.L, G))
        return VK_ENOMEM;
    return G;
}

} // namespace vk
