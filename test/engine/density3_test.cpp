// Density grouping in three dimensions against an all-pairs reference written
// here, apart from the engine: labels, core flags and statistics through both
// entries, on random and adversarial points (ties exactly at eps along each
// axis and the diagonals, duplicates, int32 extremes, coordinates past 2^53,
// tiny and huge eps, eps*eps overflowing, spans wider than a key holds), for
// every metric, several min_samples and 1 and 2 threads; every error code,
// the outputs zeroed and the engine usable after; allocations failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine_guard.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
/* Under valgrind the all-pairs reference of the large sets takes many minutes; the engine's own runs stay. */
static bool under_valgrind() { return RUNNING_ON_VALGRIND != 0; }
#else
// Without the valgrind header there is no way to ask, so the build answers no: the sets keep their
// full size and the all-pairs check of the large set runs.
static bool under_valgrind() { return false; }
#endif
#include "test_rng.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

// The reference: every pair by the double formula, summed in axis order.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Label 0 marks noise and 1 to g the clusters, numbered in the order of their lowest core index.
// The core flags are 0 or 1, so they compare directly with the bytes the engine writes.
struct Reference {
    int32_t g = 0;
    std::vector<int32_t> labels;
    std::vector<uint8_t> core;
};

// The comparison must round as the reference states, which is why contraction is switched off
// above: a fused multiply-add rounds once instead of twice and can tip a pair lying exactly at
// eps. Extreme values follow from the formula. At eps 1e160 both sides can be infinite, and inf <=
// inf makes the pair near; at eps 1e-200 the square underflows to 0, so pairs whose own squares
// underflow are near too.
bool close(const double *a, const double *b, double eps, int metric)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    if (metric == VK_EUCLIDEAN) {
        // The x and y squares are added first and z last. Floating addition is not associative, so
        // another grouping could give a different last bit and a different answer at a tie.
        const double s = dx * dx + dy * dy;
        return s + dz * dz <= eps * eps;
    }
    // The two metrics below compare with eps itself, so overflow or underflow of eps*eps has no
    // effect on them. A coordinate difference that overflows to infinity is then far from any
    // finite eps.
    if (metric == VK_CHEBYSHEV)
        return std::max(std::max(std::fabs(dx), std::fabs(dy)), std::fabs(dz)) <= eps;
    return std::fabs(dx) + std::fabs(dy) + std::fabs(dz) <= eps;
}

// Builds full neighbour lists, marks core points by list length, floods clusters through core
// points and settles the borders last. Time and memory grow with the square of the point count in
// the worst case. It expects ms of at least 1, as a negative value would turn into a huge size_t.
Reference reference(const std::vector<double> &xyz, double eps, int32_t ms, int metric)
{
    const size_t n = xyz.size() / 3;
    // A point is its own neighbour, because a distance of 0 passes each of the tests in close.
    // With min_samples 1 every point is therefore core, and with 2 one other point, a duplicate
    // included, is enough.
    std::vector<std::vector<size_t>> nb(n);
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
            if (close(&xyz[3 * i], &xyz[3 * j], eps, metric))
                nb[i].push_back(j);
    Reference r;
    r.labels.assign(n, 0);
    r.core.assign(n, 0);
    for (size_t i = 0; i < n; i++)
        r.core[i] = nb[i].size() >= static_cast<size_t>(ms);
    // Clusters grow from core points in input order: the lowest core index numbers them.
    for (size_t i = 0; i < n; i++) {
        // A core point that already has a label was reached from a lower index, so a new number is
        // given just to the lowest core point of a cluster.
        if (!r.core[i] || r.labels[i] != 0)
            continue;
        const int32_t id = ++r.g;
        std::vector<size_t> todo{i};
        r.labels[i] = id;
        // The order of the walk does not matter for the result: labels are given when a point is
        // pushed, so a point enters the stack at most once, and the set reached is the same for a
        // stack or a queue.
        while (!todo.empty()) {
            const size_t p = todo.back();
            todo.pop_back();
            // Neighbours that are not core keep label 0 here. Labelling them now would tie them to
            // the walk, while the pass below chooses among finished clusters.
            for (size_t q : nb[p])
                if (r.core[q] && r.labels[q] == 0) {
                    r.labels[q] = id;
                    todo.push_back(q);
                }
        }
    }
    // A border point: the lowest-numbered cluster among its core neighbours.
    for (size_t i = 0; i < n; i++) {
        if (r.core[i])
            continue;
        // Zero stands for no cluster found yet, so it must be tested apart from the minimum. With
        // core neighbours in clusters 3 and 1, best goes 0, 3, 1; with none it stays 0 and the
        // point is noise.
        int32_t best = 0;
        for (size_t q : nb[i])
            if (r.core[q] && (best == 0 || r.labels[q] < best))
                best = r.labels[q];
        r.labels[i] = best;
    }
    return r;
}

// What one call returned and wrote. The field g holds the cluster count or an error code, and
// stats stays empty unless g is positive and the engine offered records.
struct Outcome {
    int32_t g = 0;
    std::vector<int32_t> labels;
    std::vector<uint8_t> core;
    std::vector<vk_cluster3_stats> stats;
};

const char *metric_name(int m) { return m == VK_EUCLIDEAN ? "euclidean" : m == VK_CHEBYSHEV ? "chebyshev" : "manhattan"; }

// The outputs start at -7 and 9, values that no correct answer holds, so an element the engine
// forgot to write shows up in the comparison, and so does an error path that forgets to zero them.
Outcome run_f64(vk_engine *e, const std::vector<double> &xyz, double eps, int32_t ms, int metric, int threads = 1)
{
    Outcome r;
    const size_t n = xyz.size() / 3;
    r.labels.assign(n, -7);
    r.core.assign(n, 9);
    // The fields are positional: threads, statistics switch, min_samples, metric. They are plain
    // integers, so two in the wrong order would compile without complaint.
    vk_density_options opt{threads, 1, ms, metric};
    r.g = vk_density3_f64(e, static_cast<int32_t>(n), xyz.data(), eps, &opt, r.labels.data(), r.core.data());
    // The records are copied at once because they belong to the engine and a later call can drop
    // them. The test on g keeps an error code from being used as a length.
    if (const vk_cluster3_stats *s = vk_cluster3_stats_get(e); s != nullptr && r.g > 0)
        r.stats.assign(s, s + r.g);
    // EXPECT is needed here, since ASSERT returns without a value and does not compile in a
    // function that returns an Outcome.
    EXPECT_EQ(vk_cluster_stats_get(e), nullptr) << "a plane record after a call in space";
    return r;
}

// The integer entry takes eps as a double too, so a radius such as 2.5 is meaningful on lattice
// points. The sentinels and the copying of records work as in run_f64.
Outcome run_i32(vk_engine *e, const std::vector<xyz_pt> &pts, double eps, int32_t ms, int metric, int threads = 1)
{
    Outcome r;
    r.labels.assign(pts.size(), -7);
    r.core.assign(pts.size(), 9);
    vk_density_options opt{threads, 1, ms, metric};
    r.g = vk_density3_i32(e, static_cast<int32_t>(pts.size()), pts.data(), eps, &opt, r.labels.data(), r.core.data());
    if (const vk_cluster3_stats *s = vk_cluster3_stats_get(e); s != nullptr && r.g > 0)
        r.stats.assign(s, s + r.g);
    return r;
}

// An int32 converts to double without rounding, so both entries see the same points and one
// reference serves for both.
std::vector<double> to_xyz(const std::vector<xyz_pt> &pts)
{
    std::vector<double> v;
    for (const auto &p : pts) {
        v.push_back(p.x);
        v.push_back(p.y);
        v.push_back(p.z);
    }
    return v;
}

// The records a plain pass over the labels gives, sums in input order.
void expect_stats(const Outcome &got, const std::vector<double> &xyz, const std::string &ctx)
{
    // The size check comes before any indexing by cluster. The caller has already matched g and
    // the labels with the reference, so g is not negative and the label minus one below stays
    // inside the vector.
    ASSERT_EQ(got.stats.size(), static_cast<size_t>(got.g)) << ctx;
    // The infinities are neutral for min and max, so the first member of a cluster sets all six
    // bounds. A first of -1 would remain if a cluster had no core point.
    std::vector<vk_cluster3_stats> want(static_cast<size_t>(got.g),
                                        vk_cluster3_stats{0, 0, -1, 0, INFINITY, INFINITY, INFINITY, -INFINITY,
                                                          -INFINITY, -INFINITY, 0, 0, 0});
    for (size_t i = 0; i < got.labels.size(); i++) {
        if (got.labels[i] == 0)
            continue;
        vk_cluster3_stats &c = want[static_cast<size_t>(got.labels[i] - 1)];
        const double x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
        c.count++;
        // The flag is tested before the increment, so border points leave core_count alone. The
        // old count is 0 just at the first core point met, and as i rises that is the lowest core
        // index.
        if (got.core[i] && c.core_count++ == 0)
            c.first = static_cast<int32_t>(i);
        c.x_min = std::min(c.x_min, x);
        c.y_min = std::min(c.y_min, y);
        c.z_min = std::min(c.z_min, z);
        c.x_max = std::max(c.x_max, x);
        c.y_max = std::max(c.y_max, y);
        c.z_max = std::max(c.z_max, z);
        // The sums are later compared with ==, and the rounding of a sum depends on its order. The
        // engine therefore has to add in input order as well, whatever its thread count or inner
        // order.
        c.sum_x += x;
        c.sum_y += y;
        c.sum_z += z;
    }
    for (size_t k = 0; k < want.size(); k++) {
        const vk_cluster3_stats &a = got.stats[k], &b = want[k];
        const bool same = a.count == b.count && a.core_count == b.core_count && a.first == b.first &&
                          a.reserved == 0 && a.x_min == b.x_min && a.y_min == b.y_min && a.z_min == b.z_min &&
                          a.x_max == b.x_max && a.y_max == b.y_max && a.z_max == b.z_max && a.sum_x == b.sum_x &&
                          a.sum_y == b.sum_y && a.sum_z == b.sum_z;
        ASSERT_TRUE(same) << ctx << " statistics of cluster " << k + 1;
    }
}

void expect_reference(const Outcome &got, const std::vector<double> &xyz, double eps, int32_t ms, int metric,
                      const std::string &what)
{
    // The reference is computed anew for each call, so the cost is quadratic per combination of
    // settings. The sets checked this way are kept small for that reason.
    const Reference want = reference(xyz, eps, ms, metric);
    const std::string ctx =
        what + " " + metric_name(metric) + " eps " + std::to_string(eps) + " min_samples " + std::to_string(ms);
    ASSERT_EQ(got.g, want.g) << ctx;
    for (size_t i = 0; i < want.labels.size(); i++) {
        ASSERT_EQ(got.labels[i], want.labels[i]) << ctx << " point " << i << " (" << xyz[3 * i] << ","
                                                 << xyz[3 * i + 1] << "," << xyz[3 * i + 2] << ")";
        ASSERT_EQ(got.core[i], want.core[i]) << ctx << " core of point " << i;
    }
    expect_stats(got, xyz, ctx);
}

// Every metric, min_samples and thread count, through the double entry (and the integer one when given).
void check_all(const std::vector<double> &xyz, const std::vector<xyz_pt> *ints, const std::vector<double> &epses,
               const std::vector<int32_t> &mss, const std::string &what)
{
    // One engine serves every combination, so state left over from another eps, metric or thread
    // count would spoil a later answer and be seen.
    Engine e;
    for (double eps : epses)
        for (int32_t ms : mss)
            for (int metric : {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN})
                for (int threads : {1, 2}) {
                    const std::string ctx = what + " threads " + std::to_string(threads);
                    expect_reference(run_f64(e.e, xyz, eps, ms, metric, threads), xyz, eps, ms, metric, ctx + " f64");
                    // The reference still runs on xyz here, so ints must hold the same points in
                    // the same order as xyz.
                    if (ints != nullptr)
                        expect_reference(run_i32(e.e, *ints, eps, ms, metric, threads), xyz, eps, ms, metric,
                                         ctx + " i32");
                    // An ASSERT that fails inside a helper leaves just that helper. Without this
                    // test the four loops would go on and bury the first mismatch.
                    if (::testing::Test::HasFatalFailure())
                        return;
                }
}

// Points on the lattice with spacing s and steps that land exactly at eps along each axis and diagonal.
std::vector<xyz_pt> tie_lattice(Rng &rng, int n, int32_t base, int span)
{
    std::vector<xyz_pt> p;
    for (int i = 0; i < n; i++)
        p.push_back({base + rng.below(span), base + rng.below(span), base + rng.below(span)});
    // Exact ties: (3,4,0) and (1,2,2) at euclidean 5 and 3; (2,0,0) and (1,1,0) at chebyshev/manhattan 2.
    const int32_t steps[][3] = {{3, 4, 0}, {0, 3, 4}, {4, 0, 3}, {1, 2, 2}, {2, 2, 1}, {2, 0, 0},
                                {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {0, 1, 1}, {2, 2, 2}, {1, 1, 1}};
    // The count is taken before the vector grows, so both loops walk the original points alone.
    // With n 150 they add 50 stepped points and 22 duplicates, 222 in all.
    const size_t k = p.size();
    for (size_t i = 0; i < k; i += 3) {
        const auto &s = steps[rng.below(12)];
        p.push_back({p[i].x + s[0], p[i].y + s[1], p[i].z + s[2]});
    }
    // Duplicates.
    for (size_t i = 0; i < k; i += 7)
        p.push_back(p[i]);
    // Shuffling parts the partners from each other in the input. Numbering and sums depend on
    // input order, so neighbours must not always have adjacent indices.
    rng.shuffle(p);
    return p;
}

TEST(Density3Reference, LatticeTies)
{
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        Rng rng(seed);
        // The spans are 16, 20, 24 and 28 from a base of -20, so the first set stays below zero
        // and the later ones can cross it.
        const std::vector<xyz_pt> pts = tie_lattice(rng, 150, -20, 12 + static_cast<int>(seed) * 4);
        // The radius 2.5 meets no tie: its square is 6.25, which takes the lattice distance
        // squared of 6 and leaves out 8. The whole radii have ties instead.
        check_all(to_xyz(pts), &pts, {1, 2, 3, 5, 2.5}, {1, 2, 4, 7}, "lattice seed " + std::to_string(seed));
        if (HasFatalFailure())
            return;
    }
}

TEST(Density3Reference, RandomDoubles)
{
    for (uint64_t seed : {11u, 12u, 13u}) {
        Rng rng(seed);
        std::vector<double> xyz;
        // Blobs of a few points with noise around, at an offset away from the origin.
        for (int b = 0; b < 12; b++) {
            // At an x near 1e6 neighbouring doubles are 2^-33 apart, much coarser than for y and
            // z, so the axes round differently within one distance.
            const double cx = rng.range(0, 1000) * 0.1 + 1e6, cy = rng.range(0, 1000) * 0.1, cz = rng.range(-500, 500) * 0.1;
            for (int i = 0; i < 30; i++) {
                xyz.push_back(cx + (static_cast<double>(rng.range(-1000, 1000)) * 1e-3));
                xyz.push_back(cy + (static_cast<double>(rng.range(-1000, 1000)) * 1e-3));
                xyz.push_back(cz + (static_cast<double>(rng.range(-1000, 1000)) * 1e-3));
            }
        }
        // The noise fills the same box of about 100 a side as the blob centres. A set has 360 blob
        // points and 60 of these.
        for (int i = 0; i < 60; i++) {
            xyz.push_back(1e6 + rng.range(0, 100000) * 1e-3);
            xyz.push_back(rng.range(0, 100000) * 1e-3);
            xyz.push_back(rng.range(-50000, 50000) * 1e-3);
        }
        check_all(xyz, nullptr, {0.3, 0.75, 1.5, 40}, {1, 3, 6}, "random seed " + std::to_string(seed));
        if (HasFatalFailure())
            return;
    }
}

TEST(Density3Reference, Int32Extremes)
{
    Rng rng(21);
    std::vector<xyz_pt> pts;
    // Opposite ends differ by 4294967295, which an int32 cannot hold, while values such as
    // INT32_MAX - 1 and INT32_MAX are one step apart. Both kinds occur on the same axis.
    const int32_t ends[] = {INT32_MIN, INT32_MIN + 1, INT32_MIN + 2, -1, 0, 1, INT32_MAX - 2, INT32_MAX - 1, INT32_MAX};
    for (int i = 0; i < 120; i++)
        pts.push_back({ends[rng.below(9)], ends[rng.below(9)], ends[rng.below(9)]});
    for (int i = 0; i < 40; i++)
        pts.push_back({rng.any32(), rng.any32(), rng.any32()});
    // eps 1 and 2 over a span of 2^32: the columns from the sweep; 5e9 reaches across it.
    check_all(to_xyz(pts), &pts, {1, 2, 3, 3e9, 5e9, 2147483648.0}, {1, 2, 5}, "int32 extremes");
}

TEST(Density3Reference, FloatMagnitudes)
{
    Rng rng(31);
    // A coordinate is offset + scale * r with r from -6 to 6; with an offset, r is also multiplied
    // by 256. The radii are chosen against that spacing.
    struct Case {
        const char *name;
        double scale, offset;
        std::vector<double> epses;
    };
    const std::vector<Case> cases = {
        {"past 2^53", 1.0, 0x1p60, {1, 2, 256, 4096}},   // differences are multiples of 256 there
        {"huge", 1e300, 0.0, {1e300, 3e300, 1e290}},
        {"eps*eps overflows", 1e160, 0.0, {1e160, 2e200}}, // 1e160^2 overflows
        {"tiny", 1e-310, 0.0, {1e-310, 3e-310, 1e-320}},   // subnormal coordinates and eps
        {"small", 1e-200, 0.0, {1e-200, 2.5e-200}},        // eps*eps underflows
        {"wide span, small eps", 1.0, 0.0, {1e-6, 1.0}},   // with 1e300 points added below
    };
    for (const Case &c : cases) {
        // The factor 256 matches the spacing of doubles at 2^60, so neighbouring values stay
        // distinct. There eps 1 and 2 join duplicates alone, 256 is an exact tie, and 4096 exceeds
        // the widest axis difference of 3072.
        std::vector<double> xyz;
        for (int i = 0; i < 140; i++)
            for (int a = 0; a < 3; a++)
                xyz.push_back(c.offset + c.scale * static_cast<double>(rng.range(-6, 6)) * (c.offset != 0 ? 256 : 1));
        // The case is recognised by its name, so renaming it in the table would drop these points.
        // The six values make two points whose distance to the cloud is some 1e306 times the
        // smaller eps.
        if (std::string(c.name) == "wide span, small eps")
            for (double v : {1e300, -1e300, 1e300, 1e300, 1e300, -1e300})
                xyz.push_back(v);
        check_all(xyz, nullptr, c.epses, {1, 2, 5}, c.name);
        if (HasFatalFailure())
            return;
    }
}

// Spans of 2^25 cells on every axis: three fields do not fit a key, so cells
// merge. Many pairs a step apart: a pair split across columns that a wrong key
// tells apart goes unseen.
TEST(Density3Reference, KeyTooNarrowForThreeFields)
{
    Rng rng(41);
    std::vector<xyz_pt> pts;
    for (int i = 0; i < (under_valgrind() ? 300 : 3000); i++) {
        // Three axes of 25 bits come to 75, more than a 64-bit word can hold.
        const xyz_pt c{rng.below(1 << 25), rng.below(1 << 25), rng.below(1 << 25)};
        pts.push_back(c);
        // The partner is 1 away in x and 0 or 1 away in y and z. Chebyshev joins each pair at eps
        // 1, euclidean joins them at eps 2 since 3 <= 4, and manhattan leaves out a step of 3 at
        // both radii.
        pts.push_back({c.x + 1, c.y + rng.below(2), c.z - rng.below(2)});
    }
    // The two corners fix the span at 2^25 or more on each axis, whatever the random points happen
    // to be.
    pts.push_back({0, 0, 0});
    pts.push_back({(1 << 25), (1 << 25), (1 << 25)});
    // With min_samples 2 a lone pair is just enough for a cluster, so losing sight of the partner
    // turns both points into noise.
    check_all(to_xyz(pts), &pts, {1, 2}, {2}, "2^25 cells an axis");
}

// Large enough (4096 points a thread) that two and four threads get columns of their own and seams are crossed.
TEST(Density3Threads, SeamsOnSeveralThreads)
{
    Rng rng(51);
    std::vector<xyz_pt> pts;
    // Four threads at 4096 points each need 16384, and 17000 is a little above that. The x axis is
    // the long one, with 120 steps against 25.
    for (int i = 0; i < 17000; i++)
        pts.push_back({rng.below(120), rng.below(25), rng.below(25)});
    const std::vector<double> xyz = to_xyz(pts);
    Engine e;
    for (int metric : {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN})
        for (double eps : {1.0, 1.5, 2.0})
            for (int32_t ms : {4, 9}) {
                const Outcome one = run_i32(e.e, pts, eps, ms, metric, 1);
                // The check visits 17000 squared, or 289 million, pairs, so it runs for one eps
                // and min_samples per metric. The other combinations are compared with the
                // single-thread answer.
                if (eps == 1.5 && ms == 9 && !under_valgrind())
                    expect_reference(one, xyz, eps, ms, metric, "seams threads 1");
                for (int threads : {2, 4}) {
                    const Outcome many = run_i32(e.e, pts, eps, ms, metric, threads);
                    ASSERT_EQ(many.g, one.g) << threads;
                    ASSERT_EQ(many.labels, one.labels) << threads;
                    ASSERT_EQ(many.core, one.core) << threads;
                    ASSERT_EQ(many.stats.size(), one.stats.size()) << threads;
                }
            }
}

TEST(Density3Api, ErrorCodes)
{
    Engine e;
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<xyz_pt> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const vk_density_options good{1, 1, 2, VK_EUCLIDEAN};
    // Each record breaks one field and keeps the others valid, so a refusal can come from that
    // field alone.
    const vk_density_options bad_ms{1, 0, 0, VK_EUCLIDEAN}, bad_metric{1, 0, 2, 3}, bad_threads{-1, 0, 2, 0};
    struct Case {
        const char *name;
        vk_engine *engine;
        int32_t n;
        bool null_points, null_labels;
        double eps;
        const vk_density_options *opt;
    };
    const std::vector<Case> cases = {
        {"null engine", nullptr, 3, false, false, 1, &good},
        {"null options", e.e, 3, false, false, 1, nullptr},
        {"negative n", e.e, -1, false, false, 1, &good},
        {"null points", e.e, 3, true, false, 1, &good},
        {"null labels", e.e, 3, false, true, 1, &good},
        {"eps 0", e.e, 3, false, false, 0, &good},
        {"eps negative", e.e, 3, false, false, -1, &good},
        {"eps nan", e.e, 3, false, false, NAN, &good},
        {"eps infinite", e.e, 3, false, false, INFINITY, &good},
        {"min_samples 0", e.e, 3, false, false, 1, &bad_ms},
        {"unknown metric", e.e, 3, false, false, 1, &bad_metric},
        {"threads negative", e.e, 3, false, false, 1, &bad_threads},
    };
    for (const Case &c : cases)
        for (int entry = 0; entry < 2; entry++) {
            // Both buffers start at 5, so the zeros expected below must have been written by the
            // refused call, even when the engine or the options are null.
            std::vector<int32_t> labels(3, 5);
            std::vector<uint8_t> core(3, 5);
            const int32_t g =
                entry == 0 ? vk_density3_f64(c.engine, c.n, c.null_points ? nullptr : xyz.data(), c.eps, c.opt,
                                             c.null_labels ? nullptr : labels.data(), core.data())
                           : vk_density3_i32(c.engine, c.n, c.null_points ? nullptr : pts.data(), c.eps, c.opt,
                                             c.null_labels ? nullptr : labels.data(), core.data());
            EXPECT_EQ(g, VK_EARG) << c.name << " entry " << entry;
            // With n -1 there is no length to clear, so the buffers are not examined; with null
            // labels there is nothing to look at, yet core must still be zeroed.
            if (!c.null_labels && c.n > 0) {
                EXPECT_EQ(labels, std::vector<int32_t>(3, 0)) << c.name << " entry " << entry;
            }
            if (c.n > 0) {
                EXPECT_EQ(core, std::vector<uint8_t>(3, 0)) << c.name << " entry " << entry;
            }
        }
    // A coordinate that is not finite, on each axis.
    for (size_t at = 0; at < xyz.size(); at++)
        for (double bad : {NAN, INFINITY, -INFINITY}) {
            // A single value is replaced in a fresh copy, which gives 27 calls over nine positions
            // and three values; a check that skips an axis or the last point would miss one.
            std::vector<double> wrong = xyz;
            wrong[at] = bad;
            const Outcome r = run_f64(e.e, wrong, 1.0, 2, VK_EUCLIDEAN);
            EXPECT_EQ(r.g, VK_EARG) << "coordinate " << at;
            EXPECT_EQ(r.labels, std::vector<int32_t>(3, 0));
            EXPECT_TRUE(r.stats.empty());
        }
    // Usable after: the right answer, and records of the right dimension only.
    const Outcome r = run_f64(e.e, xyz, 1.0, 2, VK_EUCLIDEAN);
    expect_reference(r, xyz, 1.0, 2, VK_EUCLIDEAN, "after errors");
    EXPECT_EQ(vk_cluster3_stats_get(nullptr), nullptr);
    const std::vector<double> xy = {0, 0, 1, 0};
    std::vector<int32_t> labels(2);
    const vk_density_options plane{1, 1, 2, VK_EUCLIDEAN};
    // A plane call on the same engine must replace the records in space, so that one of the two
    // getters returns null. The core pointer may be null.
    ASSERT_EQ(vk_density_f64(e.e, 2, xy.data(), 1.0, &plane, labels.data(), nullptr), 1);
    EXPECT_NE(vk_cluster_stats_get(e.e), nullptr);
    EXPECT_EQ(vk_cluster3_stats_get(e.e), nullptr);
    // Zero points: nothing, no records.
    EXPECT_EQ(vk_density3_f64(e.e, 0, nullptr, 1.0, &good, nullptr, nullptr), 0);
    EXPECT_EQ(vk_cluster3_stats_get(e.e), nullptr);
}

// Fails each allocation of a call in turn on a fresh engine: VK_ENOMEM, outputs zero, the engine usable after.
TEST(Density3Api, EveryAllocationFailing)
{
    Rng rng(61);
    std::vector<xyz_pt> pts;
    for (int i = 0; i < 3000; i++)
        pts.push_back({rng.below(40), rng.below(40), rng.below(40)});
    for (int threads : {1, 2}) {
        // The expected answer comes from an engine of its own, so the engines under test start
        // without buffers.
        Engine ref;
        const Outcome want = run_i32(ref.e, pts, 2.0, 3, VK_EUCLIDEAN, threads);
        ASSERT_GT(want.g, 0);
        for (long k = 1; k < 50; k++) {
            // A used engine may already hold its buffers and allocate nothing, so each k needs a
            // new one. It is built before the countdown is set, which leaves its own allocations
            // out of the count.
            Engine e;
            varkel_alloc_countdown = k;
            Outcome r = run_i32(e.e, pts, 2.0, 3, VK_EUCLIDEAN, threads);
            // The countdown reaches 0 when the k-th allocation has been failed, so it is read
            // before the reset. The reset lets the repeated call below allocate normally.
            const bool fired = varkel_alloc_countdown == 0;
            varkel_alloc_countdown = 0;
            // A countdown that did not run out means the call makes fewer than k allocations. Each
            // of them has then been tried, and the answer must be the full one.
            if (!fired) {
                EXPECT_EQ(r.g, want.g);
                break;
            }
            EXPECT_EQ(r.g, VK_ENOMEM) << "allocation " << k;
            EXPECT_TRUE(std::all_of(r.labels.begin(), r.labels.end(), [](int32_t v) { return v == 0; }));
            EXPECT_TRUE(std::all_of(r.core.begin(), r.core.end(), [](uint8_t v) { return v == 0; }));
            // The retry uses the engine whose call just failed, so half-built state left inside it
            // would show in the labels.
            r = run_i32(e.e, pts, 2.0, 3, VK_EUCLIDEAN, threads);
            EXPECT_EQ(r.g, want.g) << "after allocation " << k;
            EXPECT_EQ(r.labels, want.labels) << "after allocation " << k;
        }
    }
}

// vk_cancel from another thread, over and over from the start: VK_ECANCELED with
// every output zero and no records, or (when the call ended first) the full answer;
// the engine gives the full answer after.
TEST(Density3Api, CancelledFromAnotherThread)
{
    Rng rng(81);
    std::vector<xyz_pt> pts;
    // A set of 262144 points keeps the call running long enough for a cancel to arrive in the
    // middle of it.
    for (int i = 0; i < (1 << 18); i++)
        pts.push_back({rng.below(300), rng.below(300), rng.below(300)});
    for (int threads : {1, 2}) {
        Engine fresh;
        const Outcome want = run_i32(fresh.e, pts, 4.0, 5, VK_EUCLIDEAN, threads);
        ASSERT_GT(want.g, 0);
        Engine e;
        int cancelled = 0;
        for (int round = 0; round < 6; round++) {
            // The worker holds references to done and got, so it is joined before they go out of
            // scope. The join also makes it correct to read got without a lock.
            std::atomic<bool> done{false};
            Outcome got;
            std::thread worker([&] {
                got = run_i32(e.e, pts, 4.0, 5, VK_EUCLIDEAN, threads);
                done.store(true);
            });
            // The cancel is repeated until the worker reports its end, so it does not matter how
            // late the engine's call starts.
            while (!done.load())
                vk_cancel(e.e);
            worker.join();
            if (got.g == VK_ECANCELED) {
                cancelled++;
                EXPECT_TRUE(std::all_of(got.labels.begin(), got.labels.end(), [](int32_t v) { return v == 0; }));
                EXPECT_TRUE(std::all_of(got.core.begin(), got.core.end(), [](uint8_t v) { return v == 0; }));
                EXPECT_TRUE(got.stats.empty());
            } else {
                EXPECT_EQ(got.g, want.g);
                EXPECT_EQ(got.labels, want.labels);
            }
        }
        // Both outcomes are legal in a single round, but at least one of the six must be a cancel,
        // or the zeroed outputs were not tested.
        EXPECT_GT(cancelled, 0) << "threads " << threads;
        // The last vk_cancel can arrive after the engine's call has ended and before done is set.
        // Such a late cancel must not stop this call.
        const Outcome after = run_i32(e.e, pts, 4.0, 5, VK_EUCLIDEAN, threads);
        EXPECT_EQ(after.g, want.g);
        EXPECT_EQ(after.labels, want.labels);
        EXPECT_EQ(after.core, want.core);
    }
}

// The engine holds no more than 40 bytes a point (and a little besides).
TEST(Density3Api, BytesAPoint)
{
    Engine e;
    Rng rng(71);
    std::vector<xyz_pt> pts;
    for (int i = 0; i < 100000; i++)
        pts.push_back({rng.below(200), rng.below(200), rng.below(200)});
    std::vector<int32_t> labels(pts.size());
    const vk_density_options opt{1, 0, 5, VK_EUCLIDEAN};
    // Taken after the engine exists, so the limit covers what the call adds: 40 * 100000 + 4096,
    // or 4004096 bytes. Statistics are off and core is null.
    const int64_t before = vk_engine_bytes(e.e);
    ASSERT_GE(vk_density3_i32(e.e, static_cast<int32_t>(pts.size()), pts.data(), 3.0, &opt, labels.data(), nullptr),
              0);
    EXPECT_LE(vk_engine_bytes(e.e) - before, 40 * static_cast<int64_t>(pts.size()) + 4096);
}

} // namespace
