/*
 * Density stage 3: which points are core. A clique cell with min_samples
 * points is all core; any other point counts its neighbours over the 5x5
 * cells around its own (its own first), stopping at min_samples. A cell
 * whose box is within reach of the point counts whole, one whose box is out
 * of reach not at all.
 *
 * Weighted: the same walk summing weights (doubles) instead of counting
 * points, a covered cell or clique adding its weight sum. The whole-clique
 * shortcut and the early stop hold only while no weight is negative (a sum
 * of non-negative terms never falls, rounding being monotone); with a
 * negative weight every point sums all its neighbours.
 */
#include "engine/density_internal.h"

namespace vk::density {

template <int Metric> void mark_core(job &J, size_t c0, size_t c1)
{
    const u32 ms = static_cast<u32>(J.min_samples);
    ring R(J, c0);
    u32 list[25];
    box boxes[25];
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        const bool clique = J.clique(c);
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
                    have += within<Metric>(J.eps, J.eps2, px - J.x(q), py - J.y(q));
            }
            if (have >= ms)
                J.idx[j] |= core_bit;
        }
    }
}

template <int Metric> void mark_core_weighted(job &J, size_t c0, size_t c1)
{
    const double ms = static_cast<double>(J.min_samples);
    const bool stop = !J.negative;
    const double *w = J.w_sorted;
    const auto weight_of = [&](size_t qb, size_t qe) {
        double s = 0;
        for (size_t q = qb; q < qe; ++q)
            s += w[q];
        return s;
    };
    ring R(J, c0);
    u32 list[25];
    box boxes[25];
    double sums[25];
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        const bool clique = J.clique(c);
        const double own = clique ? weight_of(b, e) : 0;
        if (clique && stop && own >= ms) {
            for (size_t j = b; j < e; ++j)
                J.idx[j] |= core_bit;
            R.around(c, [](size_t) {});
            continue;
        }
        const int cells = cells_around(R, c, list);
        u32 boxed = 0, summed = 0;
        for (size_t j = b; j < e; ++j) {
            const double px = J.x(j), py = J.y(j);
            double have = own;
            for (int k = clique ? 1 : 0; k < cells && !(stop && have >= ms); ++k) {
                const size_t qb = J.begin(list[k]), qe = J.end(list[k]);
                if (k > 0) {
                    if (!(boxed >> k & 1)) {
                        boxes[k] = box_of(J, qb, qe);
                        boxed |= u32{1} << k;
                    }
                    if (misses<Metric>(J, px, py, boxes[k]))
                        continue;
                    if (covers<Metric>(J, px, py, boxes[k])) {
                        if (!(summed >> k & 1)) {
                            sums[k] = weight_of(qb, qe);
                            summed |= u32{1} << k;
                        }
                        have += sums[k];
                        continue;
                    }
                }
                for (size_t q = qb; q < qe && !(stop && have >= ms); ++q)
                    if (within<Metric>(J.eps, J.eps2, px - J.x(q), py - J.y(q)))
                        have += w[q];
            }
            if (have >= ms)
                J.idx[j] |= core_bit;
        }
    }
}

template void mark_core<VK_EUCLIDEAN>(job &, size_t, size_t);
template void mark_core<VK_CHEBYSHEV>(job &, size_t, size_t);
template void mark_core<VK_MANHATTAN>(job &, size_t, size_t);
template void mark_core_weighted<VK_EUCLIDEAN>(job &, size_t, size_t);
template void mark_core_weighted<VK_CHEBYSHEV>(job &, size_t, size_t);
template void mark_core_weighted<VK_MANHATTAN>(job &, size_t, size_t);

} // namespace vk::density
