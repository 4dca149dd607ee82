// Brute-force reference grouping, written apart from the library: every pair
// of points is tested and united in a plain union-find, then the groups are
// numbered by their lowest input index, 0 for a point alone.
#pragma once

#include <cstdint>
#include <vector>

#include "varkel.h"

namespace oracle {

// Group numbers for pts under threshold eps (neighbours: |dx| < eps and |dy| < eps).
std::vector<int32_t> group(const std::vector<xy_pt> &pts, int64_t eps);

// Number of groups of two or more points in a numbering from group().
int32_t count(const std::vector<int32_t> &groups);

} // namespace oracle
