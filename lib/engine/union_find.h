/*
 * The engine's one union-find, over a flat array of links (runs, cells or
 * points, as the path has them), and the bitmap that turns its roots into
 * group numbers.
 *
 *   find_root     the root, halving the path on the way (one writer)
 *   root_of       the root, nothing written (readers beside other readers)
 *   root_shared   the root by relaxed atomic loads (other threads linking)
 *   unite_lower   two sets joined under the lower number
 *   unite_by      two sets joined under the root that comes first by a key
 *   flatten_*     every link straight to its root
 *   set_mark ...  a bit at the lowest index of each group; a bit's rank
 *                 among the set bits is its group's number
 *
 * Links always go to a root that the path numbers lower (a run above, a
 * cell with a lower first index), so that a set's root is the item the
 * numbering starts from and no rank or size is kept.
 */
#ifndef VARKEL_ENGINE_UNION_FIND_H
#define VARKEL_ENGINE_UNION_FIND_H

#include "engine/internal.h"

#include <atomic>
#include <bit>

namespace vk {

/* A node whose link has a word beside it (the sort path: a flag, later the group number). */
struct node {
    u32 parent;
    u32 flag; /* on a root: 1 when its set has two or more points; later its group number */
};

inline u32 &link_of(u32 *f, u32 x) { return f[x]; }
inline u32 &link_of(node *f, u32 x) { return f[x].parent; }
inline u32 link_of(const u32 *f, u32 x) { return f[x]; }
inline u32 link_of(const node *f, u32 x) { return f[x].parent; }

/* The root of x; each node on the way skips to its grandparent. */
template <typename Node> inline u32 find_root(Node *f, u32 x)
{
    while (link_of(f, x) != x) {
        link_of(f, x) = link_of(f, link_of(f, x));
        x = link_of(f, x);
    }
    return x;
}

/* The root of x, nothing written: for readers while nobody links. */
template <typename Node> inline u32 root_of(const Node *f, u32 x)
{
    u32 p;
    while ((p = link_of(f, x)) != x)
        x = p;
    return x;
}

/* The root of x while other threads may be linking (relaxed: a link only ever moves to a lower root). */
inline u32 root_shared(u32 *parent, u32 x)
{
    u32 p;
    while ((p = std::atomic_ref<u32>(parent[x]).load(std::memory_order_relaxed)) != x)
        x = p;
    return x;
}

/* Joins the sets of a and b under the lower root. @return that root. */
inline u32 unite_lower(u32 *parent, u32 a, u32 b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
    return a < b ? a : b;
}

/* Joins the sets of a and b under the root that comes first (before(ra, rb) true: ra). */
template <typename Before> inline void unite_by(u32 *parent, u32 a, u32 b, Before before)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b)
        return;
    if (before(a, b))
        parent[b] = a;
    else
        parent[a] = b;
}

/* Node r straight to its root, while other threads flatten theirs: lower nodes may still be moving. */
inline void flatten_shared(u32 *parent, size_t r)
{
    std::atomic_ref<u32>(parent[r]).store(root_shared(parent, static_cast<u32>(parent[r])), std::memory_order_relaxed);
}

/*
 * Node r straight to its root when every lower node already points at its
 * root (one thread, in increasing order, links going down): one step.
 */
inline void flatten_in_order(u32 *parent, size_t r) { parent[r] = parent[parent[r]]; }

/*
 * The group bitmap: a bit at the lowest index of each group. Shared: other
 * threads set bits in the same words.
 */
template <bool Shared> inline void set_mark(u64 *mark, u32 i)
{
    if constexpr (Shared)
        std::atomic_ref<u64>(mark[i / 64]).fetch_or(u64{1} << (i % 64), std::memory_order_relaxed);
    else
        mark[i / 64] |= u64{1} << (i % 64);
}
template <bool Shared> inline void clear_mark(u64 *mark, u32 i)
{
    if constexpr (Shared)
        std::atomic_ref<u64>(mark[i / 64]).fetch_and(~(u64{1} << (i % 64)), std::memory_order_relaxed);
    else
        mark[i / 64] &= ~(u64{1} << (i % 64));
}

/* The group number of the set bit i: its rank among the set bits, from 1. */
inline u32 mark_number(const u64 *mark, const u32 *mark_rank, u32 i)
{
    return mark_rank[i / 64] + static_cast<u32>(std::popcount(mark[i / 64] & ((u64{1} << (i % 64)) - 1))) + 1;
}

/* The set bits up to and including bit i: bit i's number when set, whatever it is. */
inline u32 marks_through(const u64 *mark, const u32 *mark_rank, u32 i)
{
    return mark_rank[i / 64] + static_cast<u32>(std::popcount(mark[i / 64] & ((u64{2} << (i % 64)) - 1)));
}

/*
 * Thread t's share of ranking the set bits of mark: mark_rank[w] = set bits
 * in the words before w. mark_sum holds one partial count per thread.
 * @return the set bits up to the end of t's share: on the last thread, all.
 */
inline u32 rank_marks(const u64 *mark, u32 *mark_rank, u32 *mark_sum, size_t mark_words, int t, int T,
                      team_barrier &bar)
{
    size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
    u32 sum = 0;
    for (size_t w = b; w < e; ++w)
        sum += static_cast<u32>(std::popcount(mark[w]));
    mark_sum[t] = sum;
    bar.wait();
    u32 at = 0;
    for (int s = 0; s < t; ++s)
        at += mark_sum[s];
    for (size_t w = b; w < e; ++w) {
        mark_rank[w] = at;
        at += static_cast<u32>(std::popcount(mark[w]));
    }
    return at;
}

/*
 * Runs labelled a band at a time (the mask and volume paths): once
 * numbered, a run's parent holds its object's number with this bit set;
 * runs and numbers stay below 2^31, so a link never has it.
 */
constexpr u32 numbered = u32{1} << 31;

/* The roots among runs [b, e), stopping early on a cancel (the count is then moot). */
inline u32 count_roots(cancel_flag cancel, const u32 *parent, size_t b, size_t e)
{
    u32 roots = 0;
    each_index(cancel, b, e, [&](size_t r) { roots += parent[r] == r; });
    return roots;
}

/*
 * Runs from..to - 1 of the band starting at run band_first, in order: a
 * root takes the next number, a run whose parent lies in the band (lower,
 * so done) takes what its parent holds, and a run whose parent lies in a
 * lower band keeps the link, followed by number_of.
 */
VK_INLINE void number_runs(u32 *parent, u32 from, u32 to, u32 band_first, u32 &at)
{
    for (u32 r = from; r < to; ++r) {
        const u32 p = parent[r];
        parent[r] = p == r ? numbered | ++at : p >= band_first ? parent[p] : p;
    }
}

/* The object number of run r once every band is numbered. */
VK_INLINE u32 number_of(const u32 *parent, u32 r)
{
    u32 v = parent[r];
    while (!(v & numbered))
        v = parent[v];
    return v & ~numbered;
}

/*
 * After the joins of a band of rows q0..q1 - 1 (of rows in all) on thread t
 * of T: the seams between bands (seams(), thread 0), then every run
 * numbered, roots in run order, and each row painted (paint(q)) once its
 * runs hold numbers. One thread numbers and paints row by row while the
 * runs are in cache. stop(q) is the path's cancel look before row q.
 */
template <typename Seams, typename Stop, typename Paint>
VK_INLINE void number_bands(u32 *parent, const u32 *row_at, u32 *band_roots, cancel_flag cancel, team_barrier &bar,
                            int t, int T, u64 q0, u64 q1, u64 rows, Seams &&seams, Stop &&stop, Paint &&paint)
{
    if (T == 1) {
        u32 at = 0;
        for (u64 q = 0; q < rows && !stop(q); ++q) {
            number_runs(parent, row_at[q], row_at[q + 1], 0, at);
            paint(q);
        }
        band_roots[0] = at;
        return;
    }
    if (bar.wait())
        return;
    if (t == 0)
        seams();
    if (bar.wait())
        return;
    band_roots[t] = count_roots(cancel, parent, row_at[q0], row_at[q1]);
    if (bar.wait())
        return;
    u32 at = 0;
    for (int s = 0; s < t; ++s)
        at += band_roots[s];
    const u32 r0 = row_at[q0], r1 = row_at[q1];
    for (u32 r = r0; r < r1 && !cancel.raised(); r = static_cast<u32>(stride_end(r, r1)))
        number_runs(parent, r, static_cast<u32>(stride_end(r, r1)), r0, at);
    if (bar.wait())
        return;
    for (u64 q = q0; q < q1 && !stop(q); ++q)
        paint(q);
}

} // namespace vk

#endif
