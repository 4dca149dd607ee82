// The test between boxes of diagonal cells: the sort of a box by y, its
// staircase frontiers, and the merged walk of two facing staircases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "failed_checks.h"
#include "stage.h"
#include "test_rng.h"
#include "varkel.h"
#include "work_arrays.h"

namespace {

// Both distances must stay strictly below eps. With eps 4, offsets of 3 and 3 count as neighbours
// and an offset of 4 on either axis does not; with eps 1 only coincident points pass. The first
// operand is widened to 64 bits so that the subtraction cannot overflow for coordinates far apart.
bool neighbours(xy_pt a, xy_pt b, int32_t eps)
{
    return std::llabs(int64_t{a.x} - b.x) < eps && std::llabs(int64_t{a.y} - b.y) < eps;
}

// Keeps the order of idx, so a list of point indices can be checked as a path of coordinates. The
// indices are not range-checked here.
std::vector<xy_pt> coords(const std::vector<xy_pt> &pts, const std::vector<int32_t> &idx)
{
    std::vector<xy_pt> out;
    for (int32_t i : idx)
        out.push_back(pts[i]);
    return out;
}

// std::pair brings its own equality and gtest printing, so whole lists can go straight into
// EXPECT_EQ.
std::vector<std::pair<int32_t, int32_t>> pairs(const std::vector<xy_pt> &pts)
{
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const xy_pt &p : pts)
        out.emplace_back(p.x, p.y);
    return out;
}

std::string show(const std::vector<xy_pt> &pts)
{
    testing::Message m;
    for (const xy_pt &p : pts)
        m << "(" << p.x << "," << p.y << ")";
    return m.GetString();
}

std::vector<int32_t> frontier(const Stage &st, int32_t b, int type)
{
    // One slot more than max_box_def is allocated, and all of them start at -9. The last slot acts
    // as a guard: if it no longer holds -9 after the call, the library wrote beyond the largest
    // box.
    std::vector<int32_t> out(st.q()->max_box_def + 1, -9);
    int32_t cnt = box_frontier(st.q(), b, out.data(), type, st.pts.data());
    EXPECT_GE(cnt, 0);
    EXPECT_EQ(out[st.q()->max_box_def], -9) << "written past the box's points";
    // A negative count has already failed the check above; clamping it to 0 keeps it from turning
    // into a huge unsigned size.
    out.resize(std::max(cnt, 0));
    return out;
}

// The staircase of a box facing one corner (type 1 lower-left, 2 lower-right,
// 3 upper-left, 4 upper-right) in ascending y: the points that no other point
// of the box beats towards that corner. Of coincident points the walk keeps the
// first it meets: the highest index walking up, the lowest walking down.
std::vector<int32_t> staircase_model(const std::vector<xy_pt> &pts,
                                     const std::vector<int32_t> &members, int type)
{
    // The type splits into two independent directions: types 1 and 3 favour small x, types 1 and 2
    // favour small y.
    const bool left = type == 1 || type == 3, low = type == 1 || type == 2;
    std::map<std::pair<int32_t, int32_t>, int32_t> kept; // by (y, x)
    for (int32_t p : members) {
        bool beaten = false;
        for (int32_t o : members) {
            bool same = pts[o].x == pts[p].x && pts[o].y == pts[p].y;
            bool x_ok = left ? pts[o].x <= pts[p].x : pts[o].x >= pts[p].x;
            bool y_ok = low ? pts[o].y <= pts[p].y : pts[o].y >= pts[p].y;
            // The comparisons include equality, so of two points on one row the one nearer the
            // corner beats the other. Coincident points are exempt, otherwise they would knock
            // each other out. For type 3, (1,3) beats (2,3), while (0,2) stays because nothing
            // lies as far left.
            beaten |= !same && x_ok && y_ok;
        }
        if (beaten)
            continue;
        // The key puts y first, so reading the map out gives ascending y whatever the order of
        // members. Coincident points share a key and end up as one entry.
        auto [it, fresh] = kept.try_emplace({pts[p].y, pts[p].x}, p);
        if (!fresh)
            it->second = low ? std::max(it->second, p) : std::min(it->second, p);
    }
    std::vector<int32_t> out;
    for (const auto &entry : kept)
        out.push_back(entry.second);
    return out;
}

// A sorted box: ascending y, equal y in descending index, prev mirroring next.
void expect_sorted(const Stage &st, int32_t b)
{
    const box_t &bx = st.q()->box[b];
    // The expected order is built from the box's own members, so this proves order and links but
    // not that the right points are in the box.
    std::vector<int32_t> list = st.members(b), want = list;
    std::sort(want.begin(), want.end(), [&](int32_t a, int32_t c) {
        return st.pts[a].y != st.pts[c].y ? st.pts[a].y < st.pts[c].y : a > c;
    });
    EXPECT_EQ(bx.sorted, 1);
    EXPECT_EQ(list, want);
    // This has to end the function on an empty list, because back() below needs an element.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(bx.end_def, list.back());
    // The list is walked again from its last point and then reversed. A wrong prev link would show
    // up here even when the forward order is right.
    std::vector<int32_t> back = st.walk(bx.end_def, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, list);
}

TEST(DiagonalTest, SortAndFrontiersOfOneBox)
{
    // Box (0, 0) holds (1,3), (2,3), (0,2) in this list order; (9,9) is a box alone.
    Stage st({{1, 3}, {2, 3}, {0, 2}, {9, 9}}, 4);
    qrv_t *q = st.q();
    // Cells count from the smallest x and y of the points, here 0 and 2. So (9,9) falls in column
    // 9 / 4 = 2 and row (9 - 2) / 4 = 1.
    const int32_t b = st.box_at(0, 0), lone = st.box_at(2, 1);
    ASSERT_EQ(st.members(b), (std::vector<int32_t>{0, 1, 2}));
    FailedChecks failed;

    // The y values 3, 3, 2 for points 0, 1, 2 put point 2 first; the tie at y 3 goes to the higher
    // index, giving 2, 1, 0. The sort also raises sort_gen by one, which later tests use to tell
    // whether a sort took place.
    EXPECT_EQ(sort_box_y(q, b, st.pts.data()), 0);
    EXPECT_EQ(q->sort_gen, 1);
    EXPECT_EQ(st.members(b), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(q->box[b].top_def, 2);
    EXPECT_EQ(q->box[b].end_def, 0);
    EXPECT_EQ(q->def[2].prev, -1);
    expect_sorted(st, b);
    // A box with a single point still counts as a sort and raises sort_gen.
    EXPECT_EQ(sort_box_y(q, lone, st.pts.data()), 0);
    EXPECT_EQ(q->sort_gen, 2);

    struct Case {
        int type;
        std::vector<int32_t> box, lone;
    };
    // For type 2, (0,2) is the lowest point and (2,3) the rightmost, so both stay, while (1,3)
    // loses to (2,3). For type 4, (2,3) beats both others. A lone point is its own frontier in all
    // four directions.
    const Case cases[] = {{1, {2}, {3}}, {2, {2, 1}, {3}}, {3, {2, 0}, {3}}, {4, {1}, {3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        EXPECT_EQ(frontier(st, b, c.type), c.box);
        EXPECT_EQ(frontier(st, lone, c.type), c.lone);
    }
    EXPECT_EQ(failed(), 0);
}

TEST(DiagonalTest, FacingCorners)
{
    struct Case {
        const char *name;
        std::vector<xy_pt> pts;
        int32_t eps;
        std::pair<int32_t, int32_t> cell1, cell2;
        int32_t result;
        std::vector<xy_pt> lst1 = {}, lst2 = {}; // not compared when empty
    };
    // In the first case the bounding corners (3,4) and (4,3) are one apart, yet the closest real
    // pairs, such as (0,4) and (4,0), differ by 4, so the answer is 0. Adding (2,5) and (5,2),
    // which differ by 3 on both axes, turns it into 1. A test on bounding boxes alone would get
    // the first case wrong.
    const std::vector<Case> cases = {
        {"below right, corners meet, points do not", {{3, 7}, {0, 4}, {4, 0}, {7, 3}}, 4,
         {0, 1}, {1, 0}, 0, {{0, 4}, {3, 7}}, {{4, 0}, {7, 3}}},
        {"below right, staircases meet", {{3, 7}, {0, 4}, {4, 0}, {7, 3}, {2, 5}, {5, 2}}, 4,
         {0, 1}, {1, 0}, 1, {{0, 4}, {2, 5}, {3, 7}}, {{4, 0}, {5, 2}, {7, 3}}},
        {"above right, corners meet, points do not", {{3, 0}, {0, 3}, {4, 7}, {7, 4}}, 4,
         {0, 0}, {1, 1}, 0, {{3, 0}, {0, 3}}, {{7, 4}, {4, 7}}},
        {"above right, staircases meet", {{3, 0}, {0, 3}, {4, 7}, {7, 4}, {2, 2}, {5, 5}}, 4,
         {0, 0}, {1, 1}, 1, {{3, 0}, {2, 2}, {0, 3}}, {{7, 4}, {5, 5}, {4, 7}}},
        // (0,0) anchors the grid; its box takes no part.
        {"below right, |dx| = |dy| = eps-1", {{0, 0}, {3, 4}, {6, 1}}, 4, {0, 1}, {1, 0}, 1},
        {"below right, |dx| = eps", {{0, 0}, {3, 4}, {7, 1}}, 4, {0, 1}, {1, 0}, 0},
        {"below right, |dy| = eps", {{0, 0}, {3, 5}, {6, 1}}, 4, {0, 1}, {1, 0}, 0},
        {"above right, |dx| = |dy| = eps-1", {{0, 0}, {3, 3}, {6, 6}}, 4, {0, 0}, {1, 1}, 1},
        {"above right, |dx| = eps", {{0, 0}, {3, 3}, {7, 6}}, 4, {0, 0}, {1, 1}, 0},
        {"above right, |dy| = eps", {{0, 0}, {3, 3}, {6, 7}}, 4, {0, 0}, {1, 1}, 0},
        {"eps 2, diagonal pixels", {{0, 0}, {1, 1}, {2, 2}}, 2, {0, 0}, {1, 1}, 1},
        {"eps 2, one pixel apart", {{0, 0}, {1, 0}, {2, 3}}, 2, {0, 0}, {1, 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage for each case means that no sorted box or filled list carries over from the
        // case before.
        Stage st(c.pts, c.eps);
        const int32_t b1 = st.box_at(c.cell1.first, c.cell1.second);
        const int32_t b2 = st.box_at(c.cell2.first, c.cell2.second);
        // The indices are used to address boxes, so a negative one must stop the test before the
        // call.
        ASSERT_GE(b1, 0);
        ASSERT_GE(b2, 0);
        FailedChecks failed;
        qrv_t *q = st.q();
        EXPECT_EQ(box_adjacent(q, b1, b2, c.eps, st.pts.data()), c.result);
        if (!c.lst1.empty()) {
            // After the call the two lists hold point indices, with their lengths in pn. They are
            // compared as coordinates, so the table need not spell out indices.
            std::vector<int32_t> l1(q->cmp_lst1, q->cmp_lst1 + q->pn.cmp_lst1);
            std::vector<int32_t> l2(q->cmp_lst2, q->cmp_lst2 + q->pn.cmp_lst2);
            EXPECT_EQ(pairs(coords(st.pts, l1)), pairs(c.lst1));
            EXPECT_EQ(pairs(coords(st.pts, l2)), pairs(c.lst2));
        }
        EXPECT_EQ(failed(), 0);
    }
}

// Checks box_adjacent against a brute-force test of all point pairs, and its lists against
// staircase_model, on seeded and therefore repeatable point sets.
TEST(DiagonalTest, AgreesWithPairwiseTestOnEveryDiagonalPair)
{
    // Points crowd the cell edges, so bounding boxes meet often and points
    // miss or touch by one; coincident points come by themselves.
    for (int32_t eps : {1, 2, 3, 4, 7, 16}) {
        for (uint64_t seed = 1; seed <= 25; seed++) {
            SCOPED_TRACE(testing::Message() << "eps " << eps << ", seed " << seed);
            Rng rng(seed * 1000 + eps);
            const int32_t cells = 3 + rng.below(3);
            // Offsets at both ends of a cell put distances right at the limit. With eps 7, a point
            // at 6 and one at 7 + 5 = 12 differ by 6 and touch, while 6 and 13 differ by 7 and
            // miss.
            const int32_t edge[] = {0, 1, eps - 2, eps - 1};
            // The point (0,0) pins the grid origin, so cell borders fall on multiples of eps.
            std::vector<xy_pt> pts = {{0, 0}};
            for (int32_t k = 1 + rng.below(60); k > 0; k--) {
                auto coord = [&] {
                    int32_t off = rng.below(3) ? edge[rng.below(4)] : rng.below(eps);
                    // For small eps the edge table leaves the cell: eps 1 gives 0, 1, -1, 0.
                    // Clamping brings the offset back into 0 to eps - 1.
                    return rng.below(cells) * eps + std::clamp(off, 0, eps - 1);
                };
                int32_t x = coord();
                pts.push_back({x, coord()});
            }
            Stage st(pts, eps);
            qrv_t *q = st.q();
            FailedChecks failed;
            for (int32_t b1 = 0; b1 < q->pn.box; b1++) {
                for (int32_t b2 = 0; b2 < q->pn.box; b2++) {
                    const box_t &u = q->box[b1], &v = q->box[b2];
                    // The call expects the second box one column to the right and one row up or
                    // down; other pairs are skipped.
                    if (v.xi != u.xi + 1 || (v.yi != u.yi - 1 && v.yi != u.yi + 1))
                        continue;
                    // The members are copied before the call, which may reorder the lists. The
                    // model does not depend on their order, so the copies serve afterwards too.
                    const std::vector<int32_t> m1 = st.members(b1), m2 = st.members(b2);
                    bool meet = false;
                    for (int32_t i : m1)
                        for (int32_t j : m2)
                            meet |= neighbours(pts[i], pts[j], eps);
                    const int32_t gen = q->sort_gen;
                    // u and v refer to the live boxes, so their sorted flags must be read before
                    // the call sets them.
                    const bool both_sorted = u.sorted && v.sorted;
                    ASSERT_EQ(box_adjacent(q, b1, b2, eps, pts.data()), meet ? 1 : 0)
                        << "boxes " << b1 << " " << show(coords(pts, m1)) << " and " << b2
                        << " " << show(coords(pts, m2));
                    // Two boxes that are already sorted must not be sorted again.
                    if (both_sorted) {
                        EXPECT_EQ(q->sort_gen, gen);
                    }
                    // Both boxes must come out sorted even when the answer is 0.
                    expect_sorted(st, b1);
                    expect_sorted(st, b2);
                    // The frontiers are those that face each other: lower-right against upper-left
                    // when the second box is below, upper-right against lower-left when it is
                    // above.
                    const bool below = v.yi < u.yi;
                    EXPECT_EQ(std::vector<int32_t>(q->cmp_lst1, q->cmp_lst1 + q->pn.cmp_lst1),
                              staircase_model(pts, m1, below ? 2 : 4));
                    EXPECT_EQ(std::vector<int32_t>(q->cmp_lst2, q->cmp_lst2 + q->pn.cmp_lst2),
                              staircase_model(pts, m2, below ? 3 : 1));
                }
            }
            for (int32_t b = 0; b < q->pn.box; b++) {
                // Boxes without a diagonal partner were never sorted above, and the frontier walk
                // relies on the sorted order.
                if (!q->box[b].sorted)
                    continue;
                for (int type = 1; type <= 4; type++)
                    EXPECT_EQ(frontier(st, b, type), staircase_model(pts, st.members(b), type))
                        << "box " << b << ", type " << type;
            }
            EXPECT_EQ(failed(), 0);
            // Stops at the first failing seed, so its messages are not buried under those of later
            // ones.
            if (HasFailure())
                return;
        }
    }
}

TEST(DiagonalTest, RepeatedTestOnSortedBoxesChangesNothing)
{
    // The point (1,6) lies off the lower-right staircase, since (2,5) is both further right and
    // lower. The first box thus has a member that its frontier leaves out.
    Stage st({{3, 7}, {0, 4}, {4, 0}, {7, 3}, {2, 5}, {5, 2}, {1, 6}}, 4);
    qrv_t *q = st.q();
    const int32_t b1 = st.box_at(0, 1), b2 = st.box_at(1, 0);
    ASSERT_EQ(box_adjacent(q, b1, b2, 4, st.pts.data()), 1);
    // Taken after the first call, which does the sorting; from here on the counter must stand
    // still.
    const int32_t gen = q->sort_gen;
    const std::vector<int32_t> m1 = st.members(b1), m2 = st.members(b2);
    const box_t before1 = q->box[b1], before2 = q->box[b2];
    EXPECT_EQ(box_adjacent(q, b1, b2, 4, st.pts.data()), 1);
    EXPECT_EQ(q->sort_gen, gen);
    EXPECT_EQ(st.members(b1), m1);
    EXPECT_EQ(st.members(b2), m2);
    // Comparing the whole struct also covers fields that this test does not name.
    EXPECT_EQ(std::memcmp(&before1, &q->box[b1], sizeof(box_t)), 0);
    EXPECT_EQ(std::memcmp(&before2, &q->box[b2], sizeof(box_t)), 0);
}

TEST(DiagonalTest, PairInNeitherArrangementReportsOnceAndLeavesTheListsAlone)
{
    struct Case {
        const char *name;
        std::vector<xy_pt> pts;
        std::pair<int32_t, int32_t> cell1, cell2;
    };
    // The first case passes a valid diagonal pair in swapped order, and in the second both boxes
    // start at y 0, so neither is above or below the other.
    const Case cases[] = {
        {"first box to the right", {{3, 7}, {0, 4}, {4, 0}, {7, 3}}, {1, 0}, {0, 1}},
        {"equal lowest y", {{0, 0}, {1, 1}, {4, 0}, {5, 1}}, {0, 0}, {1, 0}},
    };
    // One report line from the library's source, whatever its line number.
    auto is_report = [](const std::string &out) {
        const std::string head = "*** CHKA error <== lib/varkel.cpp(", tail = ") -1(-1) -1(-1) -1(-1)\n";
        // The strict size test leaves room for at least one digit and keeps head and tail from
        // overlapping.
        if (out.size() <= head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
            out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string line = out.substr(head.size(), out.size() - head.size() - tail.size());
        // Two reports in a row would also match head and tail, but the text between them would
        // then hold more than digits.
        return line.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st(c.pts, 4);
        qrv_t *q = st.q();
        // Different fill values for the two lists make any write visible, including a copy from
        // one list to the other.
        std::fill_n(q->cmp_lst1, q->max_box_def, 111);
        std::fill_n(q->cmp_lst2, q->max_box_def, 222);
        const Sizes before = sizes(q->pn);
        FreshCheckCount failed; // the report must print
        testing::internal::CaptureStdout();
        EXPECT_EQ(box_adjacent(q, st.box_at(c.cell1.first, c.cell1.second),
                               st.box_at(c.cell2.first, c.cell2.second), 4, st.pts.data()),
                  0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(is_report(out)) << out;
        EXPECT_EQ(failed(), 1);
        EXPECT_EQ(sizes(q->pn), before);
        EXPECT_EQ(std::count(q->cmp_lst1, q->cmp_lst1 + q->max_box_def, 111), q->max_box_def);
        EXPECT_EQ(std::count(q->cmp_lst2, q->cmp_lst2 + q->max_box_def, 222), q->max_box_def);
    }
}

} // namespace
