// The C++ interface: the same labels as the C one, statistics copied out,
// errors as std::error_code, engines that move.
#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include "varkel_engine.hpp"

namespace {

// Groups the same small inputs through the C++ wrapper, checking copied results, caller-owned
// labels, error codes and moves of the engine handle.
TEST(EngineHpp, GroupsLikeTheCInterface)
{
    auto made = varkel::engine::create();
    ASSERT_TRUE(made.has_value());
    varkel::engine eng = std::move(made).value();
    const std::vector<xy_pt> pts = {{0, 0}, {9, 9}, {1, 1}, {10, 10}, {50, 50}};
    auto got = eng.group(pts, 2, {.threads = 2, .stats = true});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count(), 2);
    // Labels number groups by their earliest point: (0,0) and (1,1) form 1, (9,9) and (10,10) form
    // 2, and the lone (50,50) gets 0.
    EXPECT_EQ(std::vector<int32_t>(got->labels().begin(), got->labels().end()),
              (std::vector<int32_t>{1, 2, 1, 2, 0}));
    ASSERT_EQ(got->stats().size(), 2u);
    // Group g sits at index g - 1, and first is a zero-based point index; group 2 sums x as 9 + 10
    // = 19.
    EXPECT_EQ(got->stats()[1].first, 1);
    EXPECT_EQ(got->stats()[1].sum_x, 19);
    EXPECT_EQ(got->stats()[0].x_max, 1);

    std::vector<int32_t> labels(pts.size());
    int32_t count = -1;
    // A false error code means success. Default options ask for no statistics, so last_stats is
    // empty despite the earlier call.
    EXPECT_FALSE(eng.group_into(pts, labels, 2, {}, count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(eng.last_stats().empty());
    EXPECT_GT(eng.bytes(), 0);
}

TEST(EngineHpp, ErrorsAsErrorCodes)
{
    varkel::engine eng = varkel::engine::create().value();
    const std::vector<xy_pt> pts = {{0, 0}, {1, 1}};
    auto bad = eng.group(pts, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), varkel::errc::invalid_argument);
    // The code must also match the standard condition, so callers can test it without varkel's
    // enum.
    EXPECT_EQ(bad.error(), std::errc::invalid_argument);
    EXPECT_STREQ(bad.error().category().name(), "varkel");
    EXPECT_THROW(std::move(bad).value(), std::system_error);

    // One label slot for two points must be refused.
    std::vector<int32_t> short_labels(1);
    int32_t count = 0;
    EXPECT_EQ(eng.group_into(pts, short_labels, 2, {}, count), varkel::errc::invalid_argument);
    EXPECT_EQ(eng.group(pts, 2, {.threads = -3}).error(), varkel::errc::invalid_argument);

    // No points is a success with zero groups, not an error.
    auto empty = eng.group({}, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_TRUE(empty->labels().empty());
}

TEST(EngineHpp, MovedEngineKeepsWorking)
{
    varkel::engine a = varkel::engine::create().value();
    varkel::engine b = std::move(a);
    EXPECT_EQ(a.native_handle(), nullptr);
    const std::vector<xy_pt> pts = {{0, 0}, {0, 0}};
    EXPECT_EQ(b.group(pts, 1)->count(), 1);
    // A moved-from engine reports an error until move assignment gives it a handle again.
    EXPECT_EQ(a.group(pts, 1).error(), varkel::errc::invalid_argument);
    a = std::move(b);
    EXPECT_EQ(a.group(pts, 1)->count(), 1);
}

} // namespace
