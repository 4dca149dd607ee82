// Density grouping against the all-pairs reference: the same labels and core
// flags through both entries, on random and adversarial points (ties exactly
// at eps, duplicates, lines, int32 extremes, huge and tiny float magnitudes),
// for every metric and several min_samples; statistics against a plain
// recomputation; the identity with vk_group; 1, 2 and 4 threads; every error
// code; every allocation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "density_oracle.h"
#include "engine_guard.h"
#include "test_rng.h"
#include "varkel_engine.h"
#include "varkel_engine.hpp"
#include "varkel_testing.h"

namespace {

// One call's return value and outputs. The field g is a cluster count or an error code, and stats
// is filled just when g is positive and records exist.
struct Outcome {
    int32_t g = 0;
    std::vector<int32_t> labels;
    std::vector<uint8_t> core;
    std::vector<vk_cluster_stats> stats;
};

const char *metric_name(int m) { return m == VK_EUCLIDEAN ? "euclidean" : m == VK_CHEBYSHEV ? "chebyshev" : "manhattan"; }

// The conversion from int32 is exact, so the integer and the double entry can be held against one
// reference.
std::vector<double> to_xy(const std::vector<xy_pt> &pts)
{
    std::vector<double> xy;
    for (const auto &p : pts) {
        xy.push_back(p.x);
        xy.push_back(p.y);
    }
    return xy;
}

// Statistics are on by default because expect_reference requires a record for each cluster. Calls
// whose records are not compared pass false.
Outcome run_f64(vk_engine *e, const std::vector<double> &xy, double eps, int32_t ms, int metric, int threads = 1,
                bool stats = true)
{
    Outcome r;
    const size_t n = xy.size() / 2;
    // The values -7 and 9 cannot occur in a correct answer, so an element left unwritten, or not
    // zeroed on an error, fails the comparison.
    r.labels.assign(n, -7);
    r.core.assign(n, 9);
    vk_density_options opt{threads, stats ? 1 : 0, ms, metric};
    r.g = vk_density_f64(e, static_cast<int32_t>(n), xy.data(), eps, &opt, r.labels.data(), r.core.data());
    // The pointer belongs to the engine and a later call can make it null, so the records are
    // copied here. An error code never becomes a length, since g must be positive.
    if (const vk_cluster_stats *s = vk_cluster_stats_get(e); s != nullptr && r.g > 0)
        r.stats.assign(s, s + r.g);
    return r;
}

Outcome run_i32(vk_engine *e, const std::vector<xy_pt> &pts, double eps, int32_t ms, int metric, int threads = 1,
                bool stats = true)
{
    Outcome r;
    r.labels.assign(pts.size(), -7);
    r.core.assign(pts.size(), 9);
    vk_density_options opt{threads, stats ? 1 : 0, ms, metric};
    r.g = vk_density_i32(e, static_cast<int32_t>(pts.size()), pts.data(), eps, &opt, r.labels.data(), r.core.data());
    if (const vk_cluster_stats *s = vk_cluster_stats_get(e); s != nullptr && r.g > 0)
        r.stats.assign(s, s + r.g);
    return r;
}

// The records a plain pass over the labels gives, sums in input order.
std::vector<vk_cluster_stats> plain_cluster_stats(const std::vector<double> &xy, const Outcome &r)
{
    // Bounds start at the infinities, so the first member replaces them, and first starts at -1.
    // The size comes from g, which must not be negative: callers compare it with the reference
    // beforehand.
    std::vector<vk_cluster_stats> s(static_cast<size_t>(r.g),
                                    vk_cluster_stats{0, 0, -1, 0, INFINITY, INFINITY, -INFINITY, -INFINITY, 0, 0});
    for (size_t i = 0; i < r.labels.size(); i++) {
        if (r.labels[i] == 0)
            continue;
        vk_cluster_stats &c = s[static_cast<size_t>(r.labels[i] - 1)];
        const double x = xy[2 * i], y = xy[2 * i + 1];
        c.count++;
        // Border points fail the first test and leave core_count as it is. The first core point
        // met finds the count at 0 and, as i rises, has the lowest core index of its cluster.
        if (r.core[i] && c.core_count++ == 0)
            c.first = static_cast<int32_t>(i);
        c.x_min = std::min(c.x_min, x);
        c.y_min = std::min(c.y_min, y);
        c.x_max = std::max(c.x_max, x);
        c.y_max = std::max(c.y_max, y);
        // Sums are added in input order because same_stats compares them exactly, and another
        // order could round differently.
        c.sum_x += x;
        c.sum_y += y;
    }
    return s;
}

// The fields are compared one by one with ==, without a tolerance. The reserved field is checked
// on a alone, so the engine's record goes first.
bool same_stats(const vk_cluster_stats &a, const vk_cluster_stats &b)
{
    return a.count == b.count && a.core_count == b.core_count && a.first == b.first && a.reserved == 0 &&
           a.x_min == b.x_min && a.y_min == b.y_min && a.x_max == b.x_max && a.y_max == b.y_max &&
           a.sum_x == b.sum_x && a.sum_y == b.sum_y;
}

// got equals the reference on xy, statistics included.
void expect_reference(const Outcome &got, const std::vector<double> &xy, double eps, int32_t ms, int metric,
                      const std::string &what)
{
    oracle::density_result want = oracle::density(xy, eps, ms, metric);
    const std::string ctx = what + " " + metric_name(metric) + " eps " + std::to_string(eps) + " min_samples " +
                            std::to_string(ms);
    // The count is compared first: the statistics below size a vector by it and index that vector
    // by label.
    ASSERT_EQ(got.g, want.clusters) << ctx;
    for (size_t i = 0; i < want.labels.size(); i++) {
        ASSERT_EQ(got.labels[i], want.labels[i])
            << ctx << " point " << i << " (" << xy[2 * i] << "," << xy[2 * i + 1] << ")";
        ASSERT_EQ(got.core[i], want.core[i]) << ctx << " core of point " << i;
    }
    // A call made with statistics off fails here as soon as there is a cluster, so this helper
    // suits just the runs that asked for records.
    ASSERT_EQ(got.stats.size(), static_cast<size_t>(got.g)) << ctx;
    std::vector<vk_cluster_stats> plain = plain_cluster_stats(xy, got);
    for (size_t k = 0; k < plain.size(); k++)
        ASSERT_TRUE(same_stats(got.stats[k], plain[k])) << ctx << " statistics of cluster " << k + 1;
}

// Both entries (the integer one when the points are integers) against the reference.
void check_all(vk_engine *e, const std::vector<double> &xy, double eps, int32_t ms, int metric, const std::string &what,
               const std::vector<xy_pt> *ints = nullptr)
{
    // Both runs use one thread, the default; other thread counts are compared in tests of their
    // own. The engine is the caller's and carries its state from one check to the next.
    expect_reference(run_f64(e, xy, eps, ms, metric), xy, eps, ms, metric, what + " f64");
    if (ints != nullptr)
        expect_reference(run_i32(e, *ints, eps, ms, metric), xy, eps, ms, metric, what + " i32");
}

// From every point being core (1) to a value that small or sparse sets seldom reach (20), where
// most points turn into borders or noise.
const std::vector<int32_t> sample_ms = {1, 2, 3, 5, 20};

TEST(DensityReference, LiteralTies)
{
    Engine e;
    struct Case {
        const char *name;
        std::vector<double> xy;
        double eps;
    };
    // The decimals are exact edge cases. In the steps of 0.1, 0.30000000000000004 - 0.2 gives a
    // little more than 0.1, so a step that looks equal to eps lies beyond it, while 0.2 - 0.1 is
    // exactly at eps.
    const std::vector<Case> cases = {
        {"3-4-5 circle", {0, 0, 3, 4, -3, 4, 3, -4, -3, -4, 4, 3, 5, 0, 0, -5}, 5},
        {"x and y exactly eps", {0, 0, 2, 0, 0, 2, -2, 0, 0, -2, 2, 2}, 2},
        {"just past eps", {0, 0, 5.000000000000001, 0, 0, 4.999999999999999}, 5},
        {"0.1 steps", {0, 0, 0.1, 0, 0.2, 0, 0.30000000000000004, 0, 0.3, 0.1}, 0.1},
        {"manhattan diamond", {0, 0, 1, 1, -1, 1, 2, 0, 0.5, 1.5, 1.5, 0.5}, 2},
        {"duplicates", {1, 1, 1, 1, 1, 1, 1, 1, 7, 7, 7, 7, 9, 9}, 0.5},
        {"collinear run", {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 8.5, 0, 11, 0}, 1},
    };
    // The largest of these sets has nine points, so min_samples 20 must give noise throughout, and
    // 8 equals the whole circle set.
    for (const auto &c : cases)
        for (int metric : {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN})
            for (int32_t ms : {1, 2, 3, 4, 5, 8, 20})
                check_all(e.e, c.xy, c.eps, ms, metric, c.name);
}

// Two clusters reach one border point: it belongs to the lower-numbered one,
// the cluster whose lowest core index is smaller, whatever the input order.
TEST(DensityReference, BorderOfTwoClusters)
{
    Engine e;
    // Cluster A (-1..0.5, lowest core index 1) and cluster B (3.5..5.5,
    // lowest core index 0); the point at x = 2 (index 6) is 1.5 from a core
    // point of each and has only three points within reach itself.
    std::vector<double> xy = {5, 0, -0.5, 0, -1, 0, 0.5, 0, 5.5, 0, 3.5, 0, 2, 0, 0, 0, 4.5, 0};
    // Index 0 lies in the right-hand cluster, which therefore becomes number 1 although it has the
    // larger x values. Numbering by position would swap the two labels.
    Outcome r = run_f64(e.e, xy, 1.5, 4, VK_EUCLIDEAN);
    ASSERT_EQ(r.g, 2);
    // Index 4 at x 5.5 is a border as well: it reaches 5.5, 5 and 4.5 alone, three points where
    // four are needed. Index 6 lies exactly 1.5 from both 0.5 and 3.5 and takes the lower number,
    // 1.
    EXPECT_EQ(r.labels, (std::vector<int32_t>{1, 2, 2, 2, 1, 1, 1, 2, 1}));
    EXPECT_EQ(r.core, (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 0, 1, 1}));
    expect_reference(r, xy, 1.5, 4, VK_EUCLIDEAN, "border of two");
}

TEST(DensityReference, RandomIntegerPoints)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 150; seed++) {
        Rng rng(seed);
        // Size and span are drawn apart from each other, so the sets run from many points on few
        // sites to a few scattered ones.
        const int32_t n = static_cast<int32_t>(rng.range(1, 300));
        const int64_t span = rng.range(1, 80);
        std::vector<xy_pt> pts;
        for (int32_t i = 0; i < n; i++) {
            // Picking from an empty vector is ruled out first. Repeating an earlier point gives
            // exact duplicates, which count towards min_samples like any other neighbour.
            if (!pts.empty() && rng.chance(15))
                pts.push_back(rng.pick(pts));
            else if (rng.chance(20))
                pts.push_back({static_cast<int32_t>(rng.range(0, span)), 3}); // a row: collinear runs
            else
                pts.push_back({static_cast<int32_t>(rng.range(0, span)), static_cast<int32_t>(rng.range(0, span))});
        }
        const std::vector<double> xy = to_xy(pts);
        // Whole radii put lattice pairs exactly at eps. The other half are quarter steps from 0.25
        // to 10, and those below 1 join nothing but duplicates.
        const double eps = rng.chance(50) ? static_cast<double>(rng.range(1, 8)) : 0.25 * static_cast<double>(rng.range(1, 40));
        // The metric values are 0 to 2, so the remainder goes through all three.
        const int metric = static_cast<int>(seed % 3);
        // A min_samples of n + 1 cannot be met even by n equal points, so these seeds must give no
        // cluster and no core flag.
        const int32_t ms = seed % 7 == 0 ? n + 1 : rng.pick(sample_ms);
        check_all(e.e, xy, eps, ms, metric, "seed " + std::to_string(seed), &pts);
    }
}

TEST(DensityReference, Int32Extremes)
{
    Engine e;
    const std::vector<xy_pt> pts = {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX},
                                    {INT32_MAX, INT32_MIN}, {INT32_MIN + 1, INT32_MIN}, {INT32_MAX - 1, INT32_MAX},
                                    {0, 0},                 {-1, 1},                    {INT32_MAX, INT32_MAX}};
    const std::vector<double> xy = to_xy(pts);
    // Differences near 2^32 and squares near 2^65 that round.
    const double big = 4294967295.0;
    // Opposite ends of an axis are exactly big apart, so big - 1 leaves them out, big is a tie and
    // big + 1 takes them in. The diagonal between corners is about 6074000998.5, and the two
    // literals after big * sqrt(2) lie just above it.
    for (double eps : {1.0, 2.0, 1.5, big - 1, big, big + 1, big * std::sqrt(2.0), 6074000999.0, 6074001000.0, 1e10})
        for (int metric : {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN})
            for (int32_t ms : {1, 2, 3, 4})
                check_all(e.e, xy, eps, ms, metric, "int32 extremes", &pts);
    for (uint64_t seed = 1; seed <= 40; seed++) {
        Rng rng(seed * 977);
        std::vector<xy_pt> many;
        for (int k = 0; k < 120; k++) {
            // The corners are held in 64 bits, and the offset of 0 to 6 points inward, so the sum
            // fits an int32 again when it is cast.
            const int64_t cx = rng.chance(50) ? INT32_MIN : INT32_MAX, cy = rng.chance(50) ? INT32_MIN : INT32_MAX;
            many.push_back({static_cast<int32_t>(cx + (cx < 0 ? 1 : -1) * rng.range(0, 6)),
                            static_cast<int32_t>(cy + (cy < 0 ? 1 : -1) * rng.range(0, 6))});
        }
        // Odd seeds use a small radius that works inside a corner. Even seeds use one at most 8
        // short of the full span, where points in two corners, up to 12 closer than the corners
        // themselves, fall on both sides of eps.
        const double eps = seed % 2 ? static_cast<double>(rng.range(1, 4)) : big - static_cast<double>(rng.range(0, 8));
        check_all(e.e, to_xy(many), eps, rng.pick(sample_ms), static_cast<int>(seed % 3), "corners " + std::to_string(seed), &many);
    }
}

TEST(DensityReference, FloatMagnitudes)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 120; seed++) {
        Rng rng(seed * 7);
        const int n = static_cast<int>(rng.range(1, 150));
        // Scale of the coordinates, offset of the cloud, and eps against them.
        const double scales[] = {1e-300, 1e-160, 1e-5, 1, 1e8, 1e150, 1e300};
        const double scale = scales[seed % 7];
        // The cap keeps the offset finite: at scale 1e300 the product with 1e12 overflows to
        // infinity and 1e307 is taken instead. An offset far above the scale costs the coordinates
        // their low bits.
        const double offset = rng.chance(50) ? 0 : std::min(scale * 1e12, 1e307) * (rng.chance(50) ? 1 : -1);
        std::vector<double> xy;
        for (int i = 0; i < n; i++) {
            // Repeats the x of an earlier point, giving pairs with an x difference of exactly 0.
            // The first point has nothing to repeat.
            if (i > 0 && rng.chance(10)) {
                xy.push_back(xy[2 * static_cast<size_t>(rng.below(i))]);
                // At this moment the last element is the x just pushed, so y becomes half of it,
                // the same ratio the offset has between the two axes.
                xy.push_back(xy.back() * 0.5);
                continue;
            }
            xy.push_back(offset + scale * static_cast<double>(rng.range(-100, 100)) / 8);
            xy.push_back(offset * 0.5 + scale * static_cast<double>(rng.range(-100, 100)) / 8);
        }
        double eps;
        // Seeds cycle through five kinds of radius and, by their remainder mod 7, through seven
        // scales. As 5 and 7 share no factor, 35 seeds in a row meet each pairing once.
        switch (seed % 5) {
        case 0: eps = scale * static_cast<double>(rng.range(1, 40)) / 8; break;       // on the grid of values: ties
        case 1: eps = scale * 1e-30; break;                                             // tiny against the coordinates
        case 2: eps = std::min(1e308, scale * 1e40); break;                             // huge
        case 3: eps = 4.9e-324 * static_cast<double>(rng.range(1, 1000)); break;       // subnormal
        default: eps = scale * static_cast<double>(rng.range(1, 1000)) / 977; break;
        }
        // Some products leave the valid range: at scale 1e-300 the factor 1e-30 gives 0. The
        // engine would refuse such a radius, so 1 takes its place and the call still compares
        // answers.
        if (!(eps > 0) || !std::isfinite(eps))
            eps = 1;
        const int metric = static_cast<int>(rng.range(0, 2));
        check_all(e.e, xy, eps, rng.pick(sample_ms), metric, "magnitudes seed " + std::to_string(seed));
    }
    // Coordinates whose differences overflow, and eps whose square overflows or underflows.
    const std::vector<double> wide = {-1.7e308, 0, 1.7e308, 0, 1.7e308, 1e308, 0, 0, 1e-300, 1e-300, 3e-300, 0};
    // The radii lie on both sides of the limits of squaring: 1e154 squares to a finite 1e308,
    // 1e155 to infinity, and 1e-200 to 0. The outer points differ by infinity, so euclidean finds
    // them near at 1e155 and chebyshev finds them far even at the largest double.
    for (double eps : {1e-300, 1e-200, 1e-160, 1e154, 1e155, 1e300, 1.7e308, 1.7976931348623157e308})
        for (int metric : {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN})
            for (int32_t ms : {1, 2, 3})
                check_all(e.e, wide, eps, ms, metric, "overflowing differences");
}

// With min_samples 2 and chebyshev, integer points group as vk_group does at
// threshold eps + 1; the float entry (no fast path there) must agree.
TEST(DensityIdentity, ChebyshevPairsAreVkGroup)
{
    // With min_samples 2 a point that has a neighbour is core, and so is that neighbour. There are
    // no border points then, and a cluster is simply a connected group, which is what makes the
    // comparison with vk_group possible.
    Engine e;
    for (uint64_t seed = 1; seed <= 16; seed++) {
        Rng rng(seed * 31);
        // Above 8192 points now and then, so that two threads start.
        const int32_t n = static_cast<int32_t>(seed % 4 == 0 ? rng.range(8192, 12000) : rng.range(2, 3000));
        const int64_t span = rng.range(10, 3000);
        std::vector<xy_pt> pts;
        for (int32_t i = 0; i < n; i++)
            pts.push_back({static_cast<int32_t>(rng.range(-span, span)), static_cast<int32_t>(rng.range(-span, span))});
        for (int32_t grid : {1, 2, 3, 7}) {
            std::vector<int32_t> groups(pts.size());
            vk_options o{1, 0};
            const int32_t g = vk_group(e.e, n, pts.data(), grid, &o, groups.data());
            // For integer points a difference below grid is the same as one up to grid - 1, and an
            // added half changes nothing: with grid 3, both 2 and 2.5 accept a difference of 2 and
            // reject 3. Grid 1 would need eps 0, which is refused, so 0.5 stands for equal points.
            const double eps = grid == 1 ? 0.5 : grid - 1 + 0.5 * static_cast<double>(seed % 2);
            for (int threads : {1, 2}) {
                // Statistics are off, so the labels and core flags alone are compared with
                // vk_group, on one and on two threads.
                Outcome a = run_i32(e.e, pts, eps, 2, VK_CHEBYSHEV, threads, false);
                Outcome b = run_f64(e.e, to_xy(pts), eps, 2, VK_CHEBYSHEV, threads, false);
                ASSERT_EQ(a.g, g) << "seed " << seed << " e " << grid;
                ASSERT_EQ(a.labels, groups) << "seed " << seed << " e " << grid;
                ASSERT_EQ(b.g, g) << "seed " << seed << " e " << grid;
                ASSERT_EQ(b.labels, groups) << "seed " << seed << " e " << grid;
                ASSERT_EQ(a.core, b.core) << "seed " << seed;
            }
            // min_samples 1: vk_group's lone points become clusters of their own.
            Outcome one_i = run_i32(e.e, pts, grid - 1 + 0.25, 1, VK_CHEBYSHEV);
            // The added quarter keeps eps above 0 for grid 1 as well. The integer and the double
            // entry are compared with each other here, because vk_group leaves lone points
            // unlabelled.
            Outcome one_f = run_f64(e.e, to_xy(pts), grid - 1 + 0.25, 1, VK_CHEBYSHEV);
            ASSERT_EQ(one_i.g, one_f.g) << "seed " << seed;
            ASSERT_EQ(one_i.labels, one_f.labels) << "seed " << seed;
            ASSERT_EQ(one_i.stats.size(), one_f.stats.size());
            for (size_t k = 0; k < one_i.stats.size(); k++)
                ASSERT_TRUE(same_stats(one_i.stats[k], one_f.stats[k])) << "seed " << seed << " cluster " << k + 1;
        }
    }
}

// Large enough for threads: 1, 2 and 4 threads give the same labels, core flags and statistics.
TEST(DensityThreads, SameOnAnyThreadCount)
{
    Engine e;
    for (uint64_t seed = 1; seed <= 6; seed++) {
        Rng rng(seed * 1231);
        const int n = 40000;
        std::vector<double> xy;
        for (int i = 0; i < n; i++) {
            // Blob centres are 10 apart and the blobs reach 3 to each side, so gaps of 4 remain
            // between neighbours. The other fifth of the points is spread evenly and falls partly
            // into these gaps.
            if (rng.chance(80)) { // blobs
                const double cx = static_cast<double>(rng.range(0, 20)) * 10, cy = static_cast<double>(rng.range(0, 20)) * 10;
                xy.push_back(cx + static_cast<double>(rng.range(-3000, 3000)) / 1000);
                xy.push_back(cy + static_cast<double>(rng.range(-3000, 3000)) / 1000);
            } else {
                xy.push_back(static_cast<double>(rng.range(0, 200000)) / 1000);
                xy.push_back(static_cast<double>(rng.range(0, 200000)) / 1000);
            }
        }
        const int metric = static_cast<int>(seed % 3);
        const int32_t ms = seed % 2 ? 5 : 12;
        // The radius grows from 0.375 for seed 1 to 1.0 for seed 6; each step of 0.125 is exact in
        // binary.
        const double eps = 0.25 + 0.125 * static_cast<double>(seed);
        Outcome one = run_f64(e.e, xy, eps, ms, metric, 1);
        for (int threads : {2, 4}) {
            Outcome more = run_f64(e.e, xy, eps, ms, metric, threads);
            ASSERT_EQ(more.g, one.g) << "seed " << seed << " threads " << threads;
            ASSERT_EQ(more.labels, one.labels) << "seed " << seed << " threads " << threads;
            ASSERT_EQ(more.core, one.core) << "seed " << seed << " threads " << threads;
            // Exact equality of the sums means that threads may not add partial sums in an order
            // of their own: the rounding has to match the run on one thread.
            for (size_t k = 0; k < one.stats.size(); k++)
                ASSERT_TRUE(same_stats(more.stats[k], one.stats[k])) << "seed " << seed << " cluster " << k + 1;
        }
        // A sample against the reference: the reference is quadratic.
        if (seed == 1) {
            // The first 3000 points, as 6000 doubles, cost 9 million pairs; the full set would
            // cost 1.6 billion.
            std::vector<double> part(xy.begin(), xy.begin() + 2 * 3000);
            check_all(e.e, part, eps, ms, metric, "blobs sample");
        }
    }
}

// Density calls and vk_group on one engine from several threads: every call is
// right or refused at once with VK_EBUSY and zeroed outputs. The integer
// chebyshev case goes through vk_group's path inside the density call, which
// must not refuse its own call.
TEST(DensityThreads, OneEngineFromSeveralThreads)
{
    // Each thread runs one kind of call, numbered like the thread, and needs five accepted calls
    // to finish.
    constexpr int kThreads = 3, kRounds = 5;
    const uint64_t seed = 977;
    Rng rng(seed);
    std::vector<xy_pt> pts;
    for (int i = 0; i < 20000; i++)
        pts.push_back({static_cast<int32_t>(rng.range(0, 400)), static_cast<int32_t>(rng.range(0, 400))});
    const std::vector<double> xy = to_xy(pts);
    Engine e;
    // Each thread's call, on its own arrays; stats off: reading the records races by design.
    auto call = [&](int kind, std::vector<int32_t> &labels, std::vector<uint8_t> &core) {
        // The arrays belong to the caller and are refilled before each call, so zeros found after
        // a refusal were written by that call.
        const int32_t n = static_cast<int32_t>(pts.size());
        labels.assign(pts.size(), -7);
        core.assign(pts.size(), 9);
        if (kind == 0) {
            const vk_density_options opt{1, 0, 5, VK_EUCLIDEAN};
            return vk_density_f64(e.e, n, xy.data(), 2.5, &opt, labels.data(), core.data());
        }
        // This kind asks for two threads of its own, so the engine's workers run while the other
        // callers are being turned away.
        if (kind == 1) {
            const vk_density_options opt{2, 0, 2, VK_CHEBYSHEV};
            return vk_density_i32(e.e, n, pts.data(), 1.0, &opt, labels.data(), core.data());
        }
        const vk_options opt{1, 0};
        // vk_group has no core output, so core is cleared by hand; otherwise the 9s would make a
        // proper refusal look as if it had left outputs unzeroed.
        core.assign(pts.size(), 0);
        return vk_group(e.e, n, pts.data(), 3, &opt, labels.data());
    };
    std::vector<int32_t> want_g(kThreads);
    std::vector<std::vector<int32_t>> want_labels(kThreads);
    std::vector<uint8_t> scratch;
    // The expected answers come from the same engine before any thread starts, one call after
    // another, so none of these can be refused as busy.
    for (int k = 0; k < kThreads; k++)
        want_g[static_cast<size_t>(k)] = call(k, want_labels[static_cast<size_t>(k)], scratch);
    std::vector<int> wrong(kThreads, 0), right(kThreads, 0);
    // The threads wait for one another on this counter, which makes their first calls overlap
    // instead of running one after the other.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            const size_t k = static_cast<size_t>(t);
            std::vector<int32_t> labels;
            std::vector<uint8_t> core;
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // Refusals use up tries but not rounds. The limit on tries ends the loop if the engine
            // should stay busy for good, and the missing rounds then show in right.
            for (int round = 0, tries = 0; round < kRounds && tries < 100000; tries++) {
                const int32_t g = call(t, labels, core);
                const bool zeroed = std::all_of(labels.begin(), labels.end(), [](int32_t v) { return v == 0; }) &&
                                    std::all_of(core.begin(), core.end(), [](uint8_t v) { return v == 0; });
                // A refusal whose outputs are not zero does not pass here. It falls through,
                // counts as a round and, as its code is not the wanted count, ends up in wrong.
                if (g == VK_EBUSY && zeroed) {
                    std::this_thread::yield();
                    continue;
                }
                round++;
                if (g == want_g[k] && labels == want_labels[k])
                    right[k]++;
                else
                    wrong[k]++;
            }
        });
    for (auto &th : threads)
        th.join();
    // The counters are read after the joins. Each thread wrote its own elements, so no lock was
    // needed, and the checks run on the test's own thread.
    for (size_t k = 0; k < kThreads; k++) {
        EXPECT_EQ(wrong[k], 0) << "call kind " << k << ", seed " << seed;
        EXPECT_EQ(right[k], kRounds) << "call kind " << k;
    }
}

TEST(DensityApi, ErrorCodes)
{
    Engine e;
    const std::vector<xy_pt> pts = {{0, 0}, {1, 1}, {5, 5}};
    std::vector<double> xy = to_xy(pts);
    std::vector<int32_t> labels(3, 9);
    std::vector<uint8_t> core(3, 9);
    const vk_density_options good{1, 1, 2, VK_EUCLIDEAN};
    // Takes the three fields that can be wrong and leaves statistics on, so a bad record differs
    // from good in a single field.
    auto with = [&](int32_t threads, int32_t ms, int32_t metric) { return vk_density_options{threads, 1, ms, metric}; };
    const vk_density_options bad_ms = with(1, 0, VK_EUCLIDEAN), bad_metric = with(1, 2, 3), bad_metric_neg = with(1, 2, -1),
                             bad_threads = with(-1, 2, VK_EUCLIDEAN);
    struct Case {
        const char *name;
        vk_engine *engine;
        int32_t n;
        bool null_points;
        double eps;
        const vk_density_options *opt;
        bool null_labels;
    };
    const std::vector<Case> cases = {
        {"eps 0", e.e, 3, false, 0.0, &good, false},
        {"eps negative", e.e, 3, false, -1.0, &good, false},
        {"eps nan", e.e, 3, false, NAN, &good, false},
        {"eps infinite", e.e, 3, false, INFINITY, &good, false},
        {"n negative", e.e, -1, false, 1.0, &good, false},
        {"null points", e.e, 3, true, 1.0, &good, false},
        {"null labels", e.e, 3, false, 1.0, &good, true},
        {"null engine", nullptr, 3, false, 1.0, &good, false},
        {"null options", e.e, 3, false, 1.0, nullptr, false},
        {"min_samples 0", e.e, 3, false, 1.0, &bad_ms, false},
        {"metric 3", e.e, 3, false, 1.0, &bad_metric, false},
        {"metric -1", e.e, 3, false, 1.0, &bad_metric_neg, false},
        {"threads negative", e.e, 3, false, 1.0, &bad_threads, false},
    };
    for (const auto &c : cases) {
        for (int entry = 0; entry < 2; entry++) {
            // Both arrays are set to 9 again for each entry, otherwise the zeros from the call
            // before would satisfy the checks.
            std::fill(labels.begin(), labels.end(), 9);
            std::fill(core.begin(), core.end(), 9);
            int32_t *l = c.null_labels ? nullptr : labels.data();
            const int32_t g = entry == 0 ? vk_density_i32(c.engine, c.n, c.null_points ? nullptr : pts.data(), c.eps, c.opt, l, core.data())
                                         : vk_density_f64(c.engine, c.n, c.null_points ? nullptr : xy.data(), c.eps, c.opt, l, core.data());
            EXPECT_EQ(g, VK_EARG) << c.name << " entry " << entry;
            // A length of -1 gives nothing to clear, and null labels cannot be looked at. Core is
            // examined on its own, so a null labels pointer does not excuse leaving it untouched.
            if (c.n > 0 && !c.null_labels) {
                EXPECT_EQ(labels, std::vector<int32_t>(3, 0)) << c.name;
            }
            if (c.n > 0) {
                EXPECT_EQ(core, std::vector<uint8_t>(3, 0)) << c.name;
            }
        }
    }
    // Coordinates that are not finite, in either axis, anywhere in the array.
    for (double bad : {NAN, INFINITY, -INFINITY})
        for (size_t at = 0; at < xy.size(); at++) {
            // One coordinate at a time is spoiled in a copy, so a scan that stops early or looks
            // at a single axis would let one of the six places through.
            std::vector<double> wrong = xy;
            wrong[at] = bad;
            Outcome r = run_f64(e.e, wrong, 1.0, 2, VK_EUCLIDEAN);
            EXPECT_EQ(r.g, VK_EARG) << "coordinate " << at << " = " << bad;
            EXPECT_EQ(r.labels, std::vector<int32_t>(3, 0));
            EXPECT_EQ(r.core, std::vector<uint8_t>(3, 0));
            EXPECT_EQ(vk_cluster_stats_get(e.e), nullptr);
        }
    EXPECT_EQ(vk_cluster_stats_get(nullptr), nullptr);
    // Empty input, core left out, and the engine still usable.
    EXPECT_EQ(vk_density_f64(e.e, 0, nullptr, 1.0, &good, nullptr, nullptr), 0);
    // The first two points are sqrt(2) apart, 2 <= 2.25 in squares, and together reach min_samples
    // 2; the third is alone. Core may be null.
    EXPECT_EQ(vk_density_i32(e.e, 3, pts.data(), 1.5, &good, labels.data(), nullptr), 1);
    EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 0}));
    ASSERT_NE(vk_cluster_stats_get(e.e), nullptr);
    EXPECT_EQ(vk_cluster_stats_get(e.e)[0].count, 2);
    // The call before left records. One with statistics off must drop them, or a caller would read
    // those of an earlier input.
    const vk_density_options no_stats{1, 0, 2, VK_EUCLIDEAN};
    EXPECT_EQ(vk_density_i32(e.e, 3, pts.data(), 1.5, &no_stats, labels.data(), nullptr), 1);
    EXPECT_EQ(vk_cluster_stats_get(e.e), nullptr);
}

// Ties: pairs whose squared sum lies within rounding of eps*eps, where a tree's
// root rule, sqrt(s) <= eps, may decide otherwise than s <= eps*eps.

// All pairs under a given rule: core points, clusters from core points in input
// order, borders to the lowest-numbered cluster among their core neighbours.
template <typename Near> oracle::density_result all_pairs(const std::vector<double> &xy, int32_t ms, Near near)
{
    // The rule receives the two differences, so the same walk can be run with the squared and with
    // the root form and a change in the result can come from the rule alone.
    const size_t n = xy.size() / 2;
    std::vector<std::vector<size_t>> nb(n);
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
            if (near(xy[2 * i] - xy[2 * j], xy[2 * i + 1] - xy[2 * j + 1]))
                nb[i].push_back(j);
    oracle::density_result r;
    r.labels.assign(n, 0);
    r.core.assign(n, 0);
    for (size_t i = 0; i < n; i++)
        r.core[i] = nb[i].size() >= static_cast<size_t>(ms);
    // Clusters are finished one at a time in rising number. A border point therefore gets its
    // label from the lowest-numbered cluster that reaches it, without a second pass.
    for (size_t i = 0; i < n; i++) {
        if (!r.core[i] || r.labels[i] != 0)
            continue;
        r.labels[i] = ++r.clusters;
        std::vector<size_t> stack{i};
        while (!stack.empty()) {
            const size_t p = stack.back();
            stack.pop_back();
            for (size_t q : nb[p])
                if (r.labels[q] == 0) {
                    // A border point takes the label but is not pushed. If it were, the walk would
                    // go on through it and could join two clusters that merely share a border.
                    r.labels[q] = r.clusters;
                    if (r.core[q])
                        stack.push_back(q);
                }
        }
    }
    return r;
}

// The tie count belongs to the engine's latest call that was carried out, so it is read straight
// after the run. The grouping itself is dropped.
int64_t ties_of(vk_engine *e, const std::vector<double> &xy, double eps, int32_t ms, int metric, int threads = 1)
{
    run_f64(e, xy, eps, ms, metric, threads, false);
    return vk_density_ties(e);
}

// The pair of the scikit-learn report: s just above eps*eps, sqrt(s) == eps.
std::vector<double> reproducer()
{
    // Twelve points: the origin, the partner at eps, and ten more close to the origin on the side
    // away from the partner. The origin has 11 points in reach, itself included, so with
    // min_samples 12 it is core just when the partner counts.
    std::vector<double> xy = {0, 0, 0.09965504600162961, 0.5741164681617058};
    for (int t = 1; t <= 10; t++) {
        xy.push_back(-0.001 * t);
        xy.push_back(-0.001 * (t % 3));
    }
    return xy;
}

TEST(DensityTies, CountedWhereTheRulesCanDiffer)
{
    Engine e;
    const double eps = 0.5827013361989638;
    const std::vector<double> xy = reproducer();
    // The grouping may not change with the thread count, and neither may the fact that ties were
    // met; the count itself is not compared.
    for (int threads : {1, 2, 4})
        EXPECT_GT(ties_of(e.e, xy, eps, 12, VK_EUCLIDEAN, threads), 0) << threads << " threads";
    // The squared rule's answer stands: all noise.
    Outcome r = run_f64(e.e, xy, eps, 12, VK_EUCLIDEAN);
    // By s <= eps*eps the origin stops at 11 neighbours and nothing is core. The root rule would
    // have given one cluster.
    EXPECT_EQ(r.g, 0);
    EXPECT_GT(vk_density_ties(e.e), 0);
    // No band for the other metrics; none met by a call that fails or asks nothing.
    EXPECT_EQ(ties_of(e.e, xy, eps, 12, VK_CHEBYSHEV), 0);
    EXPECT_EQ(ties_of(e.e, xy, eps, 12, VK_MANHATTAN), 0);
    // The count is kept because the refused call on the next line must leave it as it was: a bad
    // argument is turned down before the engine's state is touched.
    const int64_t before = ties_of(e.e, xy, eps, 12, VK_EUCLIDEAN);
    EXPECT_EQ(ties_of(e.e, xy, -1.0, 12, VK_EUCLIDEAN), before); // refused arguments: the engine untouched
    EXPECT_EQ(ties_of(e.e, xy, eps, 13, VK_EUCLIDEAN), 0);       // more than the points: all noise by any rule
    EXPECT_EQ(vk_density_ties(nullptr), 0);
    // eps*eps overflows: points far apart are ties, close ones are not.
    const std::vector<double> far = {0, 0, 1e200, 0, 0, 1e200, 5, 5};
    const std::vector<double> near = {0, 0, 1e150, 0, 0, -1e150, 5, 5};
    // The smallest radius, 1.35e154, already squares past the largest double. A distance of 1e200
    // also squares to infinity, and inf <= inf accepts it while sqrt(inf) <= eps does not. At
    // 1e150 the square is a finite 1e300 and both rules accept.
    for (double big : {1.35e154, 1e155, 1e300}) {
        EXPECT_GT(ties_of(e.e, far, big, 2, VK_EUCLIDEAN), 0) << big;
        EXPECT_EQ(ties_of(e.e, near, big, 2, VK_EUCLIDEAN), 0) << big;
    }
}

TEST(DensityTies, NoneOnIntegerPoints)
{
    Engine e;
    // Pairs exactly at eps (3-4-5) and random integer sets: squares are exact.
    const std::vector<double> circle = {0, 0, 3, 4, -3, 4, 3, -4, -3, -4, 4, 3, 5, 0, 0, -5};
    // For whole numbers of this size the squares and sums are exact and the root of a perfect
    // square is exact. A sum of 25 gives exactly 5 and passes both rules; 26 gives about 5.1 and
    // fails both.
    for (int32_t ms : {1, 2, 3, 5})
        EXPECT_EQ(ties_of(e.e, circle, 5, ms, VK_EUCLIDEAN), 0);
    for (uint64_t seed = 1; seed <= 60; seed++) {
        Rng rng(seed * 31);
        const int32_t n = static_cast<int32_t>(rng.range(2, 300));
        const int64_t span = rng.range(1, 60);
        std::vector<xy_pt> pts;
        for (int32_t i = 0; i < n; i++)
            pts.push_back({static_cast<int32_t>(rng.range(0, span)), static_cast<int32_t>(rng.range(0, span))});
        // The radius is whole on purpose: its square is then exact too, and pairs at exactly eps
        // are common without being doubtful.
        const double eps = static_cast<double>(rng.range(1, 12));
        const int32_t ms = rng.pick(sample_ms);
        // The count is checked after the integer entry and again after the double entry, as the
        // two may reach it by different paths.
        run_i32(e.e, pts, eps, ms, VK_EUCLIDEAN, 1, false);
        EXPECT_EQ(vk_density_ties(e.e), 0) << "seed " << seed;
        EXPECT_EQ(ties_of(e.e, to_xy(pts), eps, ms, VK_EUCLIDEAN), 0) << "seed " << seed;
    }
}

// Points at eps within rounding, on circles around a few centres: with no ties
// counted, the root rule gives the engine's result too; where the two rules'
// all-pairs results differ, ties are counted.
TEST(DensityTies, ZeroMeansAnyRuleAgrees)
{
    Engine e;
    int with_ties = 0, differing = 0;
    for (uint64_t seed = 1; seed <= 300; seed++) {
        Rng rng(seed * 131);
        // A factor from 1 to about 2 times a power of two from 2^-30 to 2^30. Dividing by 997
        // fills the low bits, so eps*eps usually rounds, which is what makes doubtful pairs
        // possible.
        const double eps = std::ldexp(1.0 + static_cast<double>(rng.below(1000)) / 997.0, static_cast<int>(rng.range(-30, 30)));
        std::vector<double> xy;
        const int centres = static_cast<int>(rng.range(1, 4));
        for (int c = 0; c < centres; c++) {
            // Centres sit on multiples of eps, so two of them can be exactly or nearly eps apart
            // as well.
            const double cx = eps * static_cast<double>(rng.range(-6, 6)), cy = eps * static_cast<double>(rng.range(-6, 6));
            xy.push_back(cx);
            xy.push_back(cy);
            const int k = static_cast<int>(rng.range(1, 12));
            for (int j = 0; j < k; j++) {
                // The factor turns the 2^20 steps into 0 to about 6.283, one full circle.
                const double angle = static_cast<double>(rng.below(1 << 20)) * 5.992e-6;
                double px = cx + eps * std::cos(angle), py = cy + eps * std::sin(angle);
                // A few ulps either way, or well inside.
                for (int u = static_cast<int>(rng.range(-3, 3)); u != 0; u += u > 0 ? -1 : 1)
                    px = std::nextafter(px, u > 0 ? INFINITY : -INFINITY);
                // Moving a point halfway to its centre makes it a clear neighbour under both
                // rules, so centres can reach min_samples without help from the doubtful pairs.
                if (rng.chance(20)) {
                    px = cx + (px - cx) * 0.5;
                    py = cy + (py - cy) * 0.5;
                }
                xy.push_back(px);
                xy.push_back(py);
            }
        }
        const int32_t ms = static_cast<int32_t>(rng.range(1, 6));
        const Outcome got = run_f64(e.e, xy, eps, ms, VK_EUCLIDEAN, 1, false);
        // Read before anything else runs on the engine, since the count describes the latest call.
        const int64_t ties = vk_density_ties(e.e);
        const double eps2 = eps * eps;
        // Both references use the same squares and the same sum and differ in the final comparison
        // alone. The engine is held to the squared one.
        const oracle::density_result squared = all_pairs(xy, ms, [&](double dx, double dy) { return dx * dx + dy * dy <= eps2; });
        const oracle::density_result root =
            all_pairs(xy, ms, [&](double dx, double dy) { return std::sqrt(dx * dx + dy * dy) <= eps; });
        ASSERT_EQ(got.labels, squared.labels) << "seed " << seed;
        ASSERT_EQ(got.core, squared.core) << "seed " << seed;
        const bool same = root.labels == squared.labels && root.core == squared.core;
        // The implication goes one way. A tie need not change a label, so ties without a
        // difference are fine; a difference without a counted tie is the failure.
        if (ties == 0) {
            ASSERT_TRUE(same) << "seed " << seed << ": no ties counted, yet the root rule differs";
        }
        with_ties += ties > 0;
        differing += !same;
    }
    // The generator reaches both kinds of set.
    EXPECT_GT(with_ties, 20);
    // At least one seed must come without ties, or the check for a count of 0 above would not have
    // been put to use.
    EXPECT_LT(with_ties, 300);
    EXPECT_GT(differing, 0);
}

// Fails each allocation of a call in turn on a fresh engine: VK_ENOMEM, outputs
// all 0, no statistics, and the next call on that engine right.
TEST(DensityApi, EveryAllocationFailing)
{
    // The point sets are drawn from this generator in the order of the table below, so moving a
    // row changes the sets of the rows after it.
    Rng rng(11);
    struct Case {
        const char *name;
        std::vector<xy_pt> pts;
        double eps;
        int32_t ms;
        int metric;
        int threads;
        bool f64;
    };
    auto square = [&](int n, int span) {
        std::vector<xy_pt> p;
        for (int i = 0; i < n; i++)
            p.push_back({static_cast<int32_t>(rng.range(0, span)), static_cast<int32_t>(rng.range(0, span))});
        return p;
    };
    // The rows aim at different paths: a plain run, two threads, a span of 2^32 against a radius
    // of 1e-3, min_samples 1 on sparse points, and the integer entry for chebyshev with
    // min_samples 2 and 1.
    std::vector<Case> cases = {
        {"grid", square(3000, 300), 3, 4, VK_EUCLIDEAN, 1, true},
        {"threads", square(20000, 900), 2.5, 5, VK_MANHATTAN, 2, true},
        {"wide", {{INT32_MIN, 0}, {INT32_MAX, 0}, {0, 0}, {1, 0}, {0, 1}}, 1e-3, 2, VK_EUCLIDEAN, 1, true},
        {"one cluster each", square(500, 5000), 1, 1, VK_CHEBYSHEV, 1, true},
        {"fast path pairs", square(3000, 300), 2, 2, VK_CHEBYSHEV, 1, false},
        {"fast path singles", square(3000, 300), 2, 1, VK_CHEBYSHEV, 1, false},
    };
    for (const auto &c : cases) {
        const std::vector<double> xy = to_xy(c.pts);
        Outcome want;
        {
            Engine e;
            want = c.f64 ? run_f64(e.e, xy, c.eps, c.ms, c.metric, c.threads) : run_i32(e.e, c.pts, c.eps, c.ms, c.metric, c.threads);
        }
        // The run without failures must succeed; no particular cluster count is asked of a row.
        ASSERT_GE(want.g, 0) << c.name;
        int fired = 0;
        // The loop has no limit of its own. It ends when a countdown is not used up, which means k
        // has passed the last allocation, and the assertion at its end stops it at 50.
        for (long k = 1;; k++) {
            // The engine must be new, because buffers kept from an earlier call would take away
            // the allocations to be failed. It is made before the countdown starts, so its own are
            // not counted.
            Engine e;
            varkel_alloc_countdown = k;
            Outcome r = c.f64 ? run_f64(e.e, xy, c.eps, c.ms, c.metric, c.threads) : run_i32(e.e, c.pts, c.eps, c.ms, c.metric, c.threads);
            // The value is saved before the countdown is switched off. Left running, the countdown
            // could fail an allocation of the next call instead.
            const bool fired_now = varkel_alloc_countdown == 0;
            varkel_alloc_countdown = 0;
            if (!fired_now) {
                EXPECT_EQ(r.g, want.g) << c.name;
                EXPECT_EQ(r.labels, want.labels) << c.name;
                break;
            }
            fired++;
            EXPECT_EQ(r.g, VK_ENOMEM) << c.name << " allocation " << k;
            EXPECT_TRUE(std::all_of(r.labels.begin(), r.labels.end(), [](int32_t v) { return v == 0; })) << c.name << " allocation " << k;
            EXPECT_TRUE(std::all_of(r.core.begin(), r.core.end(), [](uint8_t v) { return v == 0; })) << c.name << " allocation " << k;
            EXPECT_EQ(vk_cluster_stats_get(e.e), nullptr) << c.name;
            // The same engine is asked again, so a buffer freed twice or a size recorded without
            // its memory would come to light here.
            r = c.f64 ? run_f64(e.e, xy, c.eps, c.ms, c.metric, c.threads) : run_i32(e.e, c.pts, c.eps, c.ms, c.metric, c.threads);
            EXPECT_EQ(r.g, want.g) << c.name << " after allocation " << k;
            EXPECT_EQ(r.labels, want.labels) << c.name << " after allocation " << k;
            ASSERT_LT(k, 50) << c.name;
        }
        // A row whose call allocates nothing would pass without testing anything, so at least one
        // failure must have taken place.
        EXPECT_GT(fired, 0) << c.name;
    }
}

TEST(DensityApi, BytesFollowTheInput)
{
    Engine e;
    Rng rng(3);
    std::vector<double> xy;
    // The 100000 values make 50000 points in a square of side 1024.
    for (int i = 0; i < 100000; i++)
        xy.push_back(static_cast<double>(rng.range(0, 1 << 20)) / 1024);
    const int64_t before = vk_engine_bytes(e.e);
    // At eps 0.01 the square is about 1e5 radii wide and at 100 about 10. Memory taken by area
    // rather than by point would break the limit at the small radius.
    for (double eps : {0.01, 1.0, 100.0})
        for (int32_t ms : {3, 50})
            ASSERT_GE(run_f64(e.e, xy, eps, ms, VK_EUCLIDEAN, 2).g, 0);
    // The limit is 32 * 50000 + 65536, or 1665536 bytes. It is checked after all six calls on one
    // engine, with two threads asked for and statistics on, so buffers that pile up from call to
    // call count too.
    EXPECT_LE(vk_engine_bytes(e.e) - before, int64_t{32} * 50000 + (int64_t{1} << 16));
}

TEST(DensityApi, CxxInterface)
{
    auto eng = varkel::engine::create();
    ASSERT_TRUE(eng.has_value());
    const std::vector<xy_pt> pts = {{0, 0}, {1, 0}, {2, 0}, {10, 10}, {3, 5}};
    // The first three points form a chain with steps of 1, exactly at eps, and the other two are
    // out of reach. Their x values 0, 1 and 2 give the sum of 3 checked below.
    auto got = eng->density(pts, 1.0, {.threads = 1, .stats = true, .min_samples = 2, .metric = VK_CHEBYSHEV});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), 1);
    EXPECT_EQ(std::vector<int32_t>(got->labels().begin(), got->labels().end()), (std::vector<int32_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(got->core().begin(), got->core().end()), (std::vector<uint8_t>{1, 1, 1, 0, 0}));
    ASSERT_EQ(got->stats().size(), 1u);
    EXPECT_EQ(got->stats()[0].sum_x, 3.0);
    const std::vector<double> xy = to_xy(pts);
    // Options left out take their defaults, and the default for statistics is off, which the empty
    // stats below confirm.
    auto f = eng->density(std::span<const double>(xy), 1.0, {.min_samples = 2, .metric = VK_CHEBYSHEV});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::vector<int32_t>(f->labels().begin(), f->labels().end()), (std::vector<int32_t>{1, 1, 1, 0, 0}));
    EXPECT_TRUE(f->stats().empty());
    auto bad = eng->density(pts, -1.0, {.min_samples = 2, .metric = VK_CHEBYSHEV});
    EXPECT_EQ(bad.error(), varkel::errc::invalid_argument);
    // Three doubles do not make whole points, so the call must be refused instead of dropping the
    // last value.
    const std::vector<double> odd = {1, 2, 3};
    EXPECT_EQ(eng->density(std::span<const double>(odd), 1.0, {.min_samples = 1, .metric = VK_EUCLIDEAN}).error(),
              varkel::errc::invalid_argument);
}

/* The weighted, space and tie parts of the C++ interface give what the C entries give. */
TEST(DensityApi, CxxInterfaceWeightsSpaceTies)
{
    auto eng = varkel::engine::create();
    ASSERT_TRUE(eng.has_value());
    const std::vector<double> xy = {0, 0, 1, 0, 2, 0, 10, 10};
    // Weight 3 makes the lone point core; -1 takes the middle point's neighbourhood below 2.
    const std::vector<double> w = {1, -1, 1, 3};
    // A neighbourhood is weighed by its sum, the point's own weight included: the first three
    // points get 1 - 1 = 0, 1 - 1 + 1 = 1 and 0, all below 2, and the lone point gets 3. It alone
    // is core and forms cluster 1.
    auto got = eng->density(std::span<const double>(xy), std::span<const double>(w), 1.0,
                            {.min_samples = 2, .metric = VK_EUCLIDEAN});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<int32_t>(got->labels().begin(), got->labels().end()), (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(got->ties(), 0);
    // Two weights for four points: the lengths have to match, or the engine would read past the
    // end of the weights.
    const std::vector<double> short_w = {1, 1};
    EXPECT_EQ(eng->density(std::span<const double>(xy), std::span<const double>(short_w), 1.0,
                           {.min_samples = 2, .metric = VK_EUCLIDEAN})
                  .error(),
              varkel::errc::invalid_argument);

    // The first and third points are sqrt(2) apart and meet through the second, which shows that
    // the third axis takes part in the chain. The z values 0, 1 and 1 give the sum of 2.
    const std::vector<xyz_pt> pts3 = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {9, 9, 9}};
    auto g3 = eng->density3(pts3, 1.0, {.stats = true, .min_samples = 2, .metric = VK_EUCLIDEAN});
    ASSERT_TRUE(g3.has_value());
    EXPECT_EQ(std::vector<int32_t>(g3->labels().begin(), g3->labels().end()), (std::vector<int32_t>{1, 1, 1, 0}));
    ASSERT_EQ(g3->stats().size(), 1u);
    EXPECT_EQ(g3->stats()[0].sum_z, 2.0);
    std::vector<double> xyz;
    for (const xyz_pt &p : pts3)
        xyz.insert(xyz.end(), {double(p.x), double(p.y), double(p.z)});
    auto f3 = eng->density3(std::span<const double>(xyz), 1.0, {.min_samples = 2, .metric = VK_EUCLIDEAN});
    ASSERT_TRUE(f3.has_value());
    EXPECT_EQ(std::vector<int32_t>(f3->labels().begin(), f3->labels().end()), (std::vector<int32_t>{1, 1, 1, 0}));
    // The plane array has eight values, which is not a multiple of three, so it cannot be read as
    // points in space.
    EXPECT_EQ(eng->density3(std::span<const double>(xy), 1.0, {.min_samples = 2, .metric = VK_EUCLIDEAN}).error(),
              varkel::errc::invalid_argument);

    // The vector is a temporary that lives until the end of this statement, long enough for the
    // call. What is read from the result afterwards must not depend on the input.
    auto tied = eng->density(std::span<const double>(reproducer()), 0.5827013361989638,
                             {.min_samples = 12, .metric = VK_EUCLIDEAN});
    ASSERT_TRUE(tied.has_value());
    EXPECT_GT(tied->ties(), 0);
}

} // namespace
