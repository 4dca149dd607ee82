// Inputs that stress the library's limits: coordinates over the whole 32-bit
// range, huge thresholds, and an allocation failing at every possible point.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "oracle.h"
#include "context_guard.h"
#include "varkel.h"
#include "varkel_testing.h"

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

std::vector<xy_pt> full_range(std::mt19937_64 &rng, size_t n)
{
    std::vector<xy_pt> p(n);
    for (auto &v : p)
        v = {static_cast<int32_t>(rng()), static_cast<int32_t>(rng())};
    return p;
}

// Clusters of near points at both ends of the range, so every group crosses
// cell borders while the span is as wide as it gets.
std::vector<xy_pt> far_clusters(std::mt19937_64 &rng, size_t n, int32_t spread)
{
    const int64_t corners[4][2] = {{INT32_MIN, INT32_MIN},
                                   {INT32_MAX - spread, INT32_MAX - spread},
                                   {INT32_MIN, INT32_MAX - spread},
                                   {0, 0}};
    std::vector<xy_pt> p(n);
    for (auto &v : p) {
        const int64_t *c = corners[rng() % 4];
        v = {static_cast<int32_t>(c[0] + static_cast<int64_t>(rng() % (spread + 1u))),
             static_cast<int32_t>(c[1] + static_cast<int64_t>(rng() % (spread + 1u)))};
    }
    return p;
}

const int32_t kWideEps[] = {1, 2, 3, 4095, 4096, 1 << 20, INT32_MAX};

TEST(WideSpan, MatchesOracleOverTheWholeRange)
{
    Ctx c;
    for (int32_t eps : kWideEps) {
        for (uint64_t seed = 0; seed < 40; seed++) {
            std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(eps));
            SCOPED_TRACE(testing::Message() << "eps " << eps << " seed " << seed);
            size_t n = 1 + rng() % 300;
            expect_oracle(c.get(), full_range(rng, n), eps);
            expect_oracle(c.get(), far_clusters(rng, n, eps > 1000 ? 6000 : 6 * eps), eps);
        }
    }
    EXPECT_EQ(chk_err_total, 0);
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
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(testing::Message() << "case " << k);
        expect_oracle(c.get(), cases[k].pts, cases[k].eps);
    }
    EXPECT_EQ(chk_err_total, 0);
}

// A tall box under a huge eps: the y order is found by comparison, not by one
// bucket per offset; a staircase of diagonal cells exercises the frontiers.
TEST(WideSpan, HugeEpsStaircases)
{
    Ctx c;
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        int32_t eps = static_cast<int32_t>((1 << 24) + rng() % (1 << 24));
        std::vector<xy_pt> p;
        for (int cell = 0; cell < 4; cell++)
            for (int k = 0; k < 12; k++)
                p.push_back({static_cast<int32_t>(int64_t{cell} * eps + static_cast<int64_t>(rng() % eps)),
                             static_cast<int32_t>(int64_t{cell % 2} * eps +
                                                  static_cast<int64_t>(rng() % eps) - (1 << 30))});
        expect_oracle(c.get(), p, eps);
    }
    EXPECT_EQ(chk_err_total, 0);
}

TEST(WideSpan, MemoryFollowsThePoints)
{
    const int32_t n = 100000;
    std::mt19937_64 rng(1);
    std::vector<xy_pt> p = full_range(rng, n);
    Ctx c;
    int rc = 0;
    std::vector<int32_t> g = run(c.get(), p, 2, &rc);
    EXPECT_EQ(rc, 0);
    const qrv_sizes_t &m = c.get()->pmax;
    for (int32_t cap : {m.def, m.box, m.BT_x, m.BT_y, m.cmp_lst1, m.cmp_lst2, m.sort_work,
                        m.sort_chk, m.cell_a, m.cell_b})
        EXPECT_LE(cap, 3 * n);
    EXPECT_EQ(chk_err_total, 0);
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
    std::mt19937_64 rng(3);
    std::vector<xy_pt> dense(600);
    for (auto &v : dense)
        v = {static_cast<int32_t>(rng() % 60), static_cast<int32_t>(rng() % 60)};
    std::vector<xy_pt> tall(300);
    for (auto &v : tall)
        v = {static_cast<int32_t>(rng() % 3000000), static_cast<int32_t>(rng() % 3000000)};
    return {{"dense", dense, 3}, {"wide", full_range(rng, 400), 2}, {"tall boxes", tall, 1000000}};
}

TEST(AllocationFailure, EveryAllocationOfACallFailsCleanly)
{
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
            varkel_alloc_countdown = 0;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(g, std::vector<int32_t>(w.pts.size(), 0));
            // The context stays usable and the next call starts over.
            g = run(c.get(), w.pts, w.eps, &rc);
            EXPECT_EQ(g, want);
            EXPECT_EQ(rc, oracle::count(want));
        }
    }
    EXPECT_EQ(chk_err_total, 0);
}

// Growth of arrays that already hold a block goes through realloc: a failure
// there must keep the old block usable.
TEST(AllocationFailure, GrowingAUsedContext)
{
    std::mt19937_64 rng(9);
    std::vector<xy_pt> small(50), big(3000);
    for (auto &v : small)
        v = {static_cast<int32_t>(rng() % 20), static_cast<int32_t>(rng() % 20)};
    for (auto &v : big)
        v = {static_cast<int32_t>(rng() % 400), static_cast<int32_t>(rng() % 400)};
    const std::vector<int32_t> want_big = oracle::group(big, 4);
    for (long k = 1;; k++) {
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
        g = run(c.get(), big, 4, &rc);
        EXPECT_EQ(g, want_big);
    }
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
    std::vector<int32_t> g(pts.size(), 0);
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1); // no context yet

    varkel_alloc_countdown = 1;
    EXPECT_EQ(grp_init(), -1);
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1);

    ASSERT_EQ(grp_init(), 0);
    for (long k = 1; k <= 6; k++) {
        varkel_alloc_countdown = k;
        int rc = grp_exec(5, pts.data(), g.data(), 2);
        varkel_alloc_countdown = 0;
        if (rc == -1) {
            EXPECT_EQ(g, std::vector<int32_t>(5, 0));
        }
    }
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), 2);
    EXPECT_EQ(g, (std::vector<int32_t>{1, 1, 2, 2, 0}));
    grp_term();
    grp_term();
    EXPECT_EQ(grp_exec(5, pts.data(), g.data(), 2), -1);
}

} // namespace
