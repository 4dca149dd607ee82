// Unit tests of the grouping core, stage by stage: storage growth and checks,
// cells and boxes, the diagonal test, the disjoint-set forest, and the edges of
// the grouping entry. The whole-grouping comparison with a brute-force
// reference lives in oracle_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context_guard.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

// The check counters are process-wide; tests look at what changed.
class FailedChecks {
public:
    int32_t operator()() const { return chk_err_total - start_; }

private:
    // Taken when the object is constructed, so declare it just before the steps whose failures
    // should count. Tests that also want the failures of building the cells declare it ahead of
    // the Stage.
    int32_t start_ = chk_err_total;
};

// The array routines take a void ** so that one routine serves each element type and can store a
// new block's address. Pass the address of the real pointer field, not of a copy, or the caller
// keeps the old block.
template <typename T> void **slot(T **field)
{
    return reinterpret_cast<void **>(field);
}

// One 32-bit count per work array, so the blocks compare as arrays.
static_assert(sizeof(qrv_sizes_t) % sizeof(int32_t) == 0);
using Sizes = std::array<int32_t, sizeof(qrv_sizes_t) / sizeof(int32_t)>;
// The copy is made byte by byte, so a count added to the struct is compared without a change here.
// The assertion above keeps the struct a whole number of 32-bit values, which makes the array
// exactly as large as the struct.
Sizes sizes(const qrv_sizes_t &s)
{
    Sizes out;
    std::memcpy(out.data(), &s, sizeof s);
    return out;
}

// The documented work arrays, to see whether a call moved one. Any array has
// its capacity in pmax too, and those are compared whole.
std::vector<const void *> blocks(const qrv_t *q)
{
    return {q->def,       q->box,      q->BT_x,     q->BT_y,       q->cmp_lst1,  q->cmp_lst2,
            q->sort_work, q->sort_chk, q->new_xy_grp, q->org_xy_grp, q->h_tbl};
}

int32_t size_of(const std::vector<xy_pt> &pts)
{
    return static_cast<int32_t>(pts.size());
}

// The group array starts as 0x5a5a, a value no test expects, so an entry that the call leaves
// unwritten shows up as a mismatch. The return code goes out through result because the function
// returns the groups.
std::vector<int32_t> group(qrv_t *q, std::vector<xy_pt> pts, int32_t eps, int32_t *result)
{
    std::vector<int32_t> g(pts.size(), 0x5a5a);
    *result = group_points(q, size_of(pts), pts.data(), g.data(), eps);
    return g;
}

// The 13-point sample, eps 2: groups {2,4}, {3,7}, {6,8,9,11}.
const std::vector<xy_pt> kSample = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
                                    {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3}};
// Groups are numbered by their lowest point index, and 0 marks a point without a neighbour. Point
// 5 at (8,5) stays 0: point 7 at (6,4) is 2 away in x and point 11 at (8,3) is 2 away in y, and a
// distance must be below eps.
const std::vector<int32_t> kSampleGroups = {0, 0, 1, 2, 1, 0, 3, 2, 3, 3, 0, 3, 0};

// Both distances must be strictly below eps. The subtraction is done in 64 bits because two int32
// coordinates can be up to 4294967295 apart.
bool neighbours(xy_pt a, xy_pt b, int32_t eps)
{
    return std::llabs(int64_t{a.x} - b.x) < eps && std::llabs(int64_t{a.y} - b.y) < eps;
}

// A context prepared the way the grouping entry prepares it before the sweep
// (cells built, diagonal-test arrays sized and reset), so that the stages can
// be called one at a time.
class Stage {
public:
    Stage(std::vector<xy_pt> p, int32_t eps) : pts(std::move(p)), eps(eps)
    {
        qrv_t *q = ctx.get();
        q->pn = qrv_sizes_t{};
        // gtest's ASSERT macros contain a return statement that a constructor does not allow, so a
        // failed setup is thrown instead; gtest reports the escaped exception as a failed test.
        if (build_cells(size_of(pts), pts.data(), eps, q) != 0)
            throw std::runtime_error("build_cells failed");
        // This has to follow build_cells, which sets max_box_def, the largest number of points in
        // one box and the size of both candidate lists. The two sort arrays get eps entries, as
        // many as a cell has rows of pixels. The && chain stops at the first array that cannot be
        // sized.
        bool ok =
            ensure_array("qrv.sort_work", &q->pn.sort_work, &q->pmax.sort_work, slot(&q->sort_work),
                         sizeof(int32_t), eps) == 0 &&
            ensure_array("qrv.sort_chk", &q->pn.sort_chk, &q->pmax.sort_chk, slot(&q->sort_chk),
                         sizeof(int32_t), eps) == 0 &&
            ensure_array("qrv.cmp_lst1", &q->pn.cmp_lst1, &q->pmax.cmp_lst1, slot(&q->cmp_lst1),
                         sizeof(int32_t), q->max_box_def) == 0 &&
            ensure_array("qrv.cmp_lst2", &q->pn.cmp_lst2, &q->pmax.cmp_lst2, slot(&q->cmp_lst2),
                         sizeof(int32_t), q->max_box_def) == 0;
        if (!ok)
            throw std::runtime_error("work arrays not sized");
        // Each sort raises sort_gen by one, so the first runs as generation 1 and differs from the
        // zeros in sort_chk. The fills need the arrays allocated above and cover the eps entries
        // in use, not the spare one.
        q->sort_gen = 0;
        std::fill_n(q->sort_work, eps, -1);
        std::fill_n(q->sort_chk, eps, 0);
    }

    // Const, yet it hands out a writable context: helpers that take a const Stage can still call
    // library stages that change it.
    qrv_t *q() const { return ctx.get(); }

    // The box of cell (xi, yi), found through the column list; -1 when empty.
    int32_t box_at(int32_t xi, int32_t yi) const
    {
        // xi indexes the column table directly, so it must be a valid column from 0 to x_num - 1.
        // The list has to be searched for yi because only cells that hold a point have a box.
        for (int32_t b = q()->BT_x[xi].box_top; b != -1; b = q()->box[b].col_next)
            if (q()->box[b].yi == yi)
                return b;
        return -1;
    }

    // A list of point indices along next (or prev), cut off if it runs too long.
    std::vector<int32_t> walk(int32_t from, bool backwards = false) const
    {
        // A sound list has at most pts.size() entries. The loop allows one more, so a list that
        // runs in a circle ends with an extra entry and fails the comparison instead of hanging:
        // with 3 points it returns 4 indices.
        std::vector<int32_t> out;
        for (int32_t d = from; d != -1 && out.size() <= pts.size();
             d = backwards ? q()->def[d].prev : q()->def[d].next)
            out.push_back(d);
        return out;
    }

    // The order is that of the list at the time of the call: ascending point index after
    // build_cells, ascending y once the box has been sorted.
    std::vector<int32_t> members(int32_t b) const { return walk(q()->box[b].top_def); }

    Ctx ctx;
    // The point records hold links and indices but no coordinates, so the later stages are handed
    // this array again. It must stay the same points in the same order as build_cells saw.
    std::vector<xy_pt> pts;
    int32_t eps;
};

// Storage

TEST(Storage, FreshContextIsAllZero)
{
    Ctx c;
    // The byte comparison covers the whole record at once; the expectations after it show which
    // part is off when it fails.
    const std::vector<unsigned char> zero(sizeof(qrv_t), 0);
    EXPECT_EQ(std::memcmp(c.get(), zero.data(), sizeof(qrv_t)), 0);
    EXPECT_EQ(sizes(c->pn), Sizes{});
    EXPECT_EQ(sizes(c->pmax), Sizes{});
    for (const void *p : blocks(c.get()))
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(c->x_num, 0);
    EXPECT_EQ(c->max_box_def, 0);
    EXPECT_EQ(c->sort_gen, 0);
}

TEST(Storage, DestroyingAnUnusedContextReleasesOnlyTheRecord)
{
    qrv_t *q = nullptr;
    ASSERT_EQ(ctx_create(&q), 0);
    ASSERT_NE(q, nullptr);
    // ctx_destroy leaves the caller's pointer as it was. Only its value is compared here; the
    // record behind it is gone and must not be read.
    qrv_t *const kept = q;
    ctx_destroy(q);
    EXPECT_EQ(q, kept);
}

// The capacity becomes n + 1 when n is not below the current capacity, and otherwise stays. In the
// first sequence 10 gives 11, 5 keeps 11, and 11 no longer fits below 11 and gives 12. The spare
// element is what keeps num below max, even for n = 0.
TEST(Storage, EnsureArrayFitsExactlyPlusOneAndNeverShrinks)
{
    struct Step {
        int32_t n, capacity;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{10, 11}, {5, 11}, {11, 12}},
        {{0, 1}},
        {{0, 1}, {0, 1}, {3, 4}, {2, 4}, {100, 101}},
    };
    for (const auto &seq : sequences) {
        // The count starts at a nonsense value to show that ensure_array sets it without using
        // what was there. Capacity 0 with a null pointer is the empty state from which the first
        // call allocates.
        int32_t num = -5, max = 0;
        int32_t *arr = nullptr;
        std::vector<int32_t> written; // what the block holds, element by element
        for (const Step &s : seq) {
            SCOPED_TRACE(testing::Message() << "n " << s.n);
            const int32_t *before = arr;
            const int32_t old_max = max;
            ASSERT_EQ(ensure_array("t", &num, &max, slot(&arr), sizeof(int32_t), s.n), 0);
            EXPECT_EQ(num, s.n);
            EXPECT_EQ(max, s.capacity);
            EXPECT_LT(num, max);
            // An unchanged capacity must also mean an unchanged block, since callers may hold
            // pointers into it.
            if (max == old_max) {
                EXPECT_EQ(arr, before);
            }
            // Growing must carry over the old contents, so what the previous step wrote is looked
            // up before the block is overwritten.
            for (size_t i = 0; i < std::min<size_t>(written.size(), max); i++)
                EXPECT_EQ(arr[i], written[i]) << "element " << i << " lost";
            written.resize(max);
            // The whole capacity is written, spare element included. The value tells both step and
            // position: step 10 writes 10000 to 10010 and step 11 writes 11000 to 11011, so
            // leftovers cannot pass for new data.
            for (int32_t i = 0; i < max; i++)
                arr[i] = written[i] = 1000 * s.n + i;
        }
        // No context owns this block, so the test releases it, with std::free because the
        // library's arrays come from the C allocation functions.
        std::free(arr);
    }
}

// The block grows as soon as num would reach max, so one element stays spare. The expected
// capacities are twice the old one, rounded up to a multiple of step: with init 100 and step 30
// the call returning 99 goes to 210, not 200, and the one returning 209 to 420. With init 7 and
// step 5, 14 becomes 15.
TEST(Storage, GrowArrayDoublesInSteps)
{
    struct Case {
        int32_t init, step, calls;
        std::vector<std::pair<int32_t, int32_t>> capacity_after; // index returned, capacity then
    };
    const std::vector<Case> cases = {
        {100, 100, 401, {{0, 100}, {98, 100}, {99, 200}, {198, 200}, {199, 400}, {398, 400}, {399, 800}}},
        {100, 30, 210, {{98, 100}, {99, 210}, {208, 210}, {209, 420}}},
        {7, 5, 15, {{5, 7}, {6, 15}, {13, 15}, {14, 30}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "init " << c.init << " step " << c.step);
        FailedChecks failed;
        int32_t num = 0, max = 0;
        int32_t *arr = nullptr;
        std::map<int32_t, int32_t> capacity;
        for (int32_t k = 0; k < c.calls; k++) {
            // Unlike ensure_array this adds a single element per call and returns its index. num
            // is the count afterwards, one more than the index.
            int32_t idx = grow_array("t", &num, &max, slot(&arr), sizeof(int32_t), c.init, c.step);
            ASSERT_EQ(idx, k);
            ASSERT_EQ(num, k + 1);
            ASSERT_LT(num, max);
            arr[idx] = 7 * k;
            capacity[idx] = max;
        }
        for (auto [idx, cap] : c.capacity_after)
            EXPECT_EQ(capacity[idx], cap) << "after the call returning " << idx;
        // Checked after the last call, so each value has had to survive all the growths that
        // followed it.
        for (int32_t k = 0; k < c.calls; k++)
            ASSERT_EQ(arr[k], 7 * k) << "element " << k << " lost";
        EXPECT_EQ(failed(), 0);
        std::free(arr);
    }
}

// Checks

TEST(Checks, BoundsAreHalfOpenForAClosedForB)
{
    struct Case {
        char kind;
        long lo, v, hi;
        bool fails;
    };
    const Case cases[] = {
        {'A', 0, 0, 5, false}, {'A', 0, 4, 5, false},  {'A', 0, 5, 5, true},
        {'A', 0, -1, 5, true}, {'A', 3, 3, 3, true},   {'B', 0, 0, 5, false},
        {'B', 0, 5, 5, false}, {'B', 0, 6, 5, true},   {'B', 0, -1, 5, true},
        {'B', 3, 3, 3, false}, {'A', -1, -1, -1, true}, {'B', INT32_MIN, INT32_MAX, INT32_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "CHK" << c.kind << "(" << c.lo << ", " << c.v << ", "
                                        << c.hi << ")");
        // The count is relative, but printing depends on the process-wide total. The failing cases
        // print their lines only while fewer than 201 failures have been counted in the process.
        FailedChecks failed;
        chk_err_last = c.fails ? 0 : 1; // the opposite, so the check must set it
        testing::internal::CaptureStdout();
        if (c.kind == 'A')
            CHKA(c.lo, c.v, c.hi);
        else
            CHKB(c.lo, c.v, c.hi);
        // Stop the capture before any expectation, or a failure message from gtest would end up in
        // the captured text.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chk_err_last, c.fails ? 1 : 0);
        EXPECT_EQ(failed(), c.fails ? 1 : 0);
        EXPECT_EQ(out.empty(), !c.fails) << out;
    }
}

TEST(Checks, ReportLineNamesFileLineOperandsAndValues)
{
    qrv_t record{};
    // The pointer is called qrv because the report quotes the operand as written; the expected
    // text contains qrv->pn.box and qrv->max_box_def.
    qrv_t *qrv = &record;
    qrv->pn.box = 5;
    qrv->max_box_def = 2;
    int32_t bi = -1, cnt = 0;

    testing::internal::CaptureStdout();
    // The check must stay on the very next line, since the report gives the line of the macro
    // call. The same holds for line_b.
    const int line_a = __LINE__ + 1;
    CHKA(0, bi, qrv->pn.box);
    const int line_b = __LINE__ + 1;
    CHKB(1, cnt, qrv->max_box_def);
    std::string want = "*** CHKA error <== test/core_test.cpp(";
    // Each operand is printed as its source text followed by its value, so the literal 0 appears
    // as 0(0) and bi as bi(-1). The first check fails because -1 is below 0, the second because 0
    // is below 1.
    want.append(std::to_string(line_a)).append(") 0(0) bi(-1) qrv->pn.box(5)\n");
    want.append("*** CHKB error <== test/core_test.cpp(").append(std::to_string(line_b));
    want.append(") 1(1) cnt(0) qrv->max_box_def(2)\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);

    // The file is right-aligned in 8 places; any kind but 0 is B. The report
    // counts the failure, so checks on several threads count each one once.
    FailedChecks failed;
    testing::internal::CaptureStdout();
    // The values pass through unjudged: hi is far below v, and the call still prints, counts and
    // returns 1. The short name is padded with five blanks to reach 8 places, while the second
    // name fills them exactly.
    EXPECT_EQ(chk_report(7, -3, 2147483647L, -2147483648L, "a.c", 12, "lo", "v", "hi"), 1);
    EXPECT_EQ(chk_report(0, 0, 0, 0, "12345678", 1, "x", "y", "z"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** CHKB error <==      a.c(12) lo(-3) v(2147483647) hi(-2147483648)\n"
              "*** CHKA error <== 12345678(1) x(0) y(0) z(0)\n");
    // The counter was started after the two macro checks, so only the direct calls are in it.
    EXPECT_EQ(failed(), 2);
}

TEST(Checks, OnlyTheFirst201FailuresArePrinted)
{
    // The counter is process-wide and never reset by the library; this test
    // starts it at 0 so the cap is reached here, and puts it back afterwards.
    const int32_t saved = chk_err_total;
    chk_err_total = 0;
    std::string out;
    testing::internal::CaptureStdout();
    // No value satisfies CHKA with both bounds 0, so the 201 passes give 201 failures. The last
    // one, with v = 201, must still be printed.
    for (int32_t v = 1; v <= 201; v++)
        CHKA(0, v, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201);
    EXPECT_NE(out.find(" v(201) 0(0)\n"), std::string::npos);
    EXPECT_EQ(chk_err_total, 201);

    testing::internal::CaptureStdout();
    // Failure 202 is silent, yet it is counted and sets chk_err_last, so code that looks at the
    // counters still notices it.
    CHKB(0, 202, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(chk_err_total, 202);
    EXPECT_EQ(chk_err_last, 1);

    CHKB(0, 0, 0);
    EXPECT_EQ(chk_err_total, 202);
    EXPECT_EQ(chk_err_last, 0);
    // Only EXPECT is used above, so this line is reached even if an expectation fails. An ASSERT
    // would return early and leave the changed total to the tests that follow.
    chk_err_total = saved;
}

// Cells and boxes

// Compares the cells, boxes and lists with a model computed from the points,
// for a grid of one column and one row per eps (spans of a few cells per point).
void expect_cells_match_model(const Stage &st)
{
    const qrv_t *q = st.q();
    const auto &pts = st.pts;
    const int32_t n = size_of(pts), eps = st.eps;
    // The bounds are kept in 64 bits because the distance between two int32 coordinates may not
    // fit 32 bits; the cell arithmetic below inherits that width.
    int64_t x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
    for (const xy_pt &p : pts) {
        x0 = std::min<int64_t>(x0, p.x), x1 = std::max<int64_t>(x1, p.x);
        y0 = std::min<int64_t>(y0, p.y), y1 = std::max<int64_t>(y1, p.y);
    }
    // For the sample x runs from 0 to 10, which with eps 2 gives 10 / 2 + 1 = 6 columns, and y
    // from 0 to 8 gives 5 rows. These counts size vectors further down, so keep the test spans
    // moderate.
    const int32_t x_num = static_cast<int32_t>((x1 - x0) / eps + 1);
    const int32_t y_num = static_cast<int32_t>((y1 - y0) / eps + 1);
    ASSERT_EQ(q->x_num, x_num);
    ASSERT_EQ(q->pn.BT_x, x_num);
    ASSERT_EQ(q->pn.BT_y, y_num);
    ASSERT_EQ(q->pn.def, n);

    // Cells ordered as the boxes are created: columns ascending, rows descending.
    auto order = [](std::pair<int32_t, int32_t> a, std::pair<int32_t, int32_t> b) {
        // This order makes the position in the map equal to the box number. In the sample the
        // first boxes are (0,1), (1,1) and (1,0): column 1 is taken from its higher row down.
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>, decltype(order)> cells(order);
    // Points are added in index order, so each member list is ascending, which is the list order
    // expected from build_cells.
    for (int32_t i = 0; i < n; i++)
        cells[{static_cast<int32_t>((pts[i].x - x0) / eps),
               static_cast<int32_t>((pts[i].y - y0) / eps)}]
            .push_back(i);
    // Fatal, because the loop below reads one box per model cell and would run past the array if
    // there were fewer.
    ASSERT_EQ(q->pn.box, static_cast<int32_t>(cells.size()));

    std::map<std::pair<int32_t, int32_t>, int32_t> box_of;
    std::vector<std::vector<int32_t>> column(x_num), row(y_num);
    int32_t b = 0;
    size_t fullest = 0;
    for (const auto &[cell, members] : cells) {
        SCOPED_TRACE(testing::Message() << "box " << b);
        const box_t &bx = q->box[b];
        EXPECT_EQ(bx.xi, cell.first);
        EXPECT_EQ(bx.yi, cell.second);
        EXPECT_EQ(bx.sorted, 0);
        EXPECT_EQ(st.members(b), members);
        int32_t xmin = INT32_MAX, xmax = INT32_MIN, ymin = INT32_MAX, ymax = INT32_MIN;
        for (int32_t d : members) {
            xmin = std::min(xmin, pts[d].x), xmax = std::max(xmax, pts[d].x);
            ymin = std::min(ymin, pts[d].y), ymax = std::max(ymax, pts[d].y);
            // Before any union each point is its own root with weight 1. The prev links are still
            // -1; they are filled in only when the box is sorted.
            EXPECT_EQ(q->def[d].box_no, b);
            EXPECT_EQ(q->def[d].parent, d);
            EXPECT_EQ(q->def[d].weight, 1);
            EXPECT_EQ(q->def[d].prev, -1);
        }
        EXPECT_EQ((std::array{bx.x_min, bx.y_min, bx.x_max, bx.y_max}),
                  (std::array{xmin, ymin, xmax, ymax}));
        fullest = std::max(fullest, members.size());
        box_of[cell] = b++;
    }
    EXPECT_EQ(q->max_box_def, static_cast<int32_t>(fullest));

    for (const auto &[cell, box] : box_of) // ascending column, then ascending row
        column[cell.first].push_back(box);
    // Going through the map backwards gives each row its boxes by descending column, the reverse
    // of the ascending order in the column lists. In the sample row 1 lists the columns 5, 4, 3,
    // 2, 1, 0.
    for (auto it = box_of.rbegin(); it != box_of.rend(); ++it)
        row[it->first.second].push_back(it->second);
    for (int32_t xi = 0; xi < x_num; xi++) {
        std::vector<int32_t> got;
        // The size limit ends the walk if the list is circular, leaving one entry too many for the
        // comparison to catch.
        for (int32_t k = q->BT_x[xi].box_top; k != -1 && got.size() <= cells.size();
             k = q->box[k].col_next)
            got.push_back(k);
        EXPECT_EQ(got, column[xi]) << "column " << xi;
        // A column without boxes must have both heads at -1. For a column with boxes def_top is
        // left unchecked.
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

// Coordinates lie from x0 to x0 + side - 1, and likewise in y, so the caller picks x0 and y0 such
// that the last one fits: INT32_MAX - 2999 with side 3000 ends at INT32_MAX. Elements in braces
// are evaluated left to right, so x is drawn before y and a seed gives the same points everywhere.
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
        // An x_num of -1 means no hand-counted numbers; the case is then compared with the model
        // alone. For "cell boundaries" the five boxes are (0,0) with two points, then (1,0),
        // (1,1), (2,1) and (0,2), in a grid of 3 by 3.
        int32_t eps, x_num, y_num, boxes, max_box_def;
    };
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
        // Started before the Stage, so a check that fails while the cells are being built counts
        // too.
        FailedChecks failed;
        Stage st(c.pts, c.eps);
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
    // Points 6 at (6,0) and 8 at (7,1) share this cell, since 6 / 2 and 7 / 2 are both 3. The box
    // limits are the extremes of its points in input coordinates, not the borders of the cell.
    const box_t &full = q->box[st.box_at(3, 0)];
    EXPECT_EQ(st.members(st.box_at(3, 0)), (std::vector<int32_t>{6, 8}));
    EXPECT_EQ((std::array{full.x_min, full.x_max, full.y_min, full.y_max}),
              (std::array{6, 7, 0, 1}));

    std::vector<int32_t> rows_of_column3, columns_of_row1;
    for (int32_t b = q->BT_x[3].box_top; b != -1; b = q->box[b].col_next)
        rows_of_column3.push_back(q->box[b].yi);
    for (int32_t b = q->BT_y[1].box_top; b != -1; b = q->box[b].row_next)
        columns_of_row1.push_back(q->box[b].xi);
    EXPECT_EQ(rows_of_column3, (std::vector<int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(columns_of_row1, (std::vector<int32_t>{5, 4, 3, 2, 1, 0}));
    // Row 3 covers y = 6 and 7, where the sample has no point; both heads of an empty row are -1.
    EXPECT_EQ(q->BT_y[3].box_top, -1);
    EXPECT_EQ(q->BT_y[3].def_top, -1);

    const std::pair<int32_t, int32_t> first_cells[] = {{0, 1}, {1, 1}, {1, 0}};
    for (int32_t b = 0; b < 3; b++)
        EXPECT_EQ(std::make_pair(q->box[b].xi, q->box[b].yi), first_cells[b]) << "box " << b;
}

TEST(Cells, PointOnCellBoundary)
{
    struct Case {
        int32_t eps, offset, index;
    };
    // The expected index is offset / eps rounded down. A point exactly eps from the anchor opens
    // the next cell: with eps 7, offset 6 is in cell 0, 7 and 13 are in cell 1, and 14 is in cell
    // 2.
    const Case cases[] = {{2, 1, 0}, {2, 2, 1}, {2, 3, 1}, {2, 4, 2}, {7, 6, 0}, {7, 7, 1},
                          {7, 13, 1}, {7, 14, 2}, {1, 1, 1}, {4095, 4094, 0}, {4095, 4095, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "eps " << c.eps << ", offset " << c.offset);
        // Point 0 anchors the grid at (-10, 20).
        Stage st({{-10, 20}, {-10 + c.offset, 20}, {-10, 20 + c.offset}}, c.eps);
        const qrv_t *q = st.q();
        EXPECT_EQ(q->box[q->def[1].box_no].xi, c.index);
        EXPECT_EQ(q->box[q->def[1].box_no].yi, 0);
        EXPECT_EQ(q->box[q->def[2].box_no].xi, 0);
        EXPECT_EQ(q->box[q->def[2].box_no].yi, c.index);
    }
}

TEST(Cells, ShiftingAllPointsChangesOnlyTheCoordinates)
{
    // Coordinates run from 0 to 89, so the shifts reach INT32_MIN and INT32_MAX exactly without
    // overflowing.
    const std::vector<xy_pt> base = random_points(5, 400, 90, 0, 0);
    const std::pair<int32_t, int32_t> shifts[] = {
        {-45, -45}, {-1000000, 7}, {INT32_MIN, INT32_MIN}, {INT32_MAX - 89, -50}};
    Stage ref(base, 4);
    for (auto [dx, dy] : shifts) {
        SCOPED_TRACE(testing::Message() << "shift " << dx << ", " << dy);
        std::vector<xy_pt> moved = base;
        for (xy_pt &p : moved)
            p = {p.x + dx, p.y + dy};
        Stage st(moved, 4);
        const qrv_t *a = ref.q(), *b = st.q();
        // Fatal, because the loops below take their limits from one context and index the arrays
        // of both.
        ASSERT_EQ(sizes(b->pn), sizes(a->pn));
        EXPECT_EQ(b->x_num, a->x_num);
        EXPECT_EQ(b->max_box_def, a->max_box_def);
        for (int32_t k = 0; k < a->pn.box; k++) {
            // Taking the shift off the moved limits must give back the original ones, while links
            // and cell numbers have to agree as they are. The differences stay small, so they
            // cannot overflow.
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

// The diagonal test

std::vector<xy_pt> coords(const std::vector<xy_pt> &pts, const std::vector<int32_t> &idx)
{
    std::vector<xy_pt> out;
    for (int32_t i : idx)
        out.push_back(pts[i]);
    return out;
}

// Pairs have the equality and the printing that EXPECT_EQ needs to compare two point lists and
// show them.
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

// The box must have been sorted before, as all callers here see to. The buffer has one element
// more than any box has points; its -9 must survive, which shows that box_frontier stays within
// max_box_def entries.
std::vector<int32_t> frontier(const Stage &st, int32_t b, int type)
{
    std::vector<int32_t> out(st.q()->max_box_def + 1, -9);
    int32_t cnt = box_frontier(st.q(), b, out.data(), type, st.pts.data());
    EXPECT_GE(cnt, 0);
    EXPECT_EQ(out[st.q()->max_box_def], -9) << "written past the box's points";
    // A negative count has already been reported above; clamping it keeps resize from being asked
    // for a huge length.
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
    const bool left = type == 1 || type == 3, low = type == 1 || type == 2;
    // Keyed by y first, so reading the map from start to end gives the staircase in ascending y.
    std::map<std::pair<int32_t, int32_t>, int32_t> kept; // by (y, x)
    for (int32_t p : members) {
        bool beaten = false;
        // A point is beaten by another that is at least as far towards the corner in both axes.
        // Coincident points do not beat each other. For (1,3), (2,3), (0,2) and type 2, (2,3)
        // beats (1,3), while (0,2) stays because nothing lies lower.
        for (int32_t o : members) {
            bool same = pts[o].x == pts[p].x && pts[o].y == pts[p].y;
            bool x_ok = left ? pts[o].x <= pts[p].x : pts[o].x >= pts[p].x;
            bool y_ok = low ? pts[o].y <= pts[p].y : pts[o].y >= pts[p].y;
            beaten |= !same && x_ok && y_ok;
        }
        if (beaten)
            continue;
        // Coincident points share one key, and only one index may remain. If points 4 and 7
        // coincide, types 1 and 2 keep 7 and types 3 and 4 keep 4, as the walk direction decides.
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
    std::vector<int32_t> list = st.members(b), want = list;
    std::sort(want.begin(), want.end(), [&](int32_t a, int32_t c) {
        return st.pts[a].y != st.pts[c].y ? st.pts[a].y < st.pts[c].y : a > c;
    });
    EXPECT_EQ(bx.sorted, 1);
    EXPECT_EQ(list, want);
    // Fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(bx.end_def, list.back());
    // Following prev from end_def must visit the same points in reverse, which checks end_def and
    // each backward link.
    std::vector<int32_t> back = st.walk(bx.end_def, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, list);
}

TEST(DiagonalTest, SortAndFrontiersOfOneBox)
{
    // Box (0, 0) holds (1,3), (2,3), (0,2) in this list order; (9,9) is a box alone.
    Stage st({{1, 3}, {2, 3}, {0, 2}, {9, 9}}, 4);
    qrv_t *q = st.q();
    // The grid starts at the lowest x and y, here 0 and 2, so (9,9) falls in column 9 / 4 = 2 and
    // row 7 / 4 = 1.
    const int32_t b = st.box_at(0, 0), lone = st.box_at(2, 1);
    ASSERT_EQ(st.members(b), (std::vector<int32_t>{0, 1, 2}));
    FailedChecks failed;

    EXPECT_EQ(sort_box_y(q, b, st.pts.data()), 0);
    EXPECT_EQ(q->sort_gen, 1);
    // Point 2 comes first with y = 2. Points 0 and 1 both have y = 3, and of equal y the higher
    // index goes first.
    EXPECT_EQ(st.members(b), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(q->box[b].top_def, 2);
    EXPECT_EQ(q->box[b].end_def, 0);
    EXPECT_EQ(q->def[2].prev, -1);
    expect_sorted(st, b);
    // A box with a single point is sorted like any other and uses up a generation.
    EXPECT_EQ(sort_box_y(q, lone, st.pts.data()), 0);
    EXPECT_EQ(q->sort_gen, 2);

    struct Case {
        int type;
        std::vector<int32_t> box, lone;
    };
    // Type 1 keeps only (0,2), which is lowest and leftmost. Type 3 keeps (0,2) and (1,3), as
    // (1,3) beats (2,3) towards the left. Type 4 keeps only (2,3). In a box of one point, that
    // point is the staircase for each corner.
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
        // cell1 is the left cell; cell2 is one column to the right and one row above or below it.
        std::pair<int32_t, int32_t> cell1, cell2;
        int32_t result;
        std::vector<xy_pt> lst1 = {}, lst2 = {}; // not compared when empty
    };
    // In the first case the bounding boxes have facing corners (3,4) and (4,3), only 1 apart, but
    // each pair of points is at least 4 apart in x or y, so the answer is 0. Adding (2,5) and
    // (5,2), which are 3 apart in both axes, turns it into 1. Testing the bounding boxes alone
    // would get the first case wrong.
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
        Stage st(c.pts, c.eps);
        const int32_t b1 = st.box_at(c.cell1.first, c.cell1.second);
        const int32_t b2 = st.box_at(c.cell2.first, c.cell2.second);
        // box_at returns -1 for an empty cell, and that must not be used as a box number.
        ASSERT_GE(b1, 0);
        ASSERT_GE(b2, 0);
        FailedChecks failed;
        qrv_t *q = st.q();
        EXPECT_EQ(box_adjacent(q, b1, b2, c.eps, st.pts.data()), c.result);
        // The lists hold point indices. They are compared as coordinates so that the cases can be
        // read without counting positions in the input.
        if (!c.lst1.empty()) {
            std::vector<int32_t> l1(q->cmp_lst1, q->cmp_lst1 + q->pn.cmp_lst1);
            std::vector<int32_t> l2(q->cmp_lst2, q->cmp_lst2 + q->pn.cmp_lst2);
            EXPECT_EQ(pairs(coords(st.pts, l1)), pairs(c.lst1));
            EXPECT_EQ(pairs(coords(st.pts, l2)), pairs(c.lst2));
        }
        EXPECT_EQ(failed(), 0);
    }
}

TEST(DiagonalTest, AgreesWithPairwiseTestOnEveryDiagonalPair)
{
    // Points crowd the cell edges, so bounding boxes meet often and points
    // miss or touch by one; coincident points come by themselves.
    for (int32_t eps : {1, 2, 3, 4, 7, 16}) {
        for (uint64_t seed = 1; seed <= 25; seed++) {
            SCOPED_TRACE(testing::Message() << "eps " << eps << ", seed " << seed);
            // eps stays far below 1000, so each combination of seed and eps gets its own random
            // sequence.
            Rng rng(seed * 1000 + eps);
            const int32_t cells = 3 + rng.below(3);
            // For eps 1 the entries 1 and -1 lie outside the cell; the clamp below brings them
            // back to 0, the only offset there is.
            const int32_t edge[] = {0, 1, eps - 2, eps - 1};
            // This point fixes the grid origin at (0,0), so cell borders fall on multiples of eps
            // and the edge offsets below really lie at the cell edges.
            std::vector<xy_pt> pts = {{0, 0}};
            for (int32_t k = 1 + rng.below(60); k > 0; k--) {
                auto coord = [&] {
                    // About two draws in three take one of the four edge offsets, the others any
                    // offset in the cell.
                    int32_t off = rng.below(3) ? edge[rng.below(4)] : rng.below(eps);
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
                    // Only pairs with the second box in the next column and in a neighbouring row
                    // are valid input for box_adjacent.
                    if (v.xi != u.xi + 1 || (v.yi != u.yi - 1 && v.yi != u.yi + 1))
                        continue;
                    // Copied before the call, which may sort the boxes and relink their lists.
                    const std::vector<int32_t> m1 = st.members(b1), m2 = st.members(b2);
                    bool meet = false;
                    for (int32_t i : m1)
                        for (int32_t j : m2)
                            meet |= neighbours(pts[i], pts[j], eps);
                    const int32_t gen = q->sort_gen;
                    // u and v refer to the live boxes, so the flags must be read before the call;
                    // afterwards both are set. If both boxes were sorted already, the call must
                    // not sort again, which would show as a higher sort_gen.
                    const bool both_sorted = u.sorted && v.sorted;
                    ASSERT_EQ(box_adjacent(q, b1, b2, eps, pts.data()), meet ? 1 : 0)
                        << "boxes " << b1 << " " << show(coords(pts, m1)) << " and " << b2
                        << " " << show(coords(pts, m2));
                    if (both_sorted) {
                        EXPECT_EQ(q->sort_gen, gen);
                    }
                    expect_sorted(st, b1);
                    expect_sorted(st, b2);
                    const bool below = v.yi < u.yi;
                    // The two staircases face each other. With the second box below, the first
                    // shows its lower-right side (type 2) and the second its upper-left (type 3);
                    // with it above, the types are 4 and 1.
                    EXPECT_EQ(std::vector<int32_t>(q->cmp_lst1, q->cmp_lst1 + q->pn.cmp_lst1),
                              staircase_model(pts, m1, below ? 2 : 4));
                    EXPECT_EQ(std::vector<int32_t>(q->cmp_lst2, q->cmp_lst2 + q->pn.cmp_lst2),
                              staircase_model(pts, m2, below ? 3 : 1));
                }
            }
            for (int32_t b = 0; b < q->pn.box; b++) {
                // Boxes without a diagonal partner have not been sorted, and box_frontier needs
                // the sorted list.
                if (!q->box[b].sorted)
                    continue;
                for (int type = 1; type <= 4; type++)
                    EXPECT_EQ(frontier(st, b, type), staircase_model(pts, st.members(b), type))
                        << "box " << b << ", type " << type;
            }
            EXPECT_EQ(failed(), 0);
            // Stop at the first failing point set, since later ones would mostly repeat the same
            // message.
            if (HasFailure())
                return;
        }
    }
}

TEST(DiagonalTest, RepeatedTestOnSortedBoxesChangesNothing)
{
    Stage st({{3, 7}, {0, 4}, {4, 0}, {7, 3}, {2, 5}, {5, 2}, {1, 6}}, 4);
    qrv_t *q = st.q();
    const int32_t b1 = st.box_at(0, 1), b2 = st.box_at(1, 0);
    ASSERT_EQ(box_adjacent(q, b1, b2, 4, st.pts.data()), 1);
    // The first call sorted both boxes. From here on the second call may only read them:
    // generation, lists and box records must stay the same.
    const int32_t gen = q->sort_gen;
    const std::vector<int32_t> m1 = st.members(b1), m2 = st.members(b2);
    const box_t before1 = q->box[b1], before2 = q->box[b2];
    EXPECT_EQ(box_adjacent(q, b1, b2, 4, st.pts.data()), 1);
    EXPECT_EQ(q->sort_gen, gen);
    EXPECT_EQ(st.members(b1), m1);
    EXPECT_EQ(st.members(b2), m2);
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
    // Neither pair has the second box to the right and clearly above or below. In the second case
    // both boxes start at y = 0, so there is no diagonal to test.
    const Case cases[] = {
        {"first box to the right", {{3, 7}, {0, 4}, {4, 0}, {7, 3}}, {1, 0}, {0, 1}},
        {"equal lowest y", {{0, 0}, {1, 1}, {4, 0}, {5, 1}}, {0, 0}, {1, 0}},
    };
    // One report line from the library's source, whatever its line number.
    auto is_report = [](const std::string &out) {
        // The fixed operands, all -1, give CHKA an empty range, so that check fails whenever it is
        // reached. The line number is left open so that edits to the library do not break this
        // test.
        const std::string head = "*** CHKA error <== lib/varkel.cpp(", tail = ") -1(-1) -1(-1) -1(-1)\n";
        // The size test comes first: it guarantees at least one character between head and tail,
        // which keeps the later comparison and substr within the text.
        if (out.size() <= head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
            out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string line = out.substr(head.size(), out.size() - head.size() - tail.size());
        return line.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st(c.pts, 4);
        qrv_t *q = st.q();
        // Marker values, different for each list, show whether a rejected pair wrote anything to
        // them. The sizes saved below do the same for the counts.
        std::fill_n(q->cmp_lst1, q->max_box_def, 111);
        std::fill_n(q->cmp_lst2, q->max_box_def, 222);
        const Sizes before = sizes(q->pn);
        FailedChecks failed;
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

// The disjoint-set forest

std::vector<def_t> forest(const std::vector<int32_t> &parents, const std::vector<int32_t> &weights)
{
    std::vector<def_t> def(parents.size());
    // The links and the box number are unused by the forest. The group starts as 99 so that
    // number_groups has to write 0 for single points too, and leftovers are noticed.
    for (size_t i = 0; i < def.size(); i++)
        def[i] = {-1, -1, -1, parents[i], weights[i], 99};
    return def;
}

std::vector<int32_t> field(const std::vector<def_t> &def, int32_t def_t::*f)
{
    std::vector<int32_t> out;
    for (const def_t &d : def)
        out.push_back(d.*f);
    return out;
}

TEST(Forest, FindCompressesExactlyThePath)
{
    struct Case {
        std::vector<int32_t> parents;
        int32_t i, root;
        std::vector<int32_t> after;
    };
    // Finding 3 in the chain 3, 2, 1, 0 hangs all of them directly under 0. Finding 2 moves only
    // 2, and 3 keeps its parent 2 because it lies below the starting point.
    const Case cases[] = {
        {{0, 0, 1, 2}, 3, 0, {0, 0, 0, 0}},
        {{0, 0, 1, 2}, 0, 0, {0, 0, 1, 2}},
        {{0, 0, 1, 2}, 1, 0, {0, 0, 1, 2}},
        {{0, 0, 1, 2}, 2, 0, {0, 0, 0, 2}},
        {{1, 2, 3, 3, 0}, 4, 3, {3, 3, 3, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "find " << c.i);
        // Distinct weights make any change visible; a search must leave them all alone.
        std::vector<int32_t> weights(c.parents.size());
        for (size_t k = 0; k < weights.size(); k++)
            weights[k] = static_cast<int32_t>(k + 10);
        std::vector<def_t> def = forest(c.parents, weights);
        EXPECT_EQ(set_find(def.data(), c.i), c.root);
        EXPECT_EQ(field(def, &def_t::parent), c.after);
        EXPECT_EQ(field(def, &def_t::weight), weights);
    }
}

TEST(Forest, UnionByWeightWithTiesToTheFirst)
{
    struct Case {
        const char *name;
        std::vector<int32_t> parents, weights;
        int32_t a, b, result;
        std::vector<int32_t> parents_after, weights_after;
    };
    // The heavier root wins, and a tie goes to the root of a. The result is the root a had before
    // the merge, not necessarily the new one: joining 1 and 3 with root weights 2 and 3 puts 0
    // under 2 and still returns 0. With equal parents the result is a itself. Only the surviving
    // root's weight grows, here to 5.
    const Case cases[] = {
        // 1 and 2 share the parent 0, which is not a root: nothing is searched.
        {"same parent, not a root", {3, 0, 0, 3}, {3, 1, 1, 4}, 1, 2, 1, {3, 0, 0, 3}, {3, 1, 1, 4}},
        {"same root", {0, 0, 1}, {3, 2, 1}, 2, 0, 0, {0, 0, 0}, {3, 2, 1}},
        {"tie", {0, 1}, {2, 2}, 0, 1, 0, {0, 0}, {4, 2}},
        {"tie, other order", {0, 1}, {2, 2}, 1, 0, 1, {1, 1}, {2, 4}},
        {"weight 2 under weight 3", {0, 0, 2, 2, 2}, {2, 1, 3, 1, 1}, 1, 3, 0, {2, 0, 2, 2, 2},
         {2, 1, 5, 1, 1}},
        {"weight 3 takes weight 2", {0, 0, 2, 2, 2}, {2, 1, 3, 1, 1}, 3, 1, 2, {2, 0, 2, 2, 2},
         {2, 1, 5, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<def_t> def = forest(c.parents, c.weights);
        EXPECT_EQ(set_union(def.data(), c.a, c.b), c.result);
        EXPECT_EQ(field(def, &def_t::parent), c.parents_after);
        EXPECT_EQ(field(def, &def_t::weight), c.weights_after);
    }
}

TEST(Forest, NumberingRerootsAtTheLowestIndex)
{
    struct Case {
        const char *name;
        std::vector<int32_t> parents, weights;
        int32_t count;
        std::vector<int32_t> groups, parents_after, weights_after;
    };
    // In the first case 2 hangs under 9 and 5 under 2. Afterwards all three point directly at 2,
    // the lowest index, and each carries the set size 3. In the second case the set of 1 and 8
    // gets number 1 and that of 4 and 6 number 2, following the lowest indices and not the old
    // roots. Single points keep group 0.
    const Case cases[] = {
        {"set {2, 5, 9} rooted at 9",
         {0, 1, 9, 3, 4, 2, 6, 7, 8, 9},
         {1, 1, 2, 1, 1, 1, 1, 1, 1, 3},
         1,
         {0, 0, 1, 0, 0, 1, 0, 0, 0, 1},
         {0, 1, 2, 3, 4, 2, 6, 7, 8, 2},
         {1, 1, 3, 1, 1, 3, 1, 1, 1, 3}},
        {"sets with lowest indices 4 and 1",
         {0, 8, 2, 3, 6, 5, 6, 7, 8},
         {1, 1, 1, 1, 1, 1, 2, 1, 2},
         2,
         {0, 1, 0, 0, 2, 0, 2, 0, 1},
         {0, 1, 2, 3, 4, 5, 4, 7, 1},
         {1, 2, 1, 1, 2, 1, 2, 1, 2}},
        {"no set of two", {0, 1, 2}, {1, 1, 1}, 0, {0, 0, 0}, {0, 1, 2}, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailedChecks failed;
        std::vector<def_t> def = forest(c.parents, c.weights);
        EXPECT_EQ(number_groups(def.data(), static_cast<int32_t>(def.size())), c.count);
        EXPECT_EQ(field(def, &def_t::group), c.groups);
        EXPECT_EQ(field(def, &def_t::parent), c.parents_after);
        EXPECT_EQ(field(def, &def_t::weight), c.weights_after);
        EXPECT_EQ(failed(), 0);
    }
}

TEST(Forest, RandomUnionsNumberLikeAPlainPartition)
{
    for (uint64_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Rng rng(seed);
        const int32_t n = 1 + rng.below(300);
        std::vector<def_t> def(n);
        std::vector<int32_t> label(n); // the lowest index of the point's set
        for (int32_t i = 0; i < n; i++) {
            def[i] = {-1, -1, -1, i, 1, 99};
            label[i] = i;
        }
        // Up to about one and a half unions per point, which gives anything from mostly single
        // points to a few large sets.
        for (int32_t k = rng.below(n + n / 2); k > 0; k--) {
            int32_t a = rng.below(n), b = rng.below(n);
            set_union(def.data(), a, b);
            // An extra search now and then compresses some path, which must not change the
            // partition.
            if (rng.below(4) == 0)
                set_find(def.data(), rng.below(n));
            // Joining two sets relabels the one with the higher label, so a label stays the lowest
            // index of its set. If both points are already in one set, from equals to and nothing
            // changes.
            const int32_t from = std::max(label[a], label[b]), to = std::min(label[a], label[b]);
            for (int32_t &l : label)
                if (l == from)
                    l = to;
            // The root is searched for anew because the result of set_union may be a root that has
            // just been hung under another.
            const int32_t r = set_find(def.data(), a);
            ASSERT_EQ(def[r].weight, std::count(label.begin(), label.end(), label[a]));
        }
        FailedChecks failed;
        const int32_t g = number_groups(def.data(), n);
        std::map<int32_t, int32_t> number;
        int32_t count = 0;
        for (int32_t i = 0; i < n; i++) {
            const int32_t size = static_cast<int32_t>(std::count(label.begin(), label.end(), label[i]));
            // Going up through the indices meets each set first at its lowest point, so counting
            // here gives the expected numbering.
            if (size > 1 && !number.count(label[i]))
                number[label[i]] = ++count;
            ASSERT_EQ(def[i].group, size > 1 ? number[label[i]] : 0) << "point " << i;
            // After numbering each point hangs directly under the lowest index of its set, and
            // members as well as roots hold the set size.
            ASSERT_EQ(def[i].parent, label[i]) << "point " << i;
            ASSERT_EQ(def[i].weight, size) << "point " << i;
        }
        EXPECT_EQ(g, count);
        EXPECT_EQ(failed(), 0);
    }
}

// The grouping entry

struct GroupCase {
    const char *name;
    std::vector<xy_pt> pts;
    int32_t eps;
    std::vector<int32_t> groups;
    // The number of groups with two or more points, which is what group_points returns on success.
    int32_t result;
};

// In the neighbour cases the far point fixes the grid: with x starting at 0 and eps 2, x = 1 and x
// = 2 are in different columns although only 1 apart. "Diagonal cells miss" puts (1,0) and (2,2)
// in diagonal cells with dy = 2, which is not below eps.
const std::vector<GroupCase> kGroupCases = {
    {"one point", {{5, -5}}, 2, {0}, 0},
    {"all equal", {{3, 3}, {3, 3}, {3, 3}, {3, 3}}, 1, {1, 1, 1, 1}, 1},
    {"all equal, eps 2", {{-3, 3}, {-3, 3}}, 2, {1, 1}, 1},
    {"eps 1 groups equal points only", {{0, 0}, {0, 0}, {1, 1}}, 1, {1, 1, 0}, 1},
    {"gap of eps", {{0, 0}, {2, 0}}, 2, {0, 0}, 0},
    {"row neighbours", {{0, 5}, {1, 0}, {2, 0}}, 2, {0, 1, 1}, 1},
    {"column neighbours", {{5, 0}, {0, 1}, {0, 2}}, 2, {0, 1, 1}, 1},
    {"row neighbour two columns away", {{0, 0}, {4, 0}}, 2, {0, 0}, 0},
    {"diagonal cells meet", {{0, 4}, {4, 0}, {1, 1}, {2, 2}}, 2, {0, 0, 1, 1}, 1},
    {"diagonal cells miss", {{0, 4}, {4, 0}, {1, 0}, {2, 2}}, 2, {0, 0, 0, 0}, 0},
    {"diagonal cells meet below right", {{0, 0}, {1, 2}, {2, 1}}, 2, {0, 1, 1}, 1},
    {"numbered by lowest index", {{100, 100}, {0, 0}, {101, 100}, {1, 0}}, 2, {1, 2, 1, 2}, 2},
    {"sample", kSample, 2, kSampleGroups, 3},
};

TEST(GroupPoints, SmallCases)
{
    // Used for all cases in turn, so whatever one call leaves behind must not affect the next,
    // even when the number of points or eps changes. The fresh context gives the result without
    // any history.
    Ctx shared;
    for (const GroupCase &c : kGroupCases) {
        SCOPED_TRACE(c.name);
        FailedChecks failed;
        Ctx fresh;
        // -2 is not an expected return value, so a code that was not set cannot pass for a result.
        int32_t rc_fresh = -2, rc_shared = -2;
        EXPECT_EQ(group(fresh.get(), c.pts, c.eps, &rc_fresh), c.groups);
        EXPECT_EQ(rc_fresh, c.result);
        EXPECT_EQ(group(shared.get(), c.pts, c.eps, &rc_shared), c.groups);
        EXPECT_EQ(rc_shared, c.result);
        EXPECT_EQ(failed(), 0);
    }
}

TEST(GroupPoints, PointsAreOnlyRead)
{
    Ctx c;
    std::vector<xy_pt> pts = kSample;
    std::vector<int32_t> g(pts.size());
    ASSERT_EQ(group_points(c.get(), size_of(pts), pts.data(), g.data(), 2), 3);
    for (size_t i = 0; i < pts.size(); i++)
        EXPECT_TRUE(pts[i].x == kSample[i].x && pts[i].y == kSample[i].y) << "point " << i;
}

TEST(GroupPoints, NoPointsLeavesTheGroupArrayAndClearsTheSizes)
{
    Ctx c;
    std::vector<xy_pt> pts = kSample;
    std::vector<int32_t> g(pts.size());
    ASSERT_EQ(group_points(c.get(), size_of(pts), pts.data(), g.data(), 2), 3);
    // An empty call clears the counts but keeps the capacities, so the arrays stay ready for the
    // next grouping.
    const Sizes capacities = sizes(c->pmax);
    for (int32_t n : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<int32_t> untouched(pts.size(), 42);
        EXPECT_EQ(group_points(c.get(), n, pts.data(), untouched.data(), 2), 0);
        EXPECT_EQ(untouched, std::vector<int32_t>(pts.size(), 42));
        EXPECT_EQ(sizes(c->pn), Sizes{});
        EXPECT_EQ(sizes(c->pmax), capacities);
        // With no points the call succeeds even with null pointers; the same pointers with n = 1
        // are an error in the next test.
        EXPECT_EQ(group_points(c.get(), n, nullptr, nullptr, 2), 0);
    }
}

TEST(GroupPoints, BadArgumentsFailWithoutTouchingAnything)
{
    Ctx c;
    std::vector<xy_pt> pts = kSample;
    std::vector<int32_t> g(pts.size());
    ASSERT_EQ(group_points(c.get(), size_of(pts), pts.data(), g.data(), 2), 3);
    // The state of the last good call is the reference. Rejected arguments must leave its counts
    // in place, unlike an empty input, which clears them.
    const Sizes used = sizes(c->pn), capacities = sizes(c->pmax);
    const std::vector<const void *> arrays = blocks(c.get());
    for (int32_t eps : {0, -1, -4095, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "eps " << eps);
        std::vector<int32_t> untouched(pts.size(), 42);
        EXPECT_EQ(group_points(c.get(), size_of(pts), pts.data(), untouched.data(), eps), -1);
        EXPECT_EQ(untouched, std::vector<int32_t>(pts.size(), 42));
        EXPECT_EQ(sizes(c->pn), used);
        EXPECT_EQ(sizes(c->pmax), capacities);
        EXPECT_EQ(blocks(c.get()), arrays);
    }
    // 13 is the size of the sample. With points to group, either pointer being null is enough to
    // fail.
    EXPECT_EQ(group_points(c.get(), 13, nullptr, g.data(), 2), -1);
    EXPECT_EQ(group_points(c.get(), 13, pts.data(), nullptr, 2), -1);
    EXPECT_EQ(group_points(c.get(), 1, nullptr, nullptr, 2), -1);
}

TEST(GroupPoints, FewPointsAfterManyAllocateNothing)
{
    // 120 x 120 pixels, plus copies of (0,0): more columns, rows, boxes and
    // points per box than any small case needs.
    std::vector<xy_pt> many;
    for (int32_t y = 0; y < 120; y++)
        for (int32_t x = 0; x < 120; x++)
            many.push_back({x, y});
    // The first cell already holds 4 pixels, so the copies bring it to 12 points in one box.
    many.insert(many.end(), 8, xy_pt{0, 0});
    Ctx c;
    int32_t rc = -2;
    EXPECT_EQ(group(c.get(), many, 2, &rc), std::vector<int32_t>(many.size(), 1));
    ASSERT_EQ(rc, 1);
    const Sizes capacities = sizes(c->pmax);
    const std::vector<const void *> arrays = blocks(c.get());
    // With x from 0 to 119 and eps 2 the big grid has 60 columns; the widest small case reaches
    // 101 and needs 51. The small cases also use an eps of at most 2. A case added to the list
    // that needs more of either can make an array grow and fail here.
    for (const GroupCase &k : kGroupCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(group(c.get(), k.pts, k.eps, &rc), k.groups);
        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(c->pn.def, size_of(k.pts));
        EXPECT_EQ(sizes(c->pmax), capacities);
        EXPECT_EQ(blocks(c.get()), arrays);
    }
}

TEST(GroupPoints, SpanWiderThan32BitsGroupsCorrectly)
{
    // x1 - x0 does not fit 32 bits, and with a small eps neither would a grid
    // of one column per eps.
    const std::vector<GroupCase> cases = {
        {"x ends, eps 1", {{INT32_MIN, 0}, {INT32_MAX, 0}, {INT32_MIN, 0}}, 1, {1, 0, 1}, 1},
        {"y ends, eps 1", {{0, INT32_MIN}, {0, INT32_MAX}, {0, INT32_MAX}}, 1, {0, 1, 1}, 1},
        {"both ends, eps 2",
         {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MAX - 1, INT32_MAX - 1}},
         2,
         {0, 1, 1},
         1},
        {"neighbours at the low end", {{INT32_MIN, 5}, {INT32_MIN + 1, 5}, {INT32_MAX, 6}}, 2,
         {1, 1, 0}, 1},
        {"gap of eps at the high end", {{INT32_MIN, 0}, {INT32_MAX - 2, 0}, {INT32_MAX, 1}}, 2,
         {0, 0, 0}, 0},
        {"gap below eps at the high end", {{INT32_MIN, 0}, {INT32_MAX - 2, 0}, {INT32_MAX, 1}}, 3,
         {0, 1, 1}, 1},
        {"diagonal cells miss at the high end",
         {{INT32_MIN, INT32_MIN}, {INT32_MAX - 4, INT32_MAX}, {INT32_MAX, INT32_MAX - 4}},
         4,
         {0, 0, 0},
         0},
        {"diagonal cells meet at the high end",
         {{INT32_MIN, INT32_MIN}, {INT32_MAX - 4, INT32_MAX - 1}, {INT32_MAX - 1, INT32_MAX - 4}},
         4,
         {0, 1, 1},
         1},
    };
    // One context serves all cases, so wide grids also follow one another with different eps. Near
    // the upper end INT32_MAX - 2 and INT32_MAX are 2 apart: separate for eps 2, joined for eps 3.
    Ctx c;
    for (const GroupCase &k : cases) {
        SCOPED_TRACE(k.name);
        FailedChecks failed;
        int32_t rc = -2;
        EXPECT_EQ(group(c.get(), k.pts, k.eps, &rc), k.groups);
        EXPECT_EQ(rc, k.result);
        EXPECT_EQ(failed(), 0);
    }
}

} // namespace
