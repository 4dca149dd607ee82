/*
 * Density stage 3: which points are core. A clique cell with min_samples
 * points is all core; any other point counts its neighbours over the 5x5
 * (5x5x5 in space) cells around its own (its own first), stopping at min_samples. A cell
 * whose box is within reach of the point counts whole, one whose box is out
 * of reach not at all.
 *
 * Weighted: the same walk summing weights (doubles) instead of counting
 * points, a covered cell or clique adding its weight sum. The whole-clique
 * shortcut and the early stop hold only while no weight is negative (a sum
 * of non-negative terms never falls, rounding being monotone); with a
 * negative weight every point sums all its neighbours.
 *
 * A point that is not core has counted every neighbour: unweighted, its
 * parent entry (unused until stage 4) says whether it has none, so that the
 * border stage skips it (no_key, its label) or looks for it (0).
 */
#include "engine/density_internal.h"

#include <type_traits>

namespace vk::density {

/* The weights of the sorted positions [b, e). */
inline double weight_of(const double *w, size_t b, size_t e)
{
    double s = 0;
    for (size_t q = b; q < e; ++q)
        s += w[q];
    return s;
}

template <int Metric, int D, bool Weighted> void mark_core(job<D> &J, size_t c0, size_t c1)
{
    /* Unweighted: a count of points. Weighted: a sum of weights, stopped early only while none is negative. */
    using count = std::conditional_t<Weighted, double, u32>;
    const count ms = static_cast<count>(J.min_samples);
    const bool stop = !Weighted || !J.negative;
    const double *w = J.w_sorted;
    const auto enough = [&](count have) { return stop && have >= ms; };
    const auto all = [&](size_t qb, size_t qe) {
        if constexpr (Weighted)
            return weight_of(w, qb, qe);
        else
            return static_cast<u32>(qe - qb);
    };
    ring<D> R(J, c0);
    u32 list[ring<D>::most];
    box<D> boxes[ring<D>::most];
    count sums[Weighted ? ring<D>::most : 1];
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        const bool clique = J.clique(c);
        const count own = clique ? all(b, e) : 0;
        if (clique && enough(own)) {
            for (size_t j = b; j < e; ++j)
                J.idx[j] |= core_bit;
            continue; /* the ring's cursors catch up at the next cell walked */
        }
        const int cells = cells_around(R, c, list);
        cell_set<ring<D>::most> boxed; /* boxes made so far: most counts stop before the far cells */
        cell_set<ring<D>::most> summed;
        for (size_t j = b; j < e; ++j) {
            double p[D];
            for (int a = 0; a < D; ++a)
                p[a] = J.at(j, a);
            /* Its own cell first: a clique cell's points are all within reach of each other. */
            count have = own;
            const auto add = [&](size_t q) {
                if constexpr (Weighted) {
                    if (near<Metric>(J, p, q, J.ties))
                        have += w[q];
                } else
                    have += near<Metric>(J, p, q, J.ties);
            };
            for (size_t q = b; q < e && !enough(have) && !clique; ++q)
                add(q);
            for (int k = 1; k < cells && !enough(have); ++k) {
                const size_t qb = J.begin(list[k]), qe = J.end(list[k]);
                if (qe - qb == 1) {
                    add(qb); /* a box of one point decides as the point does, surely or not */
                    continue;
                }
                if (!boxed.has(k)) {
                    boxes[k] = box_of(J, qb, qe);
                    boxed.add(k);
                }
                if (misses<Metric>(J, p, boxes[k]))
                    continue;
                if (covers<Metric>(J, p, boxes[k])) {
                    if constexpr (Weighted) {
                        if (!summed.has(k)) {
                            sums[k] = all(qb, qe);
                            summed.add(k);
                        }
                        have += sums[k];
                    } else
                        have += all(qb, qe);
                    continue;
                }
                for (size_t q = qb; q < qe && !enough(have); ++q)
                    add(q);
            }
            if (have >= ms)
                J.idx[j] |= core_bit;
            else if constexpr (Weighted)
                J.parent[j] = 0;
            else
                J.parent[j] = have == 1 ? no_key : 0; /* alone: stage 5 need not look for it */
        }
    }
}

#define VK_INSTANCE(M, D)                                                                                              \
    template void mark_core<M, D, false>(job<D> &, size_t, size_t);                                                    \
    template void mark_core<M, D, true>(job<D> &, size_t, size_t);
VK_DENSITY_EACH_METRIC(VK_INSTANCE)

} // namespace vk::density
