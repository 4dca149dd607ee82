// The fast engine against group_points and the brute-force reference: the same
// numbers for every point on every shape, for 1, 2 and 4 threads; statistics
// equal to a plain recomputation from the labels; every error code; every
// allocation failing in turn; several engines on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine_guard.h"
#include "oracle.h"
#include "plain_stats.h"
#include "test_rng.h"
#include "varkel.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

using Points = std::vector<xy_pt>;

// Threads from 4096 points a thread, as the engine ran them before it kept
// small calls on one: the inputs here stay small and still run every pass threaded.
[[maybe_unused]] const bool small_teams = (varkel_engine_points_per_thread = 4096, true);

struct Result {
    int32_t g = 0;
    std::vector<int32_t> groups;
};

Result run_engine(vk_engine *e, const Points &pts, int32_t eps, int threads, bool stats)
{
    Result r;
    r.groups.assign(pts.size(), -7);
    vk_options opt{threads, stats ? 1 : 0};
    r.g = vk_group(e, static_cast<int32_t>(pts.size()), pts.data(), eps, &opt, r.groups.data());
    return r;
}

Result run_library(const Points &pts, int32_t eps)
{
    Result r;
    qrv_t *ctx = nullptr;
    if (ctx_create(&ctx) != 0)
        throw std::runtime_error("no context");
    Points copy = pts;
    r.groups.assign(pts.size(), 0);
    r.g = group_points(ctx, static_cast<int32_t>(copy.size()), copy.data(), r.groups.data(), eps);
    ctx_destroy(ctx);
    return r;
}

// The engine equals `want` on 1, 2 and 4 threads, with and without statistics,
// leaves the points as they were, and its statistics are the recomputed ones.
void expect_engine(vk_engine *e, const Points &pts, int32_t eps, const Result &want, const std::string &what)
{
    const Points before = pts;
    for (int threads : {1, 2, 4}) {
        for (bool stats : {false, true}) {
            Result got = run_engine(e, pts, eps, threads, stats);
            ASSERT_EQ(got.g, want.g) << what << " threads " << threads << " stats " << stats;
            for (size_t i = 0; i < pts.size(); i++)
                ASSERT_EQ(got.groups[i], want.groups[i])
                    << what << " point " << i << " (" << pts[i].x << "," << pts[i].y << ") threads " << threads;
            if (!stats) {
                EXPECT_EQ(vk_stats(e), nullptr) << what;
                continue;
            }
            const vk_group_stats *s = vk_stats(e);
            if (want.g == 0) {
                EXPECT_EQ(s, nullptr) << what;
                continue;
            }
            ASSERT_NE(s, nullptr) << what;
            std::vector<vk_group_stats> plain = plain_stats(pts, want.groups, want.g);
            size_t k = first_stats_difference(plain, s);
            ASSERT_EQ(k, 0u) << what << " group " << k << ": " << describe_stats(s[k - 1]) << " want "
                             << describe_stats(plain[k - 1]);
        }
    }
    ASSERT_TRUE(std::equal(pts.begin(), pts.end(), before.begin(),
                           [](const xy_pt &a, const xy_pt &b) { return a.x == b.x && a.y == b.y; }))
        << what << ": points written";
}

// Engine == group_points, and == the brute-force reference while it is affordable.
void check(vk_engine *e, const Points &pts, int32_t eps, const std::string &what)
{
    Result lib = run_library(pts, eps);
    if (pts.size() <= 3000) {
        std::vector<int32_t> ref = oracle::group(pts, eps);
        ASSERT_EQ(lib.groups, ref) << what << ": group_points differs from the reference";
        ASSERT_EQ(lib.g, oracle::count(ref)) << what;
    }
    expect_engine(e, pts, eps, lib, what);
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Points in a square of side span at (x0, y0), coordinates clamped to int32.
Points square(Rng &rng, int32_t n, int64_t x0, int64_t y0, int64_t span)
{
    Points pts(static_cast<size_t>(n));
    for (auto &p : pts)
        p = xy_pt{clamp32(x0 + rng.range(0, span - 1)), clamp32(y0 + rng.range(0, span - 1))};
    return pts;
}

const std::vector<int32_t> small_eps = {1, 2, 3, 4, 5, 7, 8, 16, 100};

TEST(EngineEdges, EmptyAndSinglePoint)
{
    Engine e;
    Points none;
    int32_t g = vk_group(e.e, 0, nullptr, 2, nullptr, nullptr);
    EXPECT_EQ(g, 0);
    Points one = {{5, -5}};
    for (int32_t eps : {1, 2, INT32_MAX})
        check(e.e, one, eps, "one point");
}

TEST(EngineEdges, TinyTables)
{
    Engine e;
    struct Case {
        const char *name;
        Points pts;
        int32_t eps;
    };
    const std::vector<Case> cases = {
        {"pair touching", {{0, 0}, {1, 1}}, 2},
        {"pair apart", {{0, 0}, {2, 0}}, 2},
        {"duplicates eps 1", {{3, 3}, {4, 4}, {3, 3}, {4, 4}, {5, 5}}, 1},
        {"diagonal chain", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {9, 9}}, 2},
        {"anti-diagonal chain", {{0, 3}, {1, 2}, {2, 1}, {3, 0}}, 2},
        {"cell corners miss", {{0, 0}, {3, 3}}, 3},
        {"cell corners meet", {{2, 2}, {4, 4}}, 3},
        {"down-right meet", {{2, 3}, {4, 1}}, 3},
        {"down-right miss", {{2, 3}, {4, 0}}, 3},
        {"chessboard", {{0, 0}, {2, 0}, {1, 1}, {0, 2}, {2, 2}}, 2},
        {"order by lowest index", {{100, 100}, {0, 0}, {101, 101}, {1, 0}}, 2},
        {"int32 corners", {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN + 1, INT32_MIN}, {INT32_MAX, INT32_MAX - 1}}, 2},
        {"int32 span huge eps", {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {0, 0}}, INT32_MAX},
        {"int32 span eps 1", {{INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}}, 1},
        {"all in one cell", {{0, 0}, {4, 4}, {2, 1}}, 5},
    };
    for (const auto &c : cases)
        check(e.e, c.pts, c.eps, c.name);
}

TEST(EngineRandom, OracleShapes)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 120; seed++) {
        Rng rng(seed);
        int32_t n = static_cast<int32_t>(rng.range(2, 1500));
        int32_t eps = rng.pick(small_eps);
        int64_t span = rng.range(1, 60) * eps;
        Points pts = square(rng, n, rng.range(-1000, 1000), rng.range(-1000, 1000), span);
        check(e.e, pts, eps, "seed " + std::to_string(seed));
    }
}

TEST(EngineRandom, DuplicatesAndLines)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 40; seed++) {
        Rng rng(seed * 7919);
        int32_t n = static_cast<int32_t>(rng.range(2, 1200));
        int32_t eps = rng.pick(small_eps);
        Points pts;
        for (int32_t i = 0; i < n; i++) {
            if (!pts.empty() && rng.chance(30))
                pts.push_back(rng.pick(pts));
            else if (rng.chance(50))
                pts.push_back({static_cast<int32_t>(rng.range(0, 400)), 7});
            else
                pts.push_back({-3, static_cast<int32_t>(rng.range(-400, 0))});
        }
        check(e.e, pts, eps, "lines seed " + std::to_string(seed));
    }
}

TEST(EngineRandom, WideSpansAndHugeEps)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 60; seed++) {
        Rng rng(seed * 104729);
        int32_t n = static_cast<int32_t>(rng.range(2, 800));
        int32_t eps;
        switch (seed % 4) {
        case 0: eps = static_cast<int32_t>(rng.range(1, 3)); break;
        case 1: eps = static_cast<int32_t>(rng.range(1, INT32_MAX)); break;
        case 2: eps = INT32_MAX - static_cast<int32_t>(rng.range(0, 2)); break;
        default: eps = static_cast<int32_t>(rng.range(1 << 20, 1 << 30)); break;
        }
        Points pts;
        // Clusters scattered over the whole int32 range, with points at its edges.
        while (static_cast<int32_t>(pts.size()) < n) {
            int64_t cx = rng.range(INT32_MIN, INT32_MAX), cy = rng.range(INT32_MIN, INT32_MAX);
            int64_t r = rng.range(1, 3 * static_cast<int64_t>(eps));
            for (int k = 0; k < 12 && static_cast<int32_t>(pts.size()) < n; k++)
                pts.push_back({clamp32(cx + rng.range(-r, r)), clamp32(cy + rng.range(-r, r))});
            if (rng.chance(20))
                pts.push_back({rng.chance(50) ? INT32_MIN : INT32_MAX, clamp32(cy)});
        }
        pts.resize(static_cast<size_t>(n));
        check(e.e, pts, eps, "wide seed " + std::to_string(seed));
    }
}

// Dense clusters at opposite corners of the int32 square: 64-bit keys whose
// top bits put each cluster in one bucket, sorted there by several passes.
TEST(EngineRandom, WideKeysInFullBuckets)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 12; seed++) {
        Rng rng(seed * 6151);
        int32_t eps = static_cast<int32_t>(rng.range(2, 9));
        int64_t side = rng.range(20, 400);
        Points pts;
        for (int k = 0; k < 1500; k++) {
            int64_t x0 = k % 3 == 0 ? INT32_MIN : (k % 3 == 1 ? INT32_MAX - side : -side / 2);
            int64_t y0 = k % 3 == 0 ? INT32_MAX - side : (k % 3 == 1 ? INT32_MIN : INT32_MIN / 2);
            pts.push_back({clamp32(x0 + rng.range(0, side)), clamp32(y0 + rng.range(0, side))});
        }
        check(e.e, pts, eps, "full buckets seed " + std::to_string(seed));
    }
}

// Clusters of points within radius r of random centres in the square [x0, x0 + span)^2.
Points clusters(Rng &rng, int32_t n, int64_t x0, int64_t span, int64_t r)
{
    Points pts;
    while (static_cast<int32_t>(pts.size()) < n) {
        int64_t cx = x0 + rng.range(0, span - 1), cy = x0 + rng.range(0, span - 1);
        for (int k = 0; k < 6 && static_cast<int32_t>(pts.size()) < n; k++)
            pts.push_back({clamp32(cx + rng.range(-r, r)), clamp32(cy + rng.range(-r, r))});
    }
    return pts;
}

// Each layout of the sort path's words, reached on purpose: whether a cell's
// offsets and the input index fit beside the key depends on n, eps and the spans.
// Mid words (offsets read back from the points) take more than 2^28 points.
TEST(EngineRandom, EveryWordLayout)
{
    struct Case {
        const char *name;
        int layout; // as varkel_engine_last_layout numbers them
        int32_t n;
        int32_t eps;
        int64_t span;
    };
    const int64_t plane = int64_t{1} << 32;
    const std::vector<Case> cases = {
        {"narrow", 1, 3000, 5, 4000},
        {"split: large eps on a large span", 2, 3000, 8193, int64_t{1} << 26},
        {"split: eps just past the narrow words", 2, 3000, 2049, int64_t{1} << 26},
        {"split over: large eps on the whole plane", 6, 3000, 65537, plane},
        {"wide packed: small eps on the whole plane", 5, 3000, 2, plane},
        {"wide: mid-sized eps, many points, whole plane", 4, 140000, 256, plane},
    };
    Engine e;
    uint64_t seed = 11;
    for (const auto &c : cases) {
        Rng rng(seed++);
        const int64_t x0 = c.span >= plane ? INT32_MIN : -c.span / 2;
        Points pts = clusters(rng, c.n, x0, c.span, 2 * static_cast<int64_t>(c.eps));
        // Pairs eps - 1 or eps apart in y (one apart in x): decided by the lowest bits of the offsets.
        for (int k = 0; k < 300; k++) {
            const xy_pt p = pts[static_cast<size_t>(rng.range(0, c.n - 1))];
            pts.push_back({clamp32(int64_t{p.x} + rng.range(-1, 1)), clamp32(int64_t{p.y} + c.eps - rng.range(0, 1))});
            pts.push_back({clamp32(int64_t{p.x} + c.eps - rng.range(0, 1)), clamp32(int64_t{p.y} + rng.range(-1, 1))});
        }
        varkel_engine_last_layout = 0;
        check(e.e, pts, c.eps, c.name);
        EXPECT_EQ(varkel_engine_last_layout, c.layout) << c.name;
    }
}

// Cells crowded with points, so the diagonal test sorts and sweeps.
TEST(EngineRandom, CrowdedDiagonalCells)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 30; seed++) {
        Rng rng(seed * 31337);
        int32_t eps = static_cast<int32_t>(rng.range(8, 5000));
        Points pts;
        // Two diagonal cells, each with a staircase that may or may not reach the other.
        for (int k = 0; k < 400; k++) {
            int64_t a = rng.range(0, eps - 1);
            int64_t b = rng.range(0, eps - 1);
            if (rng.chance(50))
                pts.push_back({static_cast<int32_t>(a), static_cast<int32_t>(eps - 1 - a / 2 - b / 3)});
            else
                pts.push_back({static_cast<int32_t>(eps + a), static_cast<int32_t>((seed % 2 ? eps : -eps) + b)});
        }
        check(e.e, pts, eps, "crowded seed " + std::to_string(seed));
    }
}

// Bit images: the raster path when dense, the sort path when sparse.
TEST(EngineRandom, BitImages)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 24; seed++) {
        Rng rng(seed * 4099);
        int32_t w = static_cast<int32_t>(rng.range(1, 300)), h = static_cast<int32_t>(rng.range(1, 300));
        int percent = static_cast<int>(rng.range(1, 95));
        Points pts;
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                if (rng.chance(percent))
                    pts.push_back({x - 77, y + 1000});
        int dups = static_cast<int>(rng.range(0, 5));
        for (int k = 0; k < dups && !pts.empty(); k++)
            pts.push_back(rng.pick(pts));
        for (size_t i = pts.size(); seed % 2 && i > 1; i--)
            std::swap(pts[i - 1], pts[static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1))]);
        if (pts.size() < 2)
            continue;
        check(e.e, pts, 2, "image seed " + std::to_string(seed) + " " + std::to_string(w) + "x" +
                              std::to_string(h) + " at " + std::to_string(percent) + "%");
    }
}

// A bit image of 40000 groups of two pixels each, in random order: statistics too
// large to build while the labels go out, so they come from a pass after.
TEST(EngineRandom, BitImageOfManyPairs)
{
    Engine e;
    Rng rng(77);
    Points pts;
    for (int32_t y = 0; y < 600; y += 3)
        for (int32_t x = 0; x < 400; x += 2)
            pts.push_back({x, y + static_cast<int32_t>(rng.range(0, 1))});
    for (size_t i = 0, n = pts.size(); i < n; i++)
        pts.push_back(rng.chance(50) ? pts[i] : xy_pt{pts[i].x, pts[i].y ^ 1});
    for (size_t i = pts.size(); i > 1; i--)
        std::swap(pts[i - 1], pts[static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1))]);
    check(e.e, pts, 2, "pairs on a bit image");
}

// Large enough for the engine's threads; group_points is the reference here.
TEST(EngineRandom, LargeOnThreads)
{
    Engine e;
    struct Case {
        int32_t n;
        int32_t eps;
        int64_t span;
    };
    const std::vector<Case> cases = {{200000, 2, 4000},   {150000, 2, 600},    {120000, 5, 6000},
                                     {100000, 100, 150000}, {100000, 2, int64_t{1} << 32},
                                     {100000, 1, 300}, {90000, 7, 3000}, {100000, 1000, int64_t{1} << 32}};
    uint64_t seed = 1;
    for (const auto &c : cases) {
        Rng rng(seed++);
        Points pts = square(rng, c.n, c.span > INT32_MAX ? INT32_MIN : 0, c.span > INT32_MAX ? INT32_MIN : 0, c.span);
        check(e.e, pts, c.eps, "large n " + std::to_string(c.n) + " eps " + std::to_string(c.eps));
    }
}

TEST(EngineApi, ErrorCodes)
{
    Engine e;
    Points pts = {{0, 0}, {1, 1}, {5, 5}};
    std::vector<int32_t> groups(3, 9);
    auto all_zero = [&] { return std::all_of(groups.begin(), groups.end(), [](int32_t v) { return v == 0; }); };
    vk_options bad_threads{-1, 0};
    struct Case {
        const char *name;
        vk_engine *engine;
        int32_t n;
        const xy_pt *pts;
        int32_t eps;
        const vk_options *opt;
    };
    const std::vector<Case> cases = {
        {"eps 0", e.e, 3, pts.data(), 0, nullptr},
        {"eps negative", e.e, 3, pts.data(), INT32_MIN, nullptr},
        {"n negative", e.e, -1, pts.data(), 2, nullptr},
        {"null points", e.e, 3, nullptr, 2, nullptr},
        {"null engine", nullptr, 3, pts.data(), 2, nullptr},
        {"negative threads", e.e, 3, pts.data(), 2, &bad_threads},
    };
    for (const auto &c : cases) {
        std::fill(groups.begin(), groups.end(), 9);
        EXPECT_EQ(vk_group(c.engine, c.n, c.pts, c.eps, c.opt, groups.data()), VK_EARG) << c.name;
        if (c.n > 0) {
            EXPECT_TRUE(all_zero()) << c.name;
        }
    }
    EXPECT_EQ(vk_group(e.e, 3, pts.data(), 2, nullptr, nullptr), VK_EARG);
    EXPECT_EQ(vk_engine_create(nullptr), VK_EARG);
    vk_engine_destroy(nullptr);
    EXPECT_EQ(vk_stats(nullptr), nullptr);
    EXPECT_EQ(vk_engine_bytes(nullptr), 0);
    // Still usable after the errors.
    EXPECT_EQ(vk_group(e.e, 3, pts.data(), 2, nullptr, groups.data()), 1);
    EXPECT_EQ(groups, (std::vector<int32_t>{1, 1, 0}));
}

TEST(EngineApi, StatsOnlyAfterACallWithStats)
{
    Engine e;
    Points pts = {{0, 0}, {1, 1}, {5, 5}, {6, 6}};
    Result r = run_engine(e.e, pts, 2, 1, true);
    ASSERT_EQ(r.g, 2);
    ASSERT_NE(vk_stats(e.e), nullptr);
    EXPECT_EQ(vk_stats(e.e)[1].first, 2);
    r = run_engine(e.e, pts, 2, 1, false);
    EXPECT_EQ(vk_stats(e.e), nullptr);
    EXPECT_GT(vk_engine_bytes(e.e), 0);
}

// Fails each allocation of a call in turn, on a fresh engine so that every
// allocation happens: VK_ENOMEM, groups all 0, and the next call succeeds.
TEST(EngineApi, EveryAllocationFailing)
{
    Rng rng(5);
    struct Case {
        const char *name;
        Points pts;
        int32_t eps;
    };
    std::vector<Case> cases;
    cases.push_back({"raster", square(rng, 3000, 0, 0, 60), 2});
    cases.push_back({"sort", square(rng, 3000, 0, 0, 400), 3});
    cases.push_back({"wide", square(rng, 3000, INT32_MIN, INT32_MIN, int64_t{1} << 32), 2});
    cases.push_back({"one cell", square(rng, 50, 0, 0, 4), 5});
    cases.push_back({"threads", square(rng, 40000, 0, 0, 900), 4});
    for (const auto &c : cases) {
        Result want = run_library(c.pts, c.eps);
        int fired = 0;
        for (long k = 1;; k++) {
            Engine e;
            std::vector<int32_t> groups(c.pts.size(), 5);
            vk_options opt{c.name == std::string("threads") ? 2 : 1, 1};
            varkel_alloc_countdown = k;
            int32_t g = vk_group(e.e, static_cast<int32_t>(c.pts.size()), c.pts.data(), c.eps, &opt, groups.data());
            bool fired_now = varkel_alloc_countdown == 0;
            varkel_alloc_countdown = 0;
            if (!fired_now) {
                EXPECT_EQ(g, want.g) << c.name;
                EXPECT_EQ(groups, want.groups) << c.name;
                break;
            }
            fired++;
            EXPECT_EQ(g, VK_ENOMEM) << c.name << " allocation " << k;
            EXPECT_TRUE(std::all_of(groups.begin(), groups.end(), [](int32_t v) { return v == 0; }))
                << c.name << " allocation " << k;
            EXPECT_EQ(vk_stats(e.e), nullptr);
            g = vk_group(e.e, static_cast<int32_t>(c.pts.size()), c.pts.data(), c.eps, &opt, groups.data());
            EXPECT_EQ(g, want.g) << c.name << " after allocation " << k;
            EXPECT_EQ(groups, want.groups) << c.name << " after allocation " << k;
            ASSERT_LT(k, 100) << c.name;
        }
        EXPECT_GT(fired, 0) << c.name;
    }
    vk_engine *e = nullptr;
    varkel_alloc_countdown = 1;
    EXPECT_EQ(vk_engine_create(&e), VK_ENOMEM);
    varkel_alloc_countdown = 0;
    EXPECT_EQ(e, nullptr);
}

// Separate engines on separate threads at once, each with threads of its own.
TEST(EngineThreads, SeveralEnginesAtOnce)
{
    constexpr int kEngines = 4;
    std::vector<Points> inputs;
    std::vector<Result> want;
    std::vector<int32_t> eps;
    for (int t = 0; t < kEngines; t++) {
        Rng rng(900 + static_cast<uint64_t>(t));
        eps.push_back(t == 0 ? 2 : 3 + t);
        inputs.push_back(square(rng, 30000 + 5000 * t, -500, 700, t == 0 ? 250 : 2000 + 1000 * t));
        want.push_back(run_library(inputs.back(), eps.back()));
    }
    std::vector<int> wrong(kEngines, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kEngines; t++)
        threads.emplace_back([&, t] {
            Engine e;
            for (int round = 0; round < 3; round++) {
                Result r = run_engine(e.e, inputs[static_cast<size_t>(t)], eps[static_cast<size_t>(t)], 1 + round % 2, round == 2);
                if (r.g != want[static_cast<size_t>(t)].g || r.groups != want[static_cast<size_t>(t)].groups)
                    wrong[static_cast<size_t>(t)]++;
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kEngines; t++)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "engine " << t;
}

// Threads hammering one engine at once: every call either gives the right
// groups or fails at once with VK_EBUSY and all zeros, and nothing crashes.
// Without the busy check the calls share the engine's arrays: on the code
// before it, this crashed or gave wrong labels with an ordinary return.
TEST(EngineThreads, OneEngineFromSeveralThreads)
{
    constexpr int kThreads = 4, kRounds = 6;
    const uint64_t seed = 4242;
    std::vector<Points> inputs;
    std::vector<Result> want;
    for (int t = 0; t < kThreads; t++) {
        Rng rng(seed + static_cast<uint64_t>(t));
        // Different sizes and eps, so a call that reads another's words goes wrong.
        inputs.push_back(square(rng, 6000 + 3000 * t, 0, 0, 300 + 150 * t));
        want.push_back(run_library(inputs.back(), 2 + t));
    }
    Engine e;
    std::vector<int> wrong(kThreads, 0), busy(kThreads, 0), right(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            const size_t k = static_cast<size_t>(t);
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // A refused call is retried, so that every thread also gets calls through.
            for (int round = 0, tries = 0; round < kRounds && tries < 100000; tries++) {
                Result r = run_engine(e.e, inputs[k], 2 + t, 1 + round % 2, round % 3 == 0);
                if (r.g == VK_EBUSY && std::all_of(r.groups.begin(), r.groups.end(), [](int32_t v) { return v == 0; })) {
                    busy[k]++;
                    std::this_thread::yield();
                    continue;
                }
                round++;
                if (r.g == want[k].g && r.groups == want[k].groups)
                    right[k]++;
                else
                    wrong[k]++;
            }
        });
    for (auto &th : threads)
        th.join();
    int busy_all = 0;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t << ", seed " << seed;
        EXPECT_EQ(right[static_cast<size_t>(t)], kRounds) << "thread " << t;
        busy_all += busy[static_cast<size_t>(t)];
    }
    RecordProperty("busy_calls", busy_all);
    // Free again: the next call runs.
    Result last = run_engine(e.e, inputs[0], 2, 1, false);
    EXPECT_EQ(last.groups, want[0].groups);
}

// One engine reused over growing and shrinking calls keeps its answers right.
TEST(EngineApi, ReuseAcrossSizes)
{
    Engine e;
    for (int32_t n : {10, 5000, 20, 70000, 3, 40000}) {
        Rng rng(static_cast<uint64_t>(n));
        Points pts = square(rng, n, 0, 0, 2 * static_cast<int64_t>(std::max(2, n / 4)));
        Result want = run_library(pts, 3);
        Result got = run_engine(e.e, pts, 3, 2, true);
        EXPECT_EQ(got.g, want.g) << n;
        EXPECT_EQ(got.groups, want.groups) << n;
    }
}

} // namespace
