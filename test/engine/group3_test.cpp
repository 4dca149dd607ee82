// vk_group3 against an all-pairs reference written apart from the engine:
// the same labels and statistics on random and adversarial point sets (ties
// at eps on each axis, duplicates, int32 extremes, spans that need keys
// wider than 64 bits, one cell, lines along each axis) for eps 1, 2, small
// and huge, on 1, 2 and 3 threads; every error code with its zeroed output;
// every allocation failing in turn; a busy engine; a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine_guard.h"
#include "test_rng.h"
#include "varkel_engine.h"
#include "varkel_engine.hpp"
#include "varkel_testing.h"

namespace {

// A thread from 64 points: the small sets here run every pass threaded.
[[maybe_unused]] const bool small_teams = (varkel_engine_points_per_thread = 64, true);

bool near(const xyz_pt &a, const xyz_pt &b, int64_t eps)
{
    auto d = [](int32_t u, int32_t v) { return u > v ? int64_t{u} - v : int64_t{v} - u; };
    return d(a.x, b.x) < eps && d(a.y, b.y) < eps && d(a.z, b.z) < eps;
}

// Every pair; sets of two or more numbered by their lowest index.
std::vector<int32_t> reference(const std::vector<xyz_pt> &p, int32_t eps)
{
    const size_t n = p.size();
    std::vector<size_t> up(n);
    std::iota(up.begin(), up.end(), size_t{0});
    auto top = [&](size_t i) {
        while (up[i] != i)
            i = up[i];
        return i;
    };
    std::vector<bool> paired(n, false);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (near(p[i], p[j], eps)) {
                paired[i] = paired[j] = true;
                size_t a = top(i), b = top(j);
                if (a != b)
                    up[std::max(a, b)] = std::min(a, b);
            }
    std::vector<int32_t> number(n, 0), out(n, 0);
    int32_t g = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!paired[i])
            continue;
        size_t r = top(i);
        if (number[r] == 0)
            number[r] = ++g; // the root is the set's lowest index, met first
        out[i] = number[r];
    }
    return out;
}

std::vector<vk_group3_stats> reference_stats(const std::vector<xyz_pt> &p, const std::vector<int32_t> &g)
{
    const int32_t G = g.empty() ? 0 : *std::max_element(g.begin(), g.end());
    std::vector<vk_group3_stats> s(static_cast<size_t>(G));
    std::vector<bool> seen(static_cast<size_t>(G), false);
    for (size_t i = 0; i < p.size(); ++i) {
        if (g[i] == 0)
            continue;
        vk_group3_stats &r = s[static_cast<size_t>(g[i] - 1)];
        if (!seen[static_cast<size_t>(g[i] - 1)]) {
            seen[static_cast<size_t>(g[i] - 1)] = true;
            r = {0, static_cast<int32_t>(i), p[i].x, p[i].y, p[i].z, p[i].x, p[i].y, p[i].z, 0, 0, 0};
        }
        ++r.count;
        r.x_min = std::min(r.x_min, p[i].x);
        r.y_min = std::min(r.y_min, p[i].y);
        r.z_min = std::min(r.z_min, p[i].z);
        r.x_max = std::max(r.x_max, p[i].x);
        r.y_max = std::max(r.y_max, p[i].y);
        r.z_max = std::max(r.z_max, p[i].z);
        r.sum_x += p[i].x;
        r.sum_y += p[i].y;
        r.sum_z += p[i].z;
    }
    return s;
}

bool same(const vk_group3_stats &a, const vk_group3_stats &b)
{
    return a.count == b.count && a.first == b.first && a.x_min == b.x_min && a.y_min == b.y_min &&
           a.z_min == b.z_min && a.x_max == b.x_max && a.y_max == b.y_max && a.z_max == b.z_max &&
           a.sum_x == b.sum_x && a.sum_y == b.sum_y && a.sum_z == b.sum_z;
}

struct Grouped {
    int32_t g = 0;
    std::vector<int32_t> labels;
};

Grouped run(vk_engine *e, const std::vector<xyz_pt> &p, int32_t eps, int32_t threads, bool stats)
{
    Grouped out;
    out.labels.assign(p.size(), -7);
    const vk_options o{threads, stats ? 1 : 0};
    out.g = vk_group3(e, static_cast<int32_t>(p.size()), p.data(), eps, &o, out.labels.data());
    return out;
}

bool all_zero(const std::vector<int32_t> &v)
{
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x == 0; });
}

// Checks labels and statistics on threads 1, 2 and 3 against the reference.
void check(vk_engine *e, const std::vector<xyz_pt> &p, int32_t eps, const std::string &what)
{
    const std::vector<int32_t> want = reference(p, eps);
    const int32_t G = want.empty() ? 0 : *std::max_element(want.begin(), want.end());
    const std::vector<vk_group3_stats> want_stats = reference_stats(p, want);
    for (int32_t threads : {1, 2, 3}) {
        const Grouped got = run(e, p, eps, threads, true);
        const std::string at = what + " eps " + std::to_string(eps) + " threads " + std::to_string(threads);
        ASSERT_EQ(got.g, G) << at;
        ASSERT_TRUE(got.labels == want) << at;
        const vk_group3_stats *s = vk_group3_stats_get(e);
        if (G == 0) {
            EXPECT_EQ(s, nullptr) << at;
            continue;
        }
        ASSERT_NE(s, nullptr) << at;
        EXPECT_EQ(vk_stats(e), nullptr) << at;
        for (int32_t g = 0; g < G; ++g)
            ASSERT_TRUE(same(s[g], want_stats[static_cast<size_t>(g)])) << at << " group " << g + 1;
    }
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Point sets that each stress one thing; k picks among them.
std::vector<xyz_pt> make(Rng &rng, int kind, int32_t eps, size_t n)
{
    std::vector<xyz_pt> p(n);
    const int64_t e = eps;
    switch (kind) {
    case 0: // a small dense box: cells of many points, neighbouring cells meeting or not
        for (auto &q : p)
            q = {clamp32(rng.range(0, 4 * e)), clamp32(rng.range(0, 4 * e)), clamp32(rng.range(0, 4 * e))};
        break;
    case 1: { // on a lattice of step eps or eps - 1 plus jitter of one: ties at eps on each axis
        for (auto &q : p) {
            auto c = [&] { return clamp32(rng.range(0, 5) * (e - rng.range(0, 1)) + rng.range(-1, 1)); };
            q = {c(), c(), c()};
        }
        break;
    }
    case 2: // the int32 extremes and their neighbours
        for (auto &q : p) {
            auto c = [&] {
                const int64_t base = rng.pick(std::vector<int64_t>{INT32_MIN, INT32_MAX, 0, -e, e});
                return clamp32(base + rng.range(-2, 2) * rng.range(0, e));
            };
            q = {c(), c(), c()};
        }
        break;
    case 3: // sparse over the full range with close pairs: keys wider than 64 bits for small eps
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && rng.chance(40)) {
                const xyz_pt &o = p[rng.range(0, static_cast<int64_t>(i) - 1)];
                p[i] = {clamp32(o.x + rng.range(-e, e)), clamp32(o.y + rng.range(-e, e)), clamp32(o.z + rng.range(-e, e))};
            } else
                p[i] = {rng.any32(), rng.any32(), rng.any32()};
        }
        break;
    case 4: { // lines along one axis, spaced at eps - 1, eps or eps + 1
        const int axis = static_cast<int>(rng.range(0, 2));
        int64_t at = rng.range(-1000, 1000);
        for (auto &q : p) {
            at += e + rng.range(-1, 1);
            int32_t c[3] = {7, -3, 11};
            c[axis] = clamp32(at);
            if (rng.chance(10))
                c[(axis + 1) % 3] += static_cast<int32_t>(rng.range(-1, 1));
            q = {c[0], c[1], c[2]};
        }
        break;
    }
    case 5: // duplicates of a few points
        for (size_t i = 0; i < n; ++i)
            p[i] = i < 4 || rng.chance(30) ? xyz_pt{rng.any32(), rng.below(3), rng.below(3)} : p[rng.range(0, 3)];
        break;
    case 7: { // two crowded cells side by side, across a face, an edge or a corner, on near-antichains
        if (e < 7)
            return make(rng, 0, eps, n);
        int d[3];
        do
            for (int &c : d)
                c = static_cast<int>(rng.range(-1, 1));
        while (d[0] == 0 && d[1] == 0 && d[2] == 0);
        // On the axes where the cells differ a pair is close when s * (b - a) < eps: put both cells'
        // signed offsets near one plane, so few pairs are close on every axis at once.
        const int64_t plane = rng.range(e / 2, 2 * e);
        for (size_t i = 0; i < n; ++i) {
            const bool b = i % 2 == 1;
            int64_t c[3], sum = 0, last = -1;
            for (int a = 0; a < 3; ++a) {
                c[a] = rng.range(0, e - 1);
                if (d[a] != 0) {
                    last = a;
                    sum += d[a] > 0 ? c[a] : e - 1 - c[a];
                }
            }
            const int64_t want = plane + (b ? rng.range(-4, 1) : 0);
            const int64_t fixed = sum - (d[last] > 0 ? c[last] : e - 1 - c[last]);
            const int64_t t = std::clamp<int64_t>(want - fixed, 0, e - 1);
            c[last] = d[last] > 0 ? t : e - 1 - t;
            p[i] = {clamp32(c[0] + (b ? d[0] * e : 0)), clamp32(c[1] + (b ? d[1] * e : 0)),
                    clamp32(c[2] + (b ? d[2] * e : 0))};
        }
        // The grid starts at the smallest coordinates: one point there lines the cells up with it.
        p[0] = {clamp32(std::min(0, d[0]) * e), clamp32(std::min(0, d[1]) * e), clamp32(std::min(0, d[2]) * e)};
        break;
    }
    default: // clusters in a wider box
        for (auto &q : p) {
            const int64_t c = rng.range(0, 7) * 10 * e;
            q = {clamp32(c + rng.range(0, 2 * e)), clamp32(rng.range(0, 2 * e)), clamp32(c / 2 + rng.range(0, 3 * e))};
        }
        break;
    }
    return p;
}

TEST(Group3Random, AgainstAllPairs)
{
    Engine e;
    Rng rng(20261218);
    const std::vector<int32_t> eps_list{1, 2, 3, 7, 100, 1 << 20, INT32_MAX};
    for (int kind = 0; kind <= 7; ++kind)
        for (int32_t eps : eps_list)
            for (int round = 0; round < 6; ++round) {
                const size_t n = static_cast<size_t>(rng.pick(std::vector<int64_t>{2, 3, 17, 90, 300}));
                const std::vector<xyz_pt> p = make(rng, kind, eps, n);
                check(e.e, p, eps, "kind " + std::to_string(kind) + " round " + std::to_string(round));
                if (HasFatalFailure())
                    return;
            }
}

// Small literal cases: ties at eps on each axis alone, and a chain joined only through a diagonal cell.
TEST(Group3Literal, TiesAndChains)
{
    Engine e;
    struct Case {
        std::vector<xyz_pt> p;
        int32_t eps;
        std::vector<int32_t> want;
    };
    const std::vector<Case> cases{
        {{{0, 0, 0}, {2, 0, 0}}, 2, {0, 0}},
        {{{0, 0, 0}, {1, 0, 0}}, 2, {1, 1}},
        {{{0, 0, 0}, {0, 2, 0}}, 2, {0, 0}},
        {{{0, 0, 0}, {0, 0, 2}}, 2, {0, 0}},
        {{{0, 0, 0}, {0, 0, 1}}, 2, {1, 1}},
        {{{0, 0, 0}, {1, 1, 1}}, 2, {1, 1}},
        {{{0, 0, 0}, {1, 1, -1}}, 2, {1, 1}},
        {{{5, 5, 5}, {5, 5, 5}, {9, 9, 9}}, 1, {1, 1, 0}},
        {{{5, 5, 5}, {5, 5, 6}}, 1, {0, 0}},
        {{{9, 0, 0}, {0, 0, 0}, {3, 3, 3}, {6, 6, 6}}, 4, {0, 1, 1, 1}},
        {{{INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}}, INT32_MAX, {0, 0}},
        {{{INT32_MAX, INT32_MIN, 0}, {INT32_MAX, INT32_MIN, 0}, {0, 0, 0}}, 1, {1, 1, 0}},
        {{{0, 0, 0}, {-1, 1, -1}, {INT32_MIN, INT32_MAX, 0}}, 2, {1, 1, 0}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const Grouped got = run(e.e, cases[c].p, cases[c].eps, 1, false);
        EXPECT_EQ(got.labels, cases[c].want) << "case " << c;
        EXPECT_EQ(got.labels, reference(cases[c].p, cases[c].eps)) << "case " << c;
    }
}

// Two crowded cells in each of the 26 directions, their points on one plane of the axes where the
// cells differ, so that no pair is close; then one more point that is close to one point of the other
// cell by exactly 1 on every such axis (the cells meet), or by 1 on all but one (they still do not).
TEST(Group3Literal, CrowdedCellsMeetByOne)
{
    Engine e;
    const int64_t eps = 10;
    for (int dir = 0; dir < 27; ++dir) {
        const int d[3] = {dir % 3 - 1, dir / 3 % 3 - 1, dir / 9 - 1};
        if (d[0] == 0 && d[1] == 0 && d[2] == 0)
            continue;
        // Offsets from a cell's corner, signed so that on every differing axis "close" is "below".
        auto at = [&](const int64_t (&sv)[3], bool in_b) {
            int64_t c[3];
            for (int a = 0; a < 3; ++a)
                c[a] = (d[a] < 0 ? eps - 1 - sv[a] : sv[a]) + (in_b ? d[a] * eps : 0);
            return xyz_pt{clamp32(c[0]), clamp32(c[1]), clamp32(c[2])};
        };
        const int active = (d[0] != 0) + (d[1] != 0) + (d[2] != 0);
        const int64_t plane = 4 * active;
        std::vector<xyz_pt> base{{clamp32(std::min(0, d[0]) * eps), clamp32(std::min(0, d[1]) * eps),
                                  clamp32(std::min(0, d[2]) * eps)}};
        std::vector<std::array<int64_t, 3>> on_plane;
        for (int64_t x = 0; x < eps; ++x)
            for (int64_t y = 0; y < eps; ++y)
                for (int64_t z = 0; z < eps; ++z) {
                    const int64_t sv[3] = {x, y, z};
                    int64_t sum = 0;
                    for (int a = 0; a < 3; ++a)
                        sum += d[a] != 0 ? sv[a] : 0;
                    if (sum == plane && (x + y + z) % 3 == 0) {
                        on_plane.push_back({x, y, z});
                        base.push_back(at(sv, false));
                        base.push_back(at(sv, true));
                    }
                }
        ASSERT_GE(on_plane.size(), 3u);
        const std::array<int64_t, 3> &pick = on_plane[on_plane.size() / 2];
        for (int spare = -1; spare < 3; ++spare) {
            if (spare >= 0 && d[spare] == 0)
                continue;
            int64_t sv[3];
            bool fits = true;
            for (int a = 0; a < 3; ++a) {
                sv[a] = pick[a] - (d[a] != 0 && a != spare ? 1 : 0);
                fits = fits && sv[a] >= 0;
            }
            if (!fits)
                continue;
            std::vector<xyz_pt> p = base;
            p.push_back(at(sv, true));
            const std::vector<int32_t> want = reference(p, static_cast<int32_t>(eps));
            // The first plane point is in A; the added one joins it only when every differing axis is close.
            ASSERT_EQ(want[1] == want.back(), spare < 0) << "dir " << dir << " spare " << spare;
            check(e.e, p, static_cast<int32_t>(eps), "dir " + std::to_string(dir) + " spare " + std::to_string(spare));
            if (HasFatalFailure())
                return;
        }
    }
}

// All points in one cell: one group of all; two points exactly eps - 1 apart on every axis.
TEST(Group3Literal, OneCell)
{
    Engine e;
    std::vector<xyz_pt> p{{10, 20, 30}, {14, 24, 34}, {12, 21, 33}};
    const Grouped got = run(e.e, p, 5, 2, true);
    EXPECT_EQ(got.g, 1);
    EXPECT_EQ(got.labels, (std::vector<int32_t>{1, 1, 1}));
    const vk_group3_stats *s = vk_group3_stats_get(e.e);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(same(s[0], vk_group3_stats{3, 0, 10, 20, 30, 14, 24, 34, 36, 65, 97}));
}

TEST(Group3Api, ErrorsZeroOutputs)
{
    Engine e;
    const std::vector<xyz_pt> p{{0, 0, 0}, {1, 1, 1}, {9, 9, 9}};
    std::vector<int32_t> g(3, -7);
    auto again = [&] { std::fill(g.begin(), g.end(), -7); };
    const vk_options bad{-1, 0};
    struct Case {
        vk_engine *engine;
        int32_t n;
        const xyz_pt *pts;
        int32_t eps;
        const vk_options *opt;
        int32_t *groups;
    };
    const std::vector<Case> cases{{nullptr, 3, p.data(), 2, nullptr, g.data()}, {e.e, -1, p.data(), 2, nullptr, g.data()},
                                  {e.e, 3, p.data(), 0, nullptr, g.data()},    {e.e, 3, p.data(), -5, nullptr, g.data()},
                                  {e.e, 3, nullptr, 2, nullptr, g.data()},     {e.e, 3, p.data(), 2, &bad, g.data()}};
    for (size_t c = 0; c < cases.size(); ++c) {
        again();
        EXPECT_EQ(vk_group3(cases[c].engine, cases[c].n, cases[c].pts, cases[c].eps, cases[c].opt, cases[c].groups),
                  VK_EARG)
            << "case " << c;
        // With n < 0 there is no length to zero: the array is left alone.
        if (cases[c].n >= 0) {
            EXPECT_TRUE(all_zero(g)) << "case " << c;
        }
    }
    EXPECT_EQ(vk_group3(e.e, 3, p.data(), 2, nullptr, nullptr), VK_EARG);
    EXPECT_EQ(vk_group3(e.e, 0, nullptr, 2, nullptr, nullptr), 0);
    EXPECT_EQ(vk_group3_stats_get(nullptr), nullptr);
    // Still usable, and the two kinds of statistics do not leak into each other.
    const Grouped got = run(e.e, p, 2, 1, true);
    EXPECT_EQ(got.g, 1);
    EXPECT_EQ(got.labels, (std::vector<int32_t>{1, 1, 0}));
    EXPECT_NE(vk_group3_stats_get(e.e), nullptr);
    EXPECT_EQ(vk_stats(e.e), nullptr);
    const xy_pt flat[2] = {{0, 0}, {1, 1}};
    const vk_options o{1, 1};
    int32_t g2[2];
    EXPECT_EQ(vk_group(e.e, 2, flat, 2, &o, g2), 1);
    EXPECT_EQ(vk_group3_stats_get(e.e), nullptr);
    EXPECT_NE(vk_stats(e.e), nullptr);
}

TEST(Group3Api, AllocationFailures)
{
    Engine e;
    Rng rng(5);
    for (int kind : {0, 3}) {
        const std::vector<xyz_pt> p = make(rng, kind, 3, 400);
        const std::vector<int32_t> want = reference(p, 3);
        for (int threads : {1, 2}) {
            int fired = 0;
            for (long k = 1; k < 20; ++k) {
                Engine fresh;
                varkel_alloc_countdown = k;
                Grouped got = run(fresh.e, p, 3, threads, true);
                const bool fired_now = varkel_alloc_countdown == 0;
                varkel_alloc_countdown = 0;
                if (!fired_now) {
                    EXPECT_TRUE(got.labels == want);
                    break;
                }
                ++fired;
                EXPECT_EQ(got.g, VK_ENOMEM);
                EXPECT_TRUE(all_zero(got.labels));
                EXPECT_EQ(vk_group3_stats_get(fresh.e), nullptr);
                got = run(fresh.e, p, 3, threads, true);
                EXPECT_TRUE(got.labels == want);
            }
            EXPECT_GT(fired, 0);
        }
    }
}

// Two threads on one engine: each call is right, or refused at once with VK_EBUSY and labels all 0.
TEST(Group3Api, BusyEngineRefused)
{
    Rng rng(3);
    const std::vector<xyz_pt> p = make(rng, 6, 4, 20000);
    Engine e;
    const Grouped want = run(e.e, p, 4, 1, false);
    std::atomic<int> wrong{0};
    auto caller = [&] {
        for (int k = 0; k < 20; ++k) {
            const Grouped got = run(e.e, p, 4, 1, false);
            if (got.g == VK_EBUSY ? !all_zero(got.labels) : got.g != want.g || got.labels != want.labels)
                wrong++;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A cancel from another thread: the call ends with VK_ECANCELED and zeros, or had already finished right.
TEST(Group3Api, Cancel)
{
    Rng rng(11);
    const std::vector<xyz_pt> p = make(rng, 3, 2, 300000);
    Engine e;
    const Grouped want = run(e.e, p, 2, 2, false);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load())
            vk_cancel(e.e);
    });
    const Grouped got = run(e.e, p, 2, 2, true);
    done = true;
    canceller.join();
    if (got.g == VK_ECANCELED) {
        EXPECT_TRUE(all_zero(got.labels));
        EXPECT_EQ(vk_group3_stats_get(e.e), nullptr);
    } else {
        EXPECT_EQ(got.g, want.g);
        EXPECT_TRUE(got.labels == want.labels);
    }
    const Grouped after = run(e.e, p, 2, 2, false);
    EXPECT_TRUE(after.labels == want.labels);
}

// Many threads over a larger set, equal to one thread (the reference is too slow here).
TEST(Group3Threads, LargeSameAsOneThread)
{
    Rng rng(17);
    Engine e;
    for (int kind : {0, 1, 3, 6}) {
        const std::vector<xyz_pt> p = make(rng, kind, 5, 50000);
        const Grouped one = run(e.e, p, 5, 1, false);
        for (int32_t threads : {2, 4, 7}) {
            const Grouped many = run(e.e, p, 5, threads, false);
            EXPECT_EQ(many.g, one.g) << kind << " " << threads;
            EXPECT_TRUE(many.labels == one.labels) << kind << " " << threads;
        }
    }
}

TEST(Group3Hpp, GroupOverload)
{
    varkel::engine eng = varkel::engine::create().value();
    const std::vector<xyz_pt> p{{0, 0, 0}, {1, 1, 1}, {9, 9, 9}, {10, 9, 8}};
    auto got = eng.group(std::span<const xyz_pt>(p), 2, {.threads = 1, .stats = true});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), 2);
    EXPECT_EQ(std::vector<int32_t>(got->labels().begin(), got->labels().end()), (std::vector<int32_t>{1, 1, 2, 2}));
    ASSERT_EQ(got->stats().size(), 2u);
    EXPECT_EQ(got->stats()[1].z_min, 8);
    EXPECT_EQ(got->stats()[1].sum_x, 19);
    auto from_vector = eng.group(p, 2); // a vector of xyz_pt picks the overload by itself
    ASSERT_TRUE(from_vector.has_value());
    EXPECT_EQ(from_vector->count(), 2);
    EXPECT_TRUE(from_vector->stats().empty());
    auto bad = eng.group(std::span<const xyz_pt>(p), 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), varkel::errc::invalid_argument);
}

} // namespace
