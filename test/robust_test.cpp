// Inputs that stress the library's limits: coordinates over the whole 32-bit
// range, huge thresholds, and an allocation failing at every possible point.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "oracle.h"
#include "test_rng.h"
#include "varkel.h"
#include "varkel_testing.h"
#include "work_arrays.h"

namespace {

std::vector<int32_t> run(qrv_t *q, std::vector<xy_pt> pts, int32_t eps, int *rc)
{
    std::vector<int32_t> g(pts.size(), -7);
    *rc = group_points(q, static_cast<int32_t>(pts.size()), pts.data(), g.data(), eps);
    return g;
}

void expect_oracle(qrv_t *q, const std::vector<xy_pt> &pts, int32_t eps)
{
    int rc = 0;
    std::vector<int32_t> got = run(q, pts, eps, &rc);
    std::vector<int32_t> want = oracle::group(pts, eps);
    ASSERT_EQ(got, want);
    EXPECT_EQ(rc, oracle::count(want));
}

std::vector<xy_pt> full_range(Rng &rng, size_t n)
{
    std::vector<xy_pt> p(n);
    for (auto &v : p) {
        const int32_t x = rng.any32();
        v = {x, rng.any32()};
    }
    return p;
}

// Clusters of near points at both ends of the range, so every group crosses
// cell borders while the span is as wide as it gets.
std::vector<xy_pt> far_clusters(Rng &rng, size_t n, int32_t spread)
{
    const int64_t corners[4][2] = {{INT32_MIN, INT32_MIN},
                                   {INT32_MAX - spread, INT32_MAX - spread},
                                   {INT32_MIN, INT32_MAX - spread},
                                   {0, 0}};
    std::vector<xy_pt> p(n);
    for (auto &v : p) {
        const int64_t *c = corners[rng.below(4)];
        const int64_t dx = rng.range(0, spread);
        v = {static_cast<int32_t>(c[0] + dx), static_cast<int32_t>(c[1] + rng.range(0, spread))};
    }
    return p;
}

const int32_t kWideEps[] = {1, 2, 3, 4095, 4096, 1 << 20, INT32_MAX};

TEST(WideSpan, MatchesOracleOverTheWholeRange)
{
    Ctx c;
    FailedChecks failed;
    for (int32_t eps : kWideEps) {
        for (uint64_t seed = 0; seed < 40; seed++) {
            Rng rng(seed * 7919 + static_cast<uint64_t>(eps));
            SCOPED_TRACE(testing::Message() << "eps " << eps << " seed " << seed);
            size_t n = static_cast<size_t>(rng.range(1, 300));
            expect_oracle(c.get(), full_range(rng, n), eps);
            expect_oracle(c.get(), far_clusters(rng, n, eps > 1000 ? 6000 : 6 * eps), eps);
        }
    }
    EXPECT_EQ(failed(), 0);
}

TEST(WideSpan, RangeEndsAndBorderPairs)
{
    const xy_pt lo{INT32_MIN, INT32_MIN}, hi{INT32_MAX, INT32_MAX};
    struct Case {
        std::vector<xy_pt> pts;
        int32_t eps;
    } cases[] = {
        {{lo, hi}, 1},
        {{lo, hi}, INT32_MAX},
        {{lo, {INT32_MIN + 1, INT32_MIN + 1}, hi, {INT32_MAX - 1, INT32_MAX}}, 2},
        {{lo, {INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}, hi, {0, 0}}, INT32_MAX},
        {{{-1, 0}, {INT32_MAX - 1, 0}, {INT32_MIN, 0}}, INT32_MAX},
        {{{0, INT32_MIN}, {0, -2}, {0, INT32_MAX - 1}}, INT32_MAX},
        {{lo, hi, lo, hi}, 1},
    };
    Ctx c;
    FailedChecks failed;
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(testing::Message() << "case " << k);
        expect_oracle(c.get(), cases[k].pts, cases[k].eps);
    }
    EXPECT_EQ(failed(), 0);
}

// A tall box under a huge eps: the y order is found by comparison, not by one
// bucket per offset; a staircase of diagonal cells exercises the frontiers.
TEST(WideSpan, HugeEpsStaircases)
{
    Ctx c;
    FailedChecks failed;
    Rng rng(5);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const int32_t eps = (1 << 24) + rng.below(1 << 24);
        std::vector<xy_pt> p;
        for (int cell = 0; cell < 4; cell++)
            for (int k = 0; k < 12; k++) {
                const int64_t x = int64_t{cell} * eps + rng.below(eps);
                p.push_back({static_cast<int32_t>(x),
                             static_cast<int32_t>(int64_t{cell % 2} * eps + rng.below(eps) - (1 << 30))});
            }
        expect_oracle(c.get(), p, eps);
    }
    EXPECT_EQ(failed(), 0);
}

TEST(WideSpan, MemoryFollowsThePoints)
{
    const int32_t n = 100000;
    Rng rng(1);
    std::vector<xy_pt> p = full_range(rng, n);
    Ctx c;
    FailedChecks failed;
    int rc = 0;
    std::vector<int32_t> g = run(c.get(), p, 2, &rc);
    EXPECT_EQ(rc, 0);
    for (int32_t cap : sizes(c->pmax)) // every work array
        EXPECT_LE(cap, 3 * n);
    EXPECT_EQ(failed(), 0);
}

// Counts the allocations one call makes on a fresh context.
long allocations_of(const std::vector<xy_pt> &pts, int32_t eps)
{
    Ctx c;
    std::vector<xy_pt> p = pts;
    std::vector<int32_t> g(p.size());
    varkel_alloc_countdown = LONG_MAX;
    group_points(c.get(), static_cast<int32_t>(p.size()), p.data(), g.data(), eps);
    long used = LONG_MAX - varkel_alloc_countdown;
    varkel_alloc_countdown = 0;
    return used;
}

struct Workload {
    const char *name;
    std::vector<xy_pt> pts;
    int32_t eps;
};

std::vector<Workload> failure_workloads()
{
    Rng rng(3);
    std::vector<xy_pt> dense(600);
    for (auto &v : dense) {
        const int32_t x = rng.below(60);
        v = {x, rng.below(60)};
    }
    std::vector<xy_pt> tall(300);
    for (auto &v : tall) {
        const int32_t x = rng.below(3000000);
        v = {x, rng.below(3000000)};
    }
    return {{"dense", dense, 3}, {"wide", full_range(rng, 400), 2}, {"tall boxes", tall, 1000000}};
}

TEST(AllocationFailure, EveryAllocationOfACallFailsCleanly)
{
    FailedChecks failed;
    for (const Workload &w : failure_workloads()) {
        const long total = allocations_of(w.pts, w.eps);
        ASSERT_GT(total, 0);
        const std::vector<int32_t> want = oracle::group(w.pts, w.eps);
        for (long k = 1; k <= total; k++) {
            SCOPED_TRACE(testing::Message() << w.name << ": allocation " << k << " of " << total);
            Ctx c;
            int rc = 0;
            varkel_alloc_countdown = k;
            std::vector<int32_t> g = run(c.get(), w.pts, w.eps, &rc);
            EXPECT_EQ(varkel_alloc_countdown, 0) << "allocation not reached";
            varkel_alloc_countdown = 0;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(g, std::vector<int32_t>(w.pts.size(), 0));
            // The context stays usable and the next call starts over.
            g = run(c.get(), w.pts, w.eps, &rc);
            EXPECT_EQ(g, want);
            EXPECT_EQ(rc, oracle::count(want));
        }
    }
    EXPECT_EQ(failed(), 0);
}

// Growth of arrays that already hold a block goes through realloc: a failure
// there must keep the old block usable.
TEST(AllocationFailure, GrowingAUsedContext)
{
    Rng rng(9);
    std::vector<xy_pt> small(50), big(3000);
    for (auto &v : small) {
        const int32_t x = rng.below(20);
        v = {x, rng.below(20)};
    }
    for (auto &v : big) {
        const int32_t x = rng.below(400);
        v = {x, rng.below(400)};
    }
    const std::vector<int32_t> want_big = oracle::group(big, 4);
    // Allocation k fails for k = 1, 2, ... until the call makes fewer than k.
    long k = 1;
    for (;; k++) {
        ASSERT_LT(k, 10000) << "the call never stops allocating";
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        Ctx c;
        int rc = 0;
        run(c.get(), small, 4, &rc);
        varkel_alloc_countdown = k;
        std::vector<int32_t> g = run(c.get(), big, 4, &rc);
        bool failed = varkel_alloc_countdown == 0;
        varkel_alloc_countdown = 0;
        if (!failed) {
            EXPECT_EQ(g, want_big); // k ran past the call's allocations
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(g, std::vector<int32_t>(big.size(), 0));
        g = run(c.get(), big, 4, &rc);
        EXPECT_EQ(g, want_big);
    }
    EXPECT_GT(k, 1) << "growing the context allocated nothing";
}

TEST(AllocationFailure, ContextCreation)
{
    qrv_t *q = reinterpret_cast<qrv_t *>(&q);
    varkel_alloc_countdown = 1;
    EXPECT_EQ(ctx_create(&q), -1);
    EXPECT_EQ(q, nullptr);
    varkel_alloc_countdown = 0;
}

TEST(AllocationFailure, SharedLibraryEntryPoints)
{
    std::vector<xy_pt> pts = {{0, 0}, {1, 1}, {5, 5}, {6, 5}, {9, 0}};
    // Without a context the call fails as group_points fails: the group array all 0.
    std::vector<int32_t> g(pts.size(), 9);
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1); // no context yet
    EXPECT_EQ(g, std::vector<int32_t>(5, 0));

    varkel_alloc_countdown = 1;
    EXPECT_EQ(grp_init(), -1);
    EXPECT_EQ(varkel_alloc_countdown, 0);
    std::fill(g.begin(), g.end(), 9);
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1);
    EXPECT_EQ(g, std::vector<int32_t>(5, 0));

    // On a fresh context, allocation k of the first call fails for k = 1, 2,
    // ... until the call makes fewer than k: every one has then failed once.
    const std::vector<int32_t> want = {1, 1, 2, 2, 0};
    long k = 1;
    for (;; k++) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        ASSERT_LT(k, 1000) << "the call never stops allocating";
        ASSERT_EQ(grp_init(), 0);
        std::fill(g.begin(), g.end(), 9);
        varkel_alloc_countdown = k;
        const int rc = grp_exec(5, pts.data(), g.data(), 2);
        const bool fired = varkel_alloc_countdown == 0;
        varkel_alloc_countdown = 0;
        if (!fired) {
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(g, want);
            grp_term();
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(g, std::vector<int32_t>(5, 0));
        EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), 2); // the context stays usable
        EXPECT_EQ(g, want);
        grp_term();
    }
    // As many as the same call makes through a context of its own.
    EXPECT_EQ(k - 1, allocations_of(pts, 2));
    EXPECT_GT(k, 1);

    ASSERT_EQ(grp_init(), 0);
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), 2);
    EXPECT_EQ(g, want);
    grp_term();
    grp_term();
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1);
    EXPECT_EQ(g, std::vector<int32_t>(5, 0));
}

} // namespace
