/*
 * Density stage 5: a point that is not core joins the cluster of lowest key
 * (its root's input index) among its core neighbours over the 5x5 cells (5x5x5 in space),
 * or none. Its parent entry, unused by the union-find, takes that key or
 * no_key.
 */
#include "engine/density_internal.h"

namespace vk::density {

template <int Metric, int D> void find_borders(job<D> &J, size_t c0, size_t c1)
{
    ring<D> R(J, c0);
    u32 list[ring<D>::most];
    box<D> boxes[ring<D>::most];
    int64_t ties = 0;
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
            size_t qe;
            boxes[k] = core_box(J, J.begin(list[k]), J.end(list[k]), qe);
        }
        for (size_t j = b; j < e; ++j) {
            if (J.is_core(j))
                continue;
            double p[D];
            for (int a = 0; a < D; ++a)
                p[a] = J.at(j, a);
            u32 best = no_key;
            for (int k = 0; k < cells; ++k) {
                if (misses<Metric>(J, p, boxes[k]))
                    continue;
                for (size_t q = J.begin(list[k]), qe = J.end(list[k]); q < qe && J.is_core(q); ++q) {
                    const u32 key = J.input(J.parent[q]);
                    if (key < best && near<Metric>(J, p, q, ties))
                        best = key;
                }
            }
            J.parent[j] = best;
        }
    }
    J.add_ties(ties);
}

#define VK_INSTANCE(M, D) template void find_borders<M, D>(job<D> &, size_t, size_t);
VK_DENSITY_EACH_METRIC(VK_INSTANCE)

} // namespace vk::density
