// Several threads grouping at once, each on its own context: the results are
// each thread's own, and the check counters see every failure exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "oracle.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

// The first two tests build one point set per thread from fixed seeds, and the oracle works out
// the expected groups on the main thread before any worker starts. Workers then run group_points
// on copies of their input and tally outcomes in their own slot of a shared vector. Expectations
// on those tallies run on the main thread, after the joins. The last test needs no context: it
// drives the check macro directly and watches its counters.
std::vector<xy_pt> random_points(uint64_t seed, int32_t n, int32_t span)
{
    Rng rng(seed);
    std::vector<xy_pt> pts(static_cast<size_t>(n));
    // Braced initialisation evaluates left to right, so x is drawn before y and a seed fixes the
    // whole set.
    for (xy_pt &p : pts)
        p = xy_pt{rng.below(span), rng.below(span)};
    return pts;
}

TEST(Threads, ContextsOnSeveralThreadsGroupIndependently)
{
    constexpr int kThreads = 4;
    std::vector<std::vector<xy_pt>> inputs;
    std::vector<std::vector<int32_t>> expected;
    for (int t = 0; t < kThreads; t++) {
        // Size, span and threshold all vary with t: thread 0 groups 1500 points at 2, thread 3
        // groups 3000 at 5. Results mixed up between threads would therefore show.
        inputs.push_back(random_points(100 + static_cast<uint64_t>(t), 1500 + 500 * t, 80 + 30 * t));
        expected.push_back(oracle::group(inputs.back(), 2 + t));
    }
    const int32_t failed_before = chk_err_total;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the joins.
        threads.emplace_back([&, t] {
            qrv_t *qrv = nullptr;
            if (ctx_create(&qrv) != 0) {
                wrong[static_cast<size_t>(t)]++;
                return;
            }
            for (int round = 0; round < 25; round++) {
                std::vector<xy_pt> pts = inputs[static_cast<size_t>(t)];
                // The -1 fill keeps an entry that the call leaves unwritten from passing as a 0.
                std::vector<int32_t> groups(pts.size(), -1);
                int rc = group_points(qrv, static_cast<int32_t>(pts.size()), pts.data(), groups.data(), 2 + t);
                if (rc != oracle::count(expected[static_cast<size_t>(t)]) || groups != expected[static_cast<size_t>(t)])
                    wrong[static_cast<size_t>(t)]++;
            }
            ctx_destroy(qrv);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
    EXPECT_EQ(chk_err_total, failed_before);
}

// Threads sharing one context: every call either gives its own right groups or
// returns -1 at once with the group array all 0; none harms another's call.
TEST(Threads, OneContextFromSeveralThreadsIsRefusedNotShared)
{
    constexpr int kThreads = 4, kRounds = 8;
    std::vector<std::vector<xy_pt>> inputs;
    std::vector<std::vector<int32_t>> expected;
    for (int t = 0; t < kThreads; t++) {
        inputs.push_back(random_points(300 + static_cast<uint64_t>(t), 3000 + 1000 * t, 150 + 40 * t));
        expected.push_back(oracle::group(inputs.back(), 2 + t));
    }
    qrv_t *qrv = nullptr;
    ASSERT_EQ(ctx_create(&qrv), 0);
    std::vector<int> wrong(kThreads, 0), right(kThreads, 0);
    // A start gate: each thread spins until all four have arrived, so that their calls overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const size_t k = static_cast<size_t>(t);
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // A refused call is retried, so that every thread also gets calls through.
            for (int round = 0, tries = 0; round < kRounds && tries < 100000; tries++) {
                std::vector<xy_pt> pts = inputs[k];
                std::vector<int32_t> groups(pts.size(), -1);
                int rc = group_points(qrv, static_cast<int32_t>(pts.size()), pts.data(), groups.data(), 2 + t);
                // A -1 counts as a refusal only if every entry was also zeroed; otherwise it falls
                // through and is tallied as wrong.
                if (rc == -1 && std::all_of(groups.begin(), groups.end(), [](int32_t v) { return v == 0; })) {
                    std::this_thread::yield();
                    // This skips round++ but still uses up a try, so the loop ends even if
                    // refusals never stop.
                    continue;
                }
                round++;
                if (rc == oracle::count(expected[k]) && groups == expected[k])
                    right[k]++;
                else
                    wrong[k]++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
        // A thread that runs out of tries falls short of 8 here, so starvation fails the test
        // instead of hanging it.
        EXPECT_EQ(right[static_cast<size_t>(t)], kRounds) << "thread " << t;
    }
    ctx_destroy(qrv);
}

TEST(Threads, FailedChecksCountOnceAndGuardOnlyTheirOwnThread)
{
    // One thread fails checks while another passes them: every failure is
    // counted, and the passes elsewhere never clear the failing thread's result.
    constexpr int kFailures = 300;
    const int32_t failed_before = chk_err_total;
    // Only the failing thread writes this, and it is read after the join, so a plain int is
    // enough.
    int held = 0;
    testing::internal::CaptureStdout();
    std::thread failing([&] {
        for (int i = 0; i < kFailures; i++) {
            CHKA(0, 1, 0);
            // Yielding between the failed check and the read gives the passing thread a chance to
            // run in the gap. Each read must still add 1 for held to reach 300.
            std::this_thread::yield();
            held += chk_err_last;
        }
    });
    std::thread passing([] {
        for (int i = 0; i < 20000; i++)
            CHKA(0, 0, 1);
    });
    failing.join();
    passing.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chk_err_total - failed_before, kFailures);
    EXPECT_EQ(held, kFailures);
}

} // namespace
