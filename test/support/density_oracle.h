// Brute-force reference for density grouping, written apart from the engine:
// every pair is tested with the double formula, core points are those with at
// least min_samples neighbours (themselves included), clusters grow from core
// points taken in input order, and a border point takes the lowest-numbered
// cluster among its core neighbours.
#pragma once

#include <cstdint>
#include <vector>

namespace oracle {

struct density_result {
    int32_t clusters = 0;
    std::vector<int32_t> labels; // 0 noise, 1..clusters
    std::vector<uint8_t> core;
};

// xy holds x0, y0, x1, y1, ...; metric 0 euclidean, 1 chebyshev, 2 manhattan.
density_result density(const std::vector<double> &xy, double eps, int32_t min_samples, int metric);

} // namespace oracle
