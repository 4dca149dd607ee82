// The 13-point sample of the program, eps 2: groups {2,4}, {3,7}, {6,8,9,11}.
#pragma once

#include <cstdint>
#include <vector>

#include "varkel.h"

inline const std::vector<xy_pt> kSample = {{0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
                                           {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3}};
inline const std::vector<int32_t> kSampleGroups = {0, 0, 1, 2, 1, 0, 3, 2, 3, 3, 0, 3, 0};
