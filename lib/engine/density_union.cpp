/*
 * Density stage 4: clusters as connected sets of core points. Core points
 * move to the front of their cell; the core pairs of a cell and of its
 * forward neighbours are united in a union-find over sorted positions,
 * linked by lowest input index, so that a root's index is its cluster's
 * numbering key. Two clique cells need one close pair, and none once
 * joined; cells whose core boxes are out of reach are skipped.
 *
 * Threads take ranges of cells cut at column borders and unite the pairs
 * within their own range; the pairs across the seams are united after.
 */
#include "engine/density_internal.h"
#include "engine/union_find.h"

#include <utility>

namespace vk::density {
namespace {

/* Roots hold the lowest input index of their set: the cluster's numbering key. */
inline void unite(job_base &J, size_t p, size_t q)
{
    unite_by(J.parent, static_cast<u32>(p), static_cast<u32>(q),
             [&J](u32 a, u32 b) { return J.input(a) < J.input(b); });
}
inline bool joined(job_base &J, size_t p, size_t q)
{
    return find_root(J.parent, static_cast<u32>(p)) == find_root(J.parent, static_cast<u32>(q));
}

/* The core pairs inside cell c (core points [b, e)). */
template <int Metric, int D> void unite_inside(job<D> &J, size_t c, size_t b, size_t e, int64_t &ties)
{
    const bool clique = J.clique(c);
    for (size_t p = b + 1; p < e; ++p) {
        if (clique) {
            unite(J, b, p);
            continue;
        }
        for (size_t q = b; q < p; ++q)
            if (near<Metric>(J, p, q, ties))
                unite(J, p, q);
    }
}

/* Clique side [one, one_end) with box one_box, one set already: each point of the other side needs one close partner there. */
template <int Metric, int D>
void unite_with_clique(job<D> &J, size_t one, size_t one_end, const box<D> &one_box, size_t other, size_t other_end,
                       int64_t &ties)
{
    for (size_t q = other; q < other_end; ++q) {
        if (misses<Metric>(J, J.xy + D * q, one_box) || joined(J, q, one))
            continue;
        for (size_t p = one; p < one_end; ++p)
            if (near<Metric>(J, p, q, ties)) {
                unite(J, p, q);
                break;
            }
    }
}

/* The core pairs of cell c (core points [b, e), their box bc) with a later cell d. */
template <int Metric, int D> void unite_cells(job<D> &J, size_t c, size_t b, size_t e, const box<D> &bc, size_t d, int64_t &ties)
{
    const size_t db = J.begin(d);
    if (db == J.end(d) || !J.is_core(db))
        return;
    /*
     * One point each, as most cells in space hold: the pair decided as the
     * boxes and the loop below would decide it, without them.
     */
    if (e == b + 1 && J.end(d) == db + 1) {
        if (!joined(J, b, db) && near<Metric>(J, b, db, ties))
            unite(J, b, db);
        return;
    }
    const bool clique_c = J.clique(c), clique_d = J.clique(d);
    /* Two clique cells are each one set already: nothing to do once they are joined. */
    if (clique_c && clique_d && joined(J, b, db))
        return;
    size_t de = db;
    box<D> bd;
    for (const size_t end = J.end(d); de < end && J.is_core(de); ++de)
        bd.add(J, de);
    if (apart<Metric>(J, bc, bd))
        return;
    if (clique_c && clique_d) {
        /* One close pair joins them. */
        for (size_t p = b; p < e; ++p) {
            if (misses<Metric>(J, J.xy + D * p, bd))
                continue;
            for (size_t q = db; q < de; ++q)
                if (near<Metric>(J, p, q, ties)) {
                    unite(J, p, q);
                    return;
                }
        }
    } else if (clique_c || clique_d) {
        unite_with_clique<Metric>(J, clique_c ? b : db, clique_c ? e : de, clique_c ? bc : bd, clique_c ? db : b,
                                  clique_c ? de : e, ties);
    } else {
        for (size_t p = b; p < e; ++p)
            for (size_t q = db; q < de; ++q)
                if (near<Metric>(J, p, q, ties))
                    unite(J, p, q);
    }
}

} // namespace

/* The union-find's sets are made here too: one per core point of the range; the others keep their entries. */
template <int D> void cores_first(job<D> &J, size_t c0, size_t c1)
{
    for (size_t c = c0; c < c1; ++c) {
        size_t to = J.begin(c);
        for (size_t j = to, e = J.end(c); j < e; ++j) {
            if (!J.is_core(j))
                continue;
            if (j != to) {
                std::swap(J.idx[j], J.idx[to]);
                std::swap(J.parent[j], J.parent[to]); /* what stage 3 left for the point that is not */
                for (int a = 0; a < D; ++a)
                    std::swap(J.xy[D * j + a], J.xy[D * to + a]);
            }
            ++to;
        }
    }
    for (size_t j = J.begin(c0); j < J.begin(c1); ++j)
        if (J.is_core(j))
            J.parent[j] = static_cast<u32>(j);
}

template <int Metric, int D> void unite_range(job<D> &J, size_t c0, size_t c1, size_t d_begin, size_t d_end)
{
    ring<D> R(J, c0, true);
    int64_t ties = 0;
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c);
        size_t e = b;
        box<D> bc;
        for (const size_t end = J.end(c); e < end && J.is_core(e); ++e)
            bc.add(J, e);
        if (b == e)
            continue; /* the ring's cursors catch up at the next cell walked */
        R.template around<true>(c, [&](size_t d) {
            if (d < d_begin || d >= d_end)
                return;
            if (d == c)
                unite_inside<Metric>(J, c, b, e, ties);
            else
                unite_cells<Metric>(J, c, b, e, bc, d, ties);
        });
    }
    J.add_ties(ties);
}

template <int Metric, int D> void unite_seams(job<D> &J, int T)
{
    for (int s = 1; s < T; ++s) {
        const size_t seam = J.cut[s];
        if (seam == 0 || seam >= J.cells)
            continue;
        /* Cells of the two columns before the seam meet cells after it. */
        const u64 col = J.key[seam] >> J.col_shift;
        size_t from = seam;
        while (from > 0 && (J.key[from - 1] >> J.col_shift) + 2 >= col)
            --from;
        by_strides(J, from, seam, [&](size_t a, size_t b) { unite_range<Metric>(J, a, b, seam, J.cells); });
    }
}

/* Others read the parents while this runs. */
void flatten(job_base &J, size_t j0, size_t j1)
{
    each_index(J.cancel, j0, j1, [&](size_t j) {
        if (J.is_core(j))
            flatten_shared(J.parent, j);
    });
}

template void cores_first(job<2> &, size_t, size_t);
template void cores_first(job<3> &, size_t, size_t);
#define VK_INSTANCE(M, D)                                                                                              \
    template void unite_range<M, D>(job<D> &, size_t, size_t, size_t, size_t);                                       \
    template void unite_seams<M, D>(job<D> &, int);
VK_DENSITY_EACH_METRIC(VK_INSTANCE)

} // namespace vk::density
