// Weighted density grouping against an all-pairs weighted reference written
// here: random weights with zero and negative values (binary fractions, so
// every partial sum is exact and any summation order agrees), duplicates that
// fill clique cells, ties exactly at eps, every metric, 1 and 2 threads; null
// weights as the unweighted entry; a NaN or infinite weight refused with the
// outputs zeroed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_guard.h"
#include "test_rng.h"
#include "varkel_engine.h"

namespace {

struct Result {
    int32_t g = 0;
    std::vector<int32_t> labels;
    std::vector<uint8_t> core;
};

bool near(const std::vector<double> &xy, size_t i, size_t j, double eps, int metric)
{
    const double dx = xy[2 * i] - xy[2 * j], dy = xy[2 * i + 1] - xy[2 * j + 1];
    if (metric == VK_EUCLIDEAN) {
        const double a = dx * dx, b = dy * dy;
        return a + b <= eps * eps;
    }
    if (metric == VK_CHEBYSHEV)
        return std::fmax(std::fabs(dx), std::fabs(dy)) <= eps;
    return std::fabs(dx) + std::fabs(dy) <= eps;
}

// Core by weight sums in input order; clusters grown from core points in input
// order; a border point takes the lowest-numbered cluster among its core neighbours.
Result reference(const std::vector<double> &xy, const std::vector<double> &w, double eps, int32_t ms, int metric)
{
    const size_t n = w.size();
    Result r;
    r.labels.assign(n, 0);
    r.core.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        double s = 0;
        for (size_t j = 0; j < n; j++)
            if (near(xy, i, j, eps, metric))
                s += w[j];
        r.core[i] = s >= ms;
    }
    for (size_t i = 0; i < n; i++) {
        if (!r.core[i] || r.labels[i] != 0)
            continue;
        const int32_t g = ++r.g;
        std::vector<size_t> todo{i};
        r.labels[i] = g;
        while (!todo.empty()) {
            const size_t a = todo.back();
            todo.pop_back();
            for (size_t b = 0; b < n; b++)
                if (r.core[b] && r.labels[b] == 0 && near(xy, a, b, eps, metric)) {
                    r.labels[b] = g;
                    todo.push_back(b);
                }
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (r.core[i])
            continue;
        for (size_t j = 0; j < n; j++)
            if (r.core[j] && near(xy, i, j, eps, metric) && (r.labels[i] == 0 || r.labels[j] < r.labels[i]))
                r.labels[i] = r.labels[j];
    }
    return r;
}

Result run(vk_engine *e, const std::vector<double> &xy, const double *w, double eps, int32_t ms, int metric,
           int threads)
{
    const size_t n = xy.size() / 2;
    Result r;
    r.labels.assign(n, -7);
    r.core.assign(n, 9);
    vk_density_options opt{threads, 0, ms, metric};
    r.g = vk_density_weighted_f64(e, static_cast<int32_t>(n), xy.data(), w, eps, &opt, r.labels.data(), r.core.data());
    return r;
}

void expect_same(const Result &got, const Result &want, const std::string &ctx)
{
    ASSERT_EQ(got.g, want.g) << ctx;
    ASSERT_EQ(got.labels, want.labels) << ctx;
    ASSERT_EQ(got.core, want.core) << ctx;
}

const int metrics[] = {VK_EUCLIDEAN, VK_CHEBYSHEV, VK_MANHATTAN};

TEST(DensityWeighted, RandomAgainstReference)
{
    Engine E;
    const std::vector<double> weight_values = {-2, -1, -0.5, 0, 0, 0.25, 0.5, 1, 1, 1, 2, 3};
    for (uint64_t seed = 1; seed <= 120; seed++) {
        Rng rng(seed);
        const size_t n = static_cast<size_t>(rng.range(1, 160));
        const int32_t span = static_cast<int32_t>(rng.pick(std::vector<int64_t>{2, 6, 20, 60}));
        const bool no_negative = rng.chance(40);
        std::vector<double> xy, w;
        for (size_t i = 0; i < n; i++) {
            if (i > 0 && rng.chance(20)) { // a duplicate: clique cells with several points
                const size_t k = static_cast<size_t>(rng.range(0, static_cast<int64_t>(i) - 1));
                xy.push_back(xy[2 * k]);
                xy.push_back(xy[2 * k + 1]);
            } else {
                xy.push_back(static_cast<double>(rng.range(0, span)));
                xy.push_back(static_cast<double>(rng.range(0, span)));
            }
            double v = rng.pick(weight_values);
            w.push_back(no_negative ? std::fabs(v) : v);
        }
        const double eps = static_cast<double>(rng.pick(std::vector<int64_t>{1, 2, 3, 5})); // integer: ties at eps
        const int32_t ms = static_cast<int32_t>(rng.pick(std::vector<int64_t>{1, 2, 3, 5, 9}));
        for (int metric : metrics)
            for (int threads : {1, 2}) {
                const std::string ctx = "seed " + std::to_string(seed) + " metric " + std::to_string(metric) +
                                        " threads " + std::to_string(threads);
                expect_same(run(E.e, xy, w.data(), eps, ms, metric, threads), reference(xy, w, eps, ms, metric), ctx);
            }
    }
}

// Enough points for teams of threads (the grid splits at 4096 points a thread): the same labels on any.
TEST(DensityWeighted, SameOnAnyThreadCount)
{
    Engine E;
    Rng rng(11);
    const size_t n = 20000;
    std::vector<double> xy, w;
    for (size_t i = 0; i < n; i++) {
        xy.push_back(static_cast<double>(rng.range(0, 300)));
        xy.push_back(static_cast<double>(rng.range(0, 300)));
        w.push_back(static_cast<double>(rng.range(-2, 4)) / 2);
    }
    for (int metric : metrics) {
        const Result one = run(E.e, xy, w.data(), 2, 4, metric, 1);
        for (int threads : {2, 4})
            expect_same(run(E.e, xy, w.data(), 2, 4, metric, threads), one,
                        "metric " + std::to_string(metric) + " threads " + std::to_string(threads));
    }
}

TEST(DensityWeighted, NullWeightsAreTheUnweightedEntry)
{
    Engine E;
    Rng rng(7);
    std::vector<double> xy;
    for (int i = 0; i < 300; i++)
        xy.push_back(static_cast<double>(rng.range(-40, 40)));
    for (int metric : metrics)
        for (int32_t ms : {1, 2, 4}) {
            const Result a = run(E.e, xy, nullptr, 3, ms, metric, 1);
            Result b;
            b.labels.assign(150, -7);
            b.core.assign(150, 9);
            vk_density_options opt{1, 0, ms, metric};
            b.g = vk_density_f64(E.e, 150, xy.data(), 3, &opt, b.labels.data(), b.core.data());
            expect_same(a, b, "metric " + std::to_string(metric) + " min_samples " + std::to_string(ms));
        }
}

// Shapes where the unweighted shortcuts (too few points, one point, every pair
// within reach) would be wrong once points weigh other than 1.
TEST(DensityWeighted, ShortcutsTakeTheWeights)
{
    Engine E;
    struct Case {
        std::vector<double> xy, w;
        double eps;
        int32_t ms;
        int metric;
    };
    const double big = std::numeric_limits<double>::max();
    const std::vector<Case> cases = {
        {{0, 0}, {5}, 1, 3, VK_EUCLIDEAN},                              // one point heavier than min_samples
        {{0, 0}, {0.5}, 1, 1, VK_CHEBYSHEV},                            // one point lighter than 1
        {{0, 0, 1, 0}, {2, 2}, 1, 4, VK_MANHATTAN},                     // min_samples above n
        {{0, 0, 1e300, 0, -1e300, 0}, {1, 1, 1}, big, 3, VK_EUCLIDEAN}, // eps*eps overflows: all in reach
        {{0, 0, 1e300, 0, -1e300, 0}, {1, 1, -1}, big, 2, VK_EUCLIDEAN},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, -1}, 1, 3, VK_EUCLIDEAN}, // a clique cell whose sum falls short
        {{0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0}, 1, 3, VK_CHEBYSHEV},  // zero weights ride on a heavy point
    };
    for (size_t k = 0; k < cases.size(); k++) {
        const Case &c = cases[k];
        expect_same(run(E.e, c.xy, c.w.data(), c.eps, c.ms, c.metric, 1), reference(c.xy, c.w, c.eps, c.ms, c.metric),
                    "case " + std::to_string(k));
    }
}

TEST(DensityWeighted, NonFiniteWeightIsRefused)
{
    Engine E;
    const std::vector<double> xy = {0, 0, 1, 0, 2, 0};
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        const std::vector<double> w = {1, bad, 1};
        const Result r = run(E.e, xy, w.data(), 1.5, 2, VK_EUCLIDEAN, 1);
        EXPECT_EQ(r.g, VK_EARG);
        EXPECT_EQ(r.labels, std::vector<int32_t>(3, 0));
        EXPECT_EQ(r.core, std::vector<uint8_t>(3, 0));
    }
    // The engine stays usable.
    const std::vector<double> w = {1, 1, 1};
    EXPECT_EQ(run(E.e, xy, w.data(), 1.5, 2, VK_EUCLIDEAN, 1).g, 1);
}

} // namespace
