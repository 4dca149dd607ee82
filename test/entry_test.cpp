// The grouping entry on small and constructed cases: its results, its
// arguments, and the context's storage across calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "sample.h"
#include "varkel.h"
#include "work_arrays.h"

namespace {

int32_t size_of(const std::vector<xy_pt> &pts)
{
    return static_cast<int32_t>(pts.size());
}

// pts is a copy, so a case table used by several tests stays as it is whatever the call does with
// the points.
std::vector<int32_t> group(qrv_t *q, std::vector<xy_pt> pts, int32_t eps, int32_t *result)
{
    // No expected table holds 0x5a5a, so an entry the call leaves unwritten shows up as a
    // mismatch.
    std::vector<int32_t> g(pts.size(), 0x5a5a);
    *result = group_points(q, size_of(pts), pts.data(), g.data(), eps);
    return g;
}

// groups has one number per point, in input order, with 0 for a point that joins no other; result
// is the number of groups.
struct GroupCase {
    const char *name;
    std::vector<xy_pt> pts;
    int32_t eps;
    std::vector<int32_t> groups;
    int32_t result;
};

// Two points join when |dx| and |dy| are both below eps, so a gap equal to eps separates them. In
// "diagonal cells meet", (0,4) and (4,0) put the lowest x and y at 0, and (1,1) and (2,2) stand on
// either side of the corner between two cells of side 2: both differences are 1, so they join. In
// "diagonal cells miss", (1,0) and (2,2) differ by 2 in y and stay apart.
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
    // Lives through the whole loop, so what one case leaves in the arrays is there for the next.
    // The fresh context of each case starts without it; a mismatch in the shared run alone points
    // to leftovers.
    Ctx shared;
    for (const GroupCase &c : kGroupCases) {
        SCOPED_TRACE(c.name);
        FailedChecks failed;
        Ctx fresh;
        // -2 is neither a group count nor the -1 of a failed call, so it cannot pass for a result.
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
    // The call gets this copy; kSample itself stays as the reference for the comparison below.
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
    // A real grouping has to come first: it leaves sizes and capacities in the context, without
    // which the checks for cleared sizes and kept capacities would show nothing.
    ASSERT_EQ(group_points(c.get(), size_of(pts), pts.data(), g.data(), 2), 3);
    const Sizes capacities = sizes(c->pmax);
    for (int32_t n : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<int32_t> untouched(pts.size(), 42);
        EXPECT_EQ(group_points(c.get(), n, pts.data(), untouched.data(), 2), 0);
        EXPECT_EQ(untouched, std::vector<int32_t>(pts.size(), 42));
        EXPECT_EQ(sizes(c->pn), Sizes{});
        EXPECT_EQ(sizes(c->pmax), capacities);
        // Null arrays are no error when there are no points; with n 1 the same null points give
        // -1.
        EXPECT_EQ(group_points(c.get(), n, nullptr, nullptr, 2), 0);
    }
}

// A bad argument fails as running out of memory does: the group array all 0
// (no earlier numbers left to pass for a result), the context as it was.
TEST(GroupPoints, BadArgumentsZeroTheGroupsAndLeaveTheContext)
{
    Ctx c;
    std::vector<xy_pt> pts = kSample;
    std::vector<int32_t> g(pts.size());
    ASSERT_EQ(group_points(c.get(), size_of(pts), pts.data(), g.data(), 2), 3);
    // Taken after a successful call, so the checks below compare with a context that is in use.
    const Sizes used = sizes(c->pn), capacities = sizes(c->pmax);
    // Comparing the addresses also catches an array that was freed and allocated again at the same
    // capacity.
    const std::vector<const void *> arrays = blocks(c.get());
    const std::vector<int32_t> zeros(pts.size(), 0);
    struct BadCall {
        const char *name;
        qrv_t *ctx;
        xy_pt *points;
        int32_t eps;
    };
    // Each row spoils one argument and keeps the others good. "no points" has to stay last: it
    // gets past the context and eps checks and resets the sizes in use, so a row after it would no
    // longer find them equal to used.
    for (const BadCall &call : {BadCall{"eps 0", c.get(), pts.data(), 0}, BadCall{"eps -1", c.get(), pts.data(), -1},
                                BadCall{"eps -4095", c.get(), pts.data(), -4095},
                                BadCall{"eps INT32_MIN", c.get(), pts.data(), INT32_MIN},
                                BadCall{"no context", nullptr, pts.data(), 2}, BadCall{"no points", c.get(), nullptr, 2}}) {
        SCOPED_TRACE(call.name);
        // 42 plays the numbers of an earlier call, so zeros afterwards prove that the failing call
        // cleared them.
        std::vector<int32_t> earlier(pts.size(), 42);
        EXPECT_EQ(group_points(call.ctx, size_of(pts), call.points, earlier.data(), call.eps), -1);
        EXPECT_EQ(earlier, zeros);
        // A call with a usable threshold starts over, sizes at 0; the memory stays.
        EXPECT_EQ(sizes(c->pn), call.points != nullptr ? used : Sizes{});
        EXPECT_EQ(sizes(c->pmax), capacities);
        EXPECT_EQ(blocks(c.get()), arrays);
    }
    // Without a group array there is nowhere to put the zeros, and the call still has to return
    // -1, also when several arguments are bad at once.
    EXPECT_EQ(group_points(c.get(), 13, pts.data(), nullptr, 2), -1);
    EXPECT_EQ(group_points(c.get(), 1, nullptr, nullptr, 2), -1);
    EXPECT_EQ(group_points(nullptr, 13, pts.data(), nullptr, 0), -1);
    // No entries to clear: nothing is written.
    for (int32_t n : {0, -1}) {
        std::vector<int32_t> untouched(pts.size(), 42);
        // A bad eps or a missing context outranks empty input: n 0 gives -1 here, but 0 when the
        // other arguments are good.
        EXPECT_EQ(group_points(c.get(), n, pts.data(), untouched.data(), 0), -1);
        EXPECT_EQ(group_points(nullptr, n, pts.data(), untouched.data(), 2), -1);
        EXPECT_EQ(untouched, std::vector<int32_t>(pts.size(), 42));
    }
}

TEST(GroupPoints, FewPointsAfterManyAllocateNothing)
{
    // 120 x 120 pixels, plus copies of (0,0): more columns, rows, boxes and
    // points per box than any small case needs.
    std::vector<xy_pt> many;
    // At one column per eps, 120 pixels with eps 2 make 60 columns, while the small case reaching
    // x = 101 needs 51.
    for (int32_t y = 0; y < 120; y++)
        for (int32_t x = 0; x < 120; x++)
            many.push_back({x, y});
    // A cell of side 2 at the origin holds 4 pixels; the copies bring it to 12 points.
    many.insert(many.end(), 8, xy_pt{0, 0});
    Ctx c;
    int32_t rc = -2;
    // Neighbouring pixels are 1 apart, below eps 2, so all 14408 points form group 1.
    EXPECT_EQ(group(c.get(), many, 2, &rc), std::vector<int32_t>(many.size(), 1));
    ASSERT_EQ(rc, 1);
    // Recorded once the largest input has been through; from here on neither capacities nor
    // addresses may change.
    const Sizes capacities = sizes(c->pmax);
    const std::vector<const void *> arrays = blocks(c.get());
    for (const GroupCase &k : kGroupCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(group(c.get(), k.pts, k.eps, &rc), k.groups);
        EXPECT_EQ(rc, k.result);
        // The size in use must follow the current input down, even though the capacity stays at
        // its peak.
        EXPECT_EQ(c->pn.def, size_of(k.pts));
        EXPECT_EQ(sizes(c->pmax), capacities);
        EXPECT_EQ(blocks(c.get()), arrays);
    }
}

// The full span is 4294967295, which wraps to -1 in 32 bits. With eps 2 a wrapped difference would
// make the two ends of the range look like neighbours, so several rows place points at both ends
// and expect them apart. The rows at the high end also test the threshold there: INT32_MAX - 2 and
// INT32_MAX are 2 apart, separate at eps 2 and joined at eps 3.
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
    // One context serves all rows, so eps and the position of the points change between calls on
    // the same storage.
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
