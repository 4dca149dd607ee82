/*
 * Density stage 3: which points are core. A clique cell with min_samples
 * points is all core; any other point counts its neighbours over the 5x5
 * (5x5x5 in space) cells around its own (its own first), stopping at min_samples. A cell
 * whose box is within reach of the point counts whole, one whose box is out
 * of reach not at all.
 */
#include "engine/density_internal.h"

namespace vk::density {

template <int Metric, int D> void mark_core(job<D> &J, size_t c0, size_t c1)
{
    const u32 ms = static_cast<u32>(J.min_samples);
    ring<D> R(J, c0);
    u32 list[ring<D>::most];
    box<D> boxes[ring<D>::most];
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
        cell_set<ring<D>::most> boxed; /* boxes made so far: most counts stop before the far cells */
        for (size_t j = b; j < e; ++j) {
            double p[D];
            for (int a = 0; a < D; ++a)
                p[a] = J.at(j, a);
            /* Its own cell first: a clique cell's points are all within reach of each other. */
            u32 have = clique ? static_cast<u32>(e - b) : 0;
            for (size_t q = b; q < e && have < ms && !clique; ++q)
                have += near<Metric>(J, p, q, J.ties);
            for (int k = 1; k < cells && have < ms; ++k) {
                const size_t qb = J.begin(list[k]), qe = J.end(list[k]);
                if (!boxed.has(k)) {
                    boxes[k] = box_of(J, qb, qe);
                    boxed.add(k);
                }
                if (misses<Metric>(J, p, boxes[k]))
                    continue;
                if (covers<Metric>(J, p, boxes[k])) {
                    have += static_cast<u32>(qe - qb);
                    continue;
                }
                for (size_t q = qb; q < qe && have < ms; ++q)
                    have += near<Metric>(J, p, q, J.ties);
            }
            if (have >= ms)
                J.idx[j] |= core_bit;
        }
    }
}

#define VK_INSTANCE(M, D) template void mark_core<M, D>(job<D> &, size_t, size_t);
VK_DENSITY_EACH_METRIC(VK_INSTANCE)

} // namespace vk::density
