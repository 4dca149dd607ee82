// Cells and boxes as the cell building leaves them, against a model computed
// from the points.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "failed_checks.h"
#include "sample.h"
#include "stage.h"
#include "test_rng.h"
#include "varkel.h"
#include "work_arrays.h"

namespace {

// Narrows the count to int32_t, so the comparisons with the library's int32_t counters do not mix
// signed and unsigned types.
int32_t size_of(const std::vector<xy_pt> &pts)
{
    return static_cast<int32_t>(pts.size());
}

// Compares the cells, boxes and lists with a model computed from the points,
// for a grid of one column and one row per eps (spans of a few cells per point).
void expect_cells_match_model(const Stage &st)
{
    // The grid's origin is the smallest x and the smallest y of the points, so a cell index is (x
    // - x0) / eps with nothing negative to round. The bounds are int64_t because the distance
    // between two int32 coordinates can exceed INT32_MAX. pts must not be empty: its first point
    // seeds the bounds.
    const qrv_t *q = st.q();
    const auto &pts = st.pts;
    const int32_t n = size_of(pts), eps = st.eps;
    int64_t x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
    for (const xy_pt &p : pts) {
        x0 = std::min<int64_t>(x0, p.x), x1 = std::max<int64_t>(x1, p.x);
        y0 = std::min<int64_t>(y0, p.y), y1 = std::max<int64_t>(y1, p.y);
    }
    // The last point's index plus one: a span of 41 with eps 4 gives 41 / 4 + 1 = 11 columns.
    const int32_t x_num = static_cast<int32_t>((x1 - x0) / eps + 1);
    const int32_t y_num = static_cast<int32_t>((y1 - y0) / eps + 1);
    // Fatal checks, because the walks further down index BT_x and BT_y up to these counts. A
    // failure leaves this helper but not the test that called it.
    ASSERT_EQ(q->x_num, x_num);
    ASSERT_EQ(q->pn.BT_x, x_num);
    ASSERT_EQ(q->pn.BT_y, y_num);
    ASSERT_EQ(q->pn.def, n);

    // Cells ordered as the boxes are created: columns ascending, rows descending.
    auto order = [](std::pair<int32_t, int32_t> a, std::pair<int32_t, int32_t> b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>, decltype(order)> cells(order);
    // Points join their cell in index order and coincident ones stay separate entries, so each
    // member list is ascending; the comparison with st.members(b) relies on that order.
    for (int32_t i = 0; i < n; i++)
        cells[{static_cast<int32_t>((pts[i].x - x0) / eps),
               static_cast<int32_t>((pts[i].y - y0) / eps)}]
            .push_back(i);
    // Fatal as well: the loop below reads one box for each cell of the model.
    ASSERT_EQ(q->pn.box, static_cast<int32_t>(cells.size()));

    // Uses the default pair order, rows ascending within a column, unlike cells. The expected
    // column and row lists are both derived from it.
    std::map<std::pair<int32_t, int32_t>, int32_t> box_of;
    std::vector<std::vector<int32_t>> column(x_num), row(y_num);
    int32_t b = 0;
    size_t fullest = 0;
    // The map's iteration order is the expected numbering, so b counts up in step with the boxes.
    for (const auto &[cell, members] : cells) {
        SCOPED_TRACE(testing::Message() << "box " << b);
        const box_t &bx = q->box[b];
        EXPECT_EQ(bx.xi, cell.first);
        EXPECT_EQ(bx.yi, cell.second);
        EXPECT_EQ(bx.sorted, 0);
        EXPECT_EQ(st.members(b), members);
        // A cell enters the map only together with a point, so these starting values are always
        // replaced.
        int32_t xmin = INT32_MAX, xmax = INT32_MIN, ymin = INT32_MAX, ymax = INT32_MIN;
        for (int32_t d : members) {
            xmin = std::min(xmin, pts[d].x), xmax = std::max(xmax, pts[d].x);
            ymin = std::min(ymin, pts[d].y), ymax = std::max(ymax, pts[d].y);
            // The state before any points are joined: each one is its own parent with weight 1 and
            // has no predecessor.
            EXPECT_EQ(q->def[d].box_no, b);
            EXPECT_EQ(q->def[d].parent, d);
            EXPECT_EQ(q->def[d].weight, 1);
            EXPECT_EQ(q->def[d].prev, -1);
        }
        // The bounds hug the members, not the cell's edges: with eps 2 and the origin at 0, a cell
        // holding only (3, 3) has bounds 3 to 3, not 2 to 3. The extra parentheses keep the macro
        // from splitting its arguments at the commas inside the braces.
        EXPECT_EQ((std::array{bx.x_min, bx.y_min, bx.x_max, bx.y_max}),
                  (std::array{xmin, ymin, xmax, ymax}));
        fullest = std::max(fullest, members.size());
        box_of[cell] = b++;
    }
    EXPECT_EQ(q->max_box_def, static_cast<int32_t>(fullest));

    for (const auto &[cell, box] : box_of) // ascending column, then ascending row
        column[cell.first].push_back(box);
    // Walking backwards yields descending columns, the order in which a row's boxes are expected
    // to be linked.
    for (auto it = box_of.rbegin(); it != box_of.rend(); ++it)
        row[it->first.second].push_back(it->second);
    for (int32_t xi = 0; xi < x_num; xi++) {
        std::vector<int32_t> got;
        // The size limit ends the walk if the links form a cycle; the list is then one entry
        // longer than the number of cells and the comparison fails.
        for (int32_t k = q->BT_x[xi].box_top; k != -1 && got.size() <= cells.size();
             k = q->box[k].col_next)
            got.push_back(k);
        EXPECT_EQ(got, column[xi]) << "column " << xi;
        if (column[xi].empty()) {
            EXPECT_EQ(q->BT_x[xi].def_top, -1) << "column " << xi;
        }
    }
    for (int32_t yi = 0; yi < y_num; yi++) {
        std::vector<int32_t> got;
        for (int32_t k = q->BT_y[yi].box_top; k != -1 && got.size() <= cells.size();
             k = q->box[k].row_next)
            got.push_back(k);
        EXPECT_EQ(got, row[yi]) << "row " << yi;
        if (row[yi].empty()) {
            EXPECT_EQ(q->BT_y[yi].def_top, -1) << "row " << yi;
        }
    }
}

std::vector<xy_pt> random_points(uint64_t seed, int32_t n, int32_t side, int32_t x0, int32_t y0)
{
    Rng rng(seed);
    std::vector<xy_pt> pts(n);
    for (xy_pt &p : pts)
        p = {x0 + rng.below(side), y0 + rng.below(side)};
    return pts;
}

TEST(Cells, LayoutMatchesModel)
{
    struct Case {
        const char *name;
        std::vector<xy_pt> pts;
        // The last four are worked out by hand; x_num of -1 marks a case that is compared with the
        // model alone.
        int32_t eps, x_num, y_num, boxes, max_box_def;
    };
    // In "cell boundaries, eps 2" both spans are 4, giving 4 / 2 + 1 = 3 columns and rows. The
    // first two points share cell (0, 0) and the other four have a cell each, hence 5 boxes and at
    // most 2 points in one.
    const std::vector<Case> cases = {
        {"sample", kSample, 2, 6, 5, 12, 2},
        {"one point", {{-7, 9}}, 3, 1, 1, 1, 1},
        {"one cell with coincident points", {{5, 5}, {7, 6}, {5, 5}, {6, 7}, {7, 7}}, 3, 1, 1, 1, 5},
        {"cell boundaries, eps 2", {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 2}, {0, 4}}, 2, 3, 3, 5, 2},
        {"empty rows and columns", {{0, 0}, {40, 0}, {0, 40}, {40, 40}, {41, 41}}, 4, 11, 11, 4, 2},
        {"eps 1", {{3, 3}, {3, 3}, {4, 3}, {3, 5}}, 1, 2, 3, 3, 2},
        {"negative", random_points(1, 300, 50, -1000000, -60), 5, -1, -1, -1, -1},
        {"dense", random_points(2, 2000, 40, 0, 0), 3, -1, -1, -1, -1},
        {"sparse", random_points(3, 100, 1000, -500, -500), 7, -1, -1, -1, -1},
        {"near the int32 limits", random_points(4, 500, 3000, INT32_MAX - 2999, INT32_MIN), 64,
         -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailedChecks failed;
        Stage st(c.pts, c.eps);
        // Numbers that do not come from the model, so a mistake shared by the model and the
        // library would still show here.
        if (c.x_num >= 0) {
            EXPECT_EQ(st.q()->x_num, c.x_num);
            EXPECT_EQ(st.q()->pn.BT_y, c.y_num);
            EXPECT_EQ(st.q()->pn.box, c.boxes);
            EXPECT_EQ(st.q()->max_box_def, c.max_box_def);
        }
        expect_cells_match_model(st);
        EXPECT_EQ(failed(), 0);
    }
}

TEST(Cells, SampleLayout)
{
    Stage st(kSample, 2);
    const qrv_t *q = st.q();
    const box_t &full = q->box[st.box_at(3, 0)];
    EXPECT_EQ(st.members(st.box_at(3, 0)), (std::vector<int32_t>{6, 8}));
    EXPECT_EQ((std::array{full.x_min, full.x_max, full.y_min, full.y_max}),
              (std::array{6, 7, 0, 1}));

    std::vector<int32_t> rows_of_column3, columns_of_row1;
    for (int32_t b = q->BT_x[3].box_top; b != -1; b = q->box[b].col_next)
        rows_of_column3.push_back(q->box[b].yi);
    for (int32_t b = q->BT_y[1].box_top; b != -1; b = q->box[b].row_next)
        columns_of_row1.push_back(q->box[b].xi);
    // No box lies in row 3, so the column's link goes straight from row 2 to row 4.
    EXPECT_EQ(rows_of_column3, (std::vector<int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(columns_of_row1, (std::vector<int32_t>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(q->BT_y[3].box_top, -1);
    EXPECT_EQ(q->BT_y[3].def_top, -1);

    // Column 0 comes first; within column 1 the higher row is numbered before the lower.
    const std::pair<int32_t, int32_t> first_cells[] = {{0, 1}, {1, 1}, {1, 0}};
    for (int32_t b = 0; b < 3; b++)
        EXPECT_EQ(std::make_pair(q->box[b].xi, q->box[b].yi), first_cells[b]) << "box " << b;
}

TEST(Cells, PointOnCellBoundary)
{
    struct Case {
        int32_t eps, offset, index;
    };
    // The expected index is offset / eps rounded down: with eps 7, offsets 7 and 13 both give 1,
    // and 14 opens cell 2.
    const Case cases[] = {{2, 1, 0}, {2, 2, 1}, {2, 3, 1}, {2, 4, 2}, {7, 6, 0}, {7, 7, 1},
                          {7, 13, 1}, {7, 14, 2}, {1, 1, 1}, {4095, 4094, 0}, {4095, 4095, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "eps " << c.eps << ", offset " << c.offset);
        // Point 0 anchors the grid at (-10, 20).
        Stage st({{-10, 20}, {-10 + c.offset, 20}, {-10, 20 + c.offset}}, c.eps);
        const qrv_t *q = st.q();
        // Point 1 is moved along x alone and point 2 along y alone, so the other index must stay
        // 0; swapped axes would fail.
        EXPECT_EQ(q->box[q->def[1].box_no].xi, c.index);
        EXPECT_EQ(q->box[q->def[1].box_no].yi, 0);
        EXPECT_EQ(q->box[q->def[2].box_no].xi, 0);
        EXPECT_EQ(q->box[q->def[2].box_no].yi, c.index);
    }
}

TEST(Cells, ShiftingAllPointsChangesOnlyTheCoordinates)
{
    const std::vector<xy_pt> base = random_points(5, 400, 90, 0, 0);
    // The base coordinates run from 0 to 89, so the extreme shifts reach INT32_MIN and INT32_MAX
    // without overflowing.
    const std::pair<int32_t, int32_t> shifts[] = {
        {-45, -45}, {-1000000, 7}, {INT32_MIN, INT32_MIN}, {INT32_MAX - 89, -50}};
    Stage ref(base, 4);
    for (auto [dx, dy] : shifts) {
        SCOPED_TRACE(testing::Message() << "shift " << dx << ", " << dy);
        std::vector<xy_pt> moved = base;
        // The grid's origin moves along with the points, which leaves every x - x0 and y - y0, and
        // so every cell, as it was.
        for (xy_pt &p : moved)
            p = {p.x + dx, p.y + dy};
        Stage st(moved, 4);
        const qrv_t *a = ref.q(), *b = st.q();
        // Fatal, since the loops below index both contexts with the counts of the unshifted one.
        ASSERT_EQ(sizes(b->pn), sizes(a->pn));
        EXPECT_EQ(b->x_num, a->x_num);
        EXPECT_EQ(b->max_box_def, a->max_box_def);
        for (int32_t k = 0; k < a->pn.box; k++) {
            // Links and cell indices must be identical as they stand; the bounds are compared
            // after taking the shift off again.
            const box_t &u = a->box[k], &v = b->box[k];
            EXPECT_EQ((std::array{v.top_def, v.col_next, v.row_next, v.xi, v.yi, v.x_min - dx,
                                  v.x_max - dx, v.y_min - dy, v.y_max - dy}),
                      (std::array{u.top_def, u.col_next, u.row_next, u.xi, u.yi, u.x_min, u.x_max,
                                  u.y_min, u.y_max}))
                << "box " << k;
        }
        for (int32_t i = 0; i < a->pn.def; i++)
            EXPECT_EQ(std::make_pair(b->def[i].next, b->def[i].box_no),
                      std::make_pair(a->def[i].next, a->def[i].box_no))
                << "point " << i;
        for (int32_t k = 0; k < a->x_num; k++)
            EXPECT_EQ(b->BT_x[k].box_top, a->BT_x[k].box_top) << "column " << k;
        for (int32_t k = 0; k < a->pn.BT_y; k++)
            EXPECT_EQ(b->BT_y[k].box_top, a->BT_y[k].box_top) << "row " << k;
    }
}

} // namespace
