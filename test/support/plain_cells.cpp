/*
 * Sorts points into square cells of side eps by pushing them onto linked lists, and leaves the
 * occupied cells as boxes in a context. The bounds fix the origin and numbering of each axis; row
 * lists then feed column lists, and these are cut into boxes. The lists share the next field of
 * the points, so each stage consumes the links of the one before.
 */
#include "plain_cells.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "slot.h"

namespace {

// Column (or row) numbers of a wide axis: occupied cells in ascending order,
// one empty number between cells that are not next to each other.
std::map<int64_t, int32_t> rank_axis(int32_t n, const xy_pt *pt, int32_t xy_pt::*axis,
                                     int64_t origin, int64_t eps)
{
    std::map<int64_t, int32_t> ranks;
    for (int32_t i = 0; i < n; i++)
        ranks[(pt[i].*axis - origin) / eps] = 0;
    // The origin is the axis minimum, so the first cell is 0 and gets number 0. Cells 0, 1, 5
    // become 0, 1, 3: the unused 2 keeps cells 1 and 5 from looking adjacent.
    int32_t r = -1;
    int64_t prev = -1;
    for (auto &[cell, rank] : ranks) {
        r += cell == prev + 1 ? 1 : 2;
        rank = r;
        prev = cell;
    }
    return ranks;
}

} // namespace

int plain_build_cells(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv)
{
    if (ensure_array("qrv.def", &qrv->pn.def, &qrv->pmax.def, slot(&qrv->def), sizeof(def_t),
                     numDef) < 0)
        return -1;
    def_t *def = qrv->def;
    for (int32_t i = 0; i < numDef; i++) {
        /* group is left alone: the numbering writes it */
        def[i].next = -1;
        def[i].prev = -1;
        def[i].box_no = -1;
        def[i].parent = i;
        def[i].weight = 1;
    }

    // Reads pt[0], so at least one point is required. The bounds are 64-bit because the difference
    // of two 32-bit coordinates can overflow 32 bits.
    int64_t x0 = pt[0].x, x1 = pt[0].x, y0 = pt[0].y, y1 = pt[0].y;
    for (int32_t i = 1; i < numDef; i++) {
        x0 = std::min<int64_t>(x0, pt[i].x);
        x1 = std::max<int64_t>(x1, pt[i].x);
        y0 = std::min<int64_t>(y0, pt[i].y);
        y1 = std::max<int64_t>(y1, pt[i].y);
    }
    // Ranking yields at most 2 * numDef - 1 numbers, so a ranked axis stays within this limit.
    const int64_t limit = 2 * int64_t{numDef} + 1024;
    int64_t x_num = (x1 - x0) / eps + 1, y_num = (y1 - y0) / eps + 1;
    std::map<int64_t, int32_t> xr, yr;
    if (x_num > limit) {
        xr = rank_axis(numDef, pt, &xy_pt::x, x0, eps);
        x_num = xr.rbegin()->second + 1;
    }
    if (y_num > limit) {
        yr = rank_axis(numDef, pt, &xy_pt::y, y0, eps);
        y_num = yr.rbegin()->second + 1;
    }
    auto col = [&](int32_t i) {
        int64_t c = (pt[i].x - x0) / eps;
        return static_cast<int32_t>(xr.empty() ? c : xr.at(c));
    };
    auto row = [&](int32_t i) {
        int64_t c = (pt[i].y - y0) / eps;
        return static_cast<int32_t>(yr.empty() ? c : yr.at(c));
    };
    qrv->x_num = static_cast<int32_t>(x_num);
    if (ensure_array("qrv.BT_x", &qrv->pn.BT_x, &qrv->pmax.BT_x, slot(&qrv->BT_x), sizeof(bt_t),
                     static_cast<int32_t>(x_num)) < 0 ||
        ensure_array("qrv.BT_y", &qrv->pn.BT_y, &qrv->pmax.BT_y, slot(&qrv->BT_y), sizeof(bt_t),
                     static_cast<int32_t>(y_num)) < 0)
        return -1;
    bt_t *BT_x = qrv->BT_x, *BT_y = qrv->BT_y;
    for (int64_t k = 0; k < x_num; k++)
        BT_x[k] = bt_t{-1, -1};
    for (int64_t k = 0; k < y_num; k++)
        BT_y[k] = bt_t{-1, -1};

    for (int32_t i = 0; i < numDef; i++) {
        def[i].next = BT_y[row(i)].def_top;
        BT_y[row(i)].def_top = i;
    }
    // Taking rows upwards and pushing at the head leaves each column with its highest row first
    // and, within a row, indices ascending. Points 0 and 1 of one cell stand as 1, 0 in the row
    // list and as 0, 1 here.
    for (int64_t r = 0; r < y_num; r++) {
        for (int32_t di = BT_y[r].def_top; di != -1;) {
            int32_t following = def[di].next;
            def[di].next = BT_x[col(di)].def_top;
            BT_x[col(di)].def_top = di;
            di = following;
        }
    }

    qrv->pn.box = 0;
    qrv->max_box_def = 0;
    for (int32_t xi = 0; xi < x_num; xi++) {
        int32_t prev_row = -1, last = -1, run = 0, b = -1;
        for (int32_t di = BT_x[xi].def_top; di != -1;) {
            int32_t following = def[di].next;
            int32_t x = pt[di].x, y = pt[di].y, yi = row(di);
            if (yi != prev_row) {
                prev_row = yi;
                // Ends the finished box's list, whose last point still links to the next row's
                // first.
                if (last >= 0)
                    def[last].next = -1;
                qrv->max_box_def = std::max(qrv->max_box_def, run);
                run = 0;
                b = grow_array("qrv.box", &qrv->pn.box, &qrv->pmax.box, slot(&qrv->box),
                               sizeof(box_t), 100, 100);
                if (b < 0)
                    return -1;
                box_t &nb = qrv->box[b];
                // The first point alone sets the bounds. Rows arrive in descending order, so
                // pushing at the head leaves the column's boxes in ascending row order.
                nb = box_t{di, -1, BT_x[xi].box_top, BT_y[yi].box_top, x, y, x, y, xi, yi, 0};
                BT_y[yi].box_top = b;
                BT_x[xi].box_top = b;
            }
            box_t &cb = qrv->box[b];
            cb.x_min = std::min(cb.x_min, x);
            cb.x_max = std::max(cb.x_max, x);
            cb.y_min = std::min(cb.y_min, y);
            cb.y_max = std::max(cb.y_max, y);
            def[di].box_no = b;
            run++;
            last = di;
            di = following;
        }
        if (last >= 0)
            def[last].next = -1;
        qrv->max_box_def = std::max(qrv->max_box_def, run);
    }
    return 0;
}
