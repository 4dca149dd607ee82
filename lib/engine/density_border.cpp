/*
 * Density stage 5: a point that is not core joins the cluster of lowest key
 * (its root's input index) among its core neighbours over the 5x5 cells (5x5x5 in space),
 * or none. Its parent entry, unused by the union-find, takes that key or
 * no_key. One that stage 3 found alone has no_key there already.
 */
#include "engine/density_internal.h"

namespace vk::density {

template <int Metric, int D> void find_borders(job<D> &J, size_t c0, size_t c1)
{
    ring<D> R(J, c0);
    u32 list[ring<D>::most];
    /* The cells that may hold a core neighbour, by their lowest key: a point stops at the first that cannot beat its best. */
    struct near_cell {
        u32 low; /* the lowest key of its core points */
        u32 b, e; /* its core points */
        box<D> bx;
    } cand[ring<D>::most];
    int64_t ties = 0;
    for (size_t c = c0; c < c1; ++c) {
        const size_t b = J.begin(c), e = J.end(c);
        box<D> loose; /* of the cell's points that are not core nor alone */
        for (size_t j = b; j < e; ++j)
            if (!J.is_core(j) && J.parent[j] != no_key)
                loose.add(J, j);
        if (loose.lo[0] > loose.hi[0])
            continue; /* the ring's cursors catch up at the next cell walked */
        const int cells = cells_around(R, c, list);
        int n = 0;
        for (int k = 0; k < cells; ++k) {
            const size_t qb = J.begin(list[k]);
            if (!J.is_core(qb))
                continue; /* cores come first in a cell: none here */
            near_cell x;
            size_t qe;
            x.bx = core_box(J, qb, J.end(list[k]), qe);
            if (apart<Metric>(J, loose, x.bx))
                continue;
            x.b = static_cast<u32>(qb);
            x.e = static_cast<u32>(qe);
            x.low = no_key;
            for (size_t q = x.b; q < qe; ++q)
                x.low = std::min(x.low, J.input(J.parent[q]));
            int i = n++;
            for (; i > 0 && cand[i - 1].low > x.low; --i)
                cand[i] = cand[i - 1];
            cand[i] = x;
        }
        for (size_t j = b; j < e; ++j) {
            if (J.is_core(j) || J.parent[j] == no_key)
                continue;
            double p[D];
            for (int a = 0; a < D; ++a)
                p[a] = J.at(j, a);
            u32 best = no_key;
            for (int k = 0; k < n && cand[k].low < best; ++k) {
                if (misses<Metric>(J, p, cand[k].bx))
                    continue;
                for (size_t q = cand[k].b, qe = cand[k].e; q < qe; ++q) {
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
