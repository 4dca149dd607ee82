/*
 * Builds the cells of a point set in its own context, readies the work arrays, and offers lookups
 * that read the finished lists. Cells come first because cmp_lst1 and cmp_lst2 are sized by
 * max_box_def, which cell building sets.
 */
#include "stage.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "slot.h"

Stage::Stage(std::vector<xy_pt> p, int32_t eps) : pts(std::move(p)), eps(eps)
{
    qrv_t *q = ctx.get();
    q->pn = qrv_sizes_t{};
    if (build_cells(static_cast<int32_t>(pts.size()), pts.data(), eps, q) != 0)
        throw std::runtime_error("build_cells failed");
    bool ok = ensure_array("qrv.sort_work", &q->pn.sort_work, &q->pmax.sort_work,
                           slot(&q->sort_work), sizeof(int32_t), eps) == 0 &&
              ensure_array("qrv.sort_chk", &q->pn.sort_chk, &q->pmax.sort_chk,
                           slot(&q->sort_chk), sizeof(int32_t), eps) == 0 &&
              ensure_array("qrv.cmp_lst1", &q->pn.cmp_lst1, &q->pmax.cmp_lst1,
                           slot(&q->cmp_lst1), sizeof(int32_t), q->max_box_def) == 0 &&
              ensure_array("qrv.cmp_lst2", &q->pn.cmp_lst2, &q->pmax.cmp_lst2,
                           slot(&q->cmp_lst2), sizeof(int32_t), q->max_box_def) == 0;
    if (!ok)
        throw std::runtime_error("work arrays not sized");
    q->sort_gen = 0;
    std::fill_n(q->sort_work, eps, -1);
    std::fill_n(q->sort_chk, eps, 0);
}

// xi must be an existing column, as it indexes BT_x unchecked; yi is only compared, so an unknown
// row gives -1.
int32_t Stage::box_at(int32_t xi, int32_t yi) const
{
    for (int32_t b = q()->BT_x[xi].box_top; b != -1; b = q()->box[b].col_next)
        if (q()->box[b].yi == yi)
            return b;
    return -1;
}

std::vector<int32_t> Stage::walk(int32_t from, bool backwards) const
{
    std::vector<int32_t> out;
    // The walk stops one entry past the number of points: with 3 points, a list that loops returns
    // 4 entries instead of running forever.
    for (int32_t d = from; d != -1 && out.size() <= pts.size();
         d = backwards ? q()->def[d].prev : q()->def[d].next)
        out.push_back(d);
    return out;
}
