// The benchmark's point sets: the draw sequence, the spreading of one draw
// over a range, and the point sets the benchmark starts with.
#include <gtest/gtest.h>

#include <string>

#include "failed_checks.h"
#include "varkel.h"
#include "varkel_test_random.h"

namespace {

// Several tests may share one process, so each starts the sequence afresh.
class RandomPoints : public testing::Test {
protected:
    void SetUp() override { rand_state = 1; }
};

TEST_F(RandomPoints, DrawsFromStateOneStartWithTheKnownSequence)
{
    const int32_t expected[] = {41, 18467, 6334, 26500};
    for (int32_t e : expected)
        EXPECT_EQ(rand_draw(), e);
}

TEST(CoordFromDraw, SpreadsOverTheRangePlusOneAndTruncatesTowardZero)
{
    struct {
        int32_t draw, lo, hi, expected;
    } const cases[] = {
        {0, 0, 100, 0},              // the lowest draw gives the lower bound
        {32767, 0, 100, 101},        // the highest gives the upper bound + 1
        {0, -100, 0, -100},          // a negative lower bound only from draw 0
        {1, -100, 0, -99},           // -99.997 truncates up, not down
        {162, -100, 0, -99},         // -99.5
        {32767, -100, 0, 1},
        {32767, -5000, -1000, -999}, // all negative: the top also truncates
        {16358, -1000, 1000, -1},    // -1.057
        {16359, -1000, 1000, 0},     // -0.996: 0 collects (-1, 1)
        {16391, -1000, 1000, 0},     // 0.958
        {16392, -1000, 1000, 1},     // 1.019
    };
    for (const auto &c : cases)
        EXPECT_EQ(coord_from_draw(c.draw, c.lo, c.hi), c.expected)
            << "draw " << c.draw << " over " << c.lo << ".." << c.hi;
}

TEST_F(RandomPoints, FirstPointSetsOfTheBenchmark)
{
    xy_pt pts[2];
    FailedChecks failed;
    gen_random_points(0, 100, 0, 200, 1, pts);
    EXPECT_EQ(pts[0].x, 0);
    EXPECT_EQ(pts[0].y, 113);
    gen_random_points(0, 100, 0, 200, 2, pts);
    EXPECT_EQ(pts[0].x, 19);
    EXPECT_EQ(pts[0].y, 162);
    EXPECT_EQ(pts[1].x, 59);
    EXPECT_EQ(pts[1].y, 96);
    EXPECT_EQ(failed(), 0);
}

TEST_F(RandomPoints, ReversedBoundsAreReportedAndUsedAnyway)
{
    FreshCheckCount failed; // both reports must print
    xy_pt pt;
    testing::internal::CaptureStdout();
    gen_random_points(5, 3, 0, 0, 1, &pt);
    gen_random_points(0, 0, -1, -2, 1, &pt);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed(), 2);
    EXPECT_NE(out.find("*** CHKB error <== test/varkel_test_random.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find(") x_min(5) x_min(5) x_max(3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(") y_min(-1) y_min(-1) y_max(-2)\n"), std::string::npos) << out;

    // The formula runs on with the width -1: x = 5 - 41/32767, y = 18467/32767.
    rand_state = 1;
    gen_random_points(5, 3, 0, 0, 1, &pt);
    EXPECT_EQ(pt.x, 4);
    EXPECT_EQ(pt.y, 0);
}

} // namespace
