// vk_cancel: a call on a large input, cancelled from another thread at
// several delays, returns VK_ECANCELED with every output 0 (or, when it
// finished first, exactly what an uncancelled call gives), for every entry
// and path on one and two threads; the engine then gives the right answer
// again. A cancel made before a call never stops it; the C++ engine's
// cancel() ends its call with errc::canceled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine_guard.h"
#include "test_rng.h"
#include "varkel_engine.h"
#include "varkel_engine.hpp"

namespace {

struct Outputs {
    int32_t result = 0;
    std::vector<int32_t> labels;
    std::vector<uint8_t> core;
};

// One entry on one input: fills out (junk first, so that "all 0" means written) and returns the call's result.
using Call = std::function<int32_t(vk_engine *, Outputs &)>;

struct Case {
    std::string name;
    Call call;
};

// GoogleTest would print the std::function as raw bytes, some of them never written.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<xy_pt> random_points(int32_t n, int32_t side, uint64_t seed)
{
    Rng rng(seed);
    std::vector<xy_pt> pts(static_cast<size_t>(n));
    for (xy_pt &p : pts)
        p = {rng.below(side), rng.below(side)};
    return pts;
}

Call group_call(int32_t n, int32_t side, int32_t eps, int threads)
{
    auto pts = std::make_shared<std::vector<xy_pt>>(random_points(n, side, 11));
    return [=](vk_engine *e, Outputs &out) {
        out.labels.assign(pts->size(), -7);
        vk_options opt{threads, 1};
        return vk_group(e, static_cast<int32_t>(pts->size()), pts->data(), eps, &opt, out.labels.data());
    };
}

Call density_call(int32_t n, int32_t side, double eps, int32_t min_samples, int metric, bool integer, int threads)
{
    auto pts = std::make_shared<std::vector<xy_pt>>(random_points(n, side, 12));
    auto xy = std::make_shared<std::vector<double>>();
    for (const xy_pt &p : *pts) {
        xy->push_back(p.x + 0.25);
        xy->push_back(p.y - 0.5);
    }
    return [=](vk_engine *e, Outputs &out) {
        out.labels.assign(pts->size(), -7);
        out.core.assign(pts->size(), 7);
        vk_density_options opt{threads, 1, min_samples, metric};
        const int32_t count = static_cast<int32_t>(pts->size());
        return integer ? vk_density_i32(e, count, pts->data(), eps, &opt, out.labels.data(), out.core.data())
                       : vk_density_f64(e, count, xy->data(), eps, &opt, out.labels.data(), out.core.data());
    };
}

Call mask_call(int32_t side, int32_t eps, int threads)
{
    auto mask = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(side) * static_cast<size_t>(side));
    Rng rng(13);
    for (uint8_t &b : *mask)
        b = rng.chance(45) ? 1 : 0;
    return [=](vk_engine *e, Outputs &out) {
        out.labels.assign(mask->size(), -7);
        vk_options opt{threads, 1};
        return vk_label_mask(e, side, side, mask->data(), side, eps, &opt, out.labels.data());
    };
}

// Runs call on a thread of its own; this thread cancels it over and over, from delay on, until it returns.
Outputs run_cancelled(vk_engine *e, const Call &call, std::chrono::microseconds delay)
{
    Outputs out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        out.result = call(e, out);
        done.store(true, std::memory_order_release);
    });
    const auto start = std::chrono::steady_clock::now();
    while (!done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() - start >= delay)
            vk_cancel(e);
        std::this_thread::yield();
    }
    worker.join();
    return out;
}

bool all_zero(const Outputs &out)
{
    for (int32_t v : out.labels)
        if (v != 0)
            return false;
    for (uint8_t v : out.core)
        if (v != 0)
            return false;
    return true;
}

void expect_same(const Outputs &got, const Outputs &want)
{
    EXPECT_EQ(got.result, want.result);
    EXPECT_TRUE(got.labels == want.labels);
    EXPECT_TRUE(got.core == want.core);
}

class CancelEntry : public testing::TestWithParam<Case> {};

TEST_P(CancelEntry, StopsWithZerosAndLeavesTheEngineUsable)
{
    const Call &call = GetParam().call;
    Outputs want;
    {
        Engine fresh;
        want.result = call(fresh.e, want);
        ASSERT_GE(want.result, 0);
    }
    Engine eng;
    // Until a cancel lands while the call runs: the first loses only to a thread kept off the processor.
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        Outputs got = run_cancelled(eng.e, call, std::chrono::microseconds(0));
        if (got.result == VK_ECANCELED) {
            seen = true;
            EXPECT_TRUE(all_zero(got));
            EXPECT_EQ(vk_stats(eng.e), nullptr);
            EXPECT_EQ(vk_label_stats(eng.e), nullptr);
            EXPECT_EQ(vk_cluster_stats_get(eng.e), nullptr);
        } else {
            expect_same(got, want);
        }
    }
    EXPECT_TRUE(seen) << "no cancel landed in 20 calls";
    // Later, in later stages: cancelled with zeros, or finished with the whole answer.
    for (int us : {300, 1000, 3000, 10000, 20000, 40000, 80000}) {
        SCOPED_TRACE("cancel from " + std::to_string(us) + " us");
        Outputs got = run_cancelled(eng.e, call, std::chrono::microseconds(us));
        if (got.result == VK_ECANCELED)
            EXPECT_TRUE(all_zero(got));
        else
            expect_same(got, want);
    }
    Outputs again;
    again.result = call(eng.e, again);
    expect_same(again, want);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CancelEntry,
    testing::Values(Case{"group_sort_1", group_call(1 << 20, 40000, 3, 1)},
                    Case{"group_sort_2", group_call(1 << 20, 40000, 3, 2)},
                    Case{"group_raster_1", group_call(1 << 20, 1500, 2, 1)},
                    Case{"group_raster_2", group_call(1 << 20, 1500, 2, 2)},
                    Case{"density_f64_1", density_call(1 << 18, 3000, 4.0, 5, VK_EUCLIDEAN, false, 1)},
                    Case{"density_f64_2", density_call(1 << 18, 3000, 4.0, 5, VK_MANHATTAN, false, 2)},
                    Case{"density_by_group_2", density_call(1 << 20, 40000, 3.0, 2, VK_CHEBYSHEV, true, 2)},
                    Case{"mask_eps1_2", mask_call(2048, 1, 2)}, Case{"mask_eps2_1", mask_call(2048, 2, 1)},
                    Case{"mask_eps2_2", mask_call(2048, 2, 2)}, Case{"mask_eps5_2", mask_call(1024, 5, 2)}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Cancels made with no call in progress are lost: the next call runs to its end.
TEST(Cancel, BeforeACallDoesNotStopIt)
{
    const Call call = group_call(1 << 16, 2000, 3, 2);
    Outputs want;
    {
        Engine fresh;
        want.result = call(fresh.e, want);
    }
    Engine eng;
    vk_cancel(eng.e);
    vk_cancel(eng.e);
    Outputs got;
    got.result = call(eng.e, got);
    expect_same(got, want);
    // Nor after a call that was cancelled: its cancel ends with it.
    while (run_cancelled(eng.e, call, std::chrono::microseconds(0)).result != VK_ECANCELED) {
    }
    Outputs after;
    after.result = call(eng.e, after);
    expect_same(after, want);
    vk_cancel(nullptr);
}

TEST(Cancel, CppEngineReportsCanceled)
{
    const auto pts = random_points(1 << 20, 40000, 14);
    auto eng = varkel::engine::create();
    ASSERT_TRUE(eng.has_value());
    varkel::result<varkel::grouping> got = varkel::errc::invalid_argument;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            got = eng->group(pts, 3, {.threads = 2, .stats = true});
            done.store(true, std::memory_order_release);
        });
        while (!done.load(std::memory_order_acquire)) {
            eng->cancel();
            std::this_thread::yield();
        }
        worker.join();
        if (!got)
            break;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), varkel::errc::canceled);
    EXPECT_EQ(got.error(), std::errc::operation_canceled);
    EXPECT_EQ(got.error().message(), "call cancelled");
    auto again = eng->group(pts, 3);
    ASSERT_TRUE(again.has_value());
    EXPECT_GT(again->count(), 0);
}

} // namespace
