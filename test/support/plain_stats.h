// Per-group statistics recomputed plainly from a numbering, the reference the
// fast engine's records are checked against (by the tests and the benchmark).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "varkel_engine.h"

// One record per group 1..g of the numbering `groups` of `pts`.
inline std::vector<vk_group_stats> plain_stats(const std::vector<xy_pt> &pts, const std::vector<int32_t> &groups,
                                               int32_t g)
{
    std::vector<vk_group_stats> s(static_cast<size_t>(g),
                                  vk_group_stats{0, -1, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0});
    for (size_t i = 0; i < pts.size(); i++) {
        if (groups[i] == 0)
            continue;
        vk_group_stats &r = s[static_cast<size_t>(groups[i] - 1)];
        if (r.count++ == 0)
            r.first = static_cast<int32_t>(i);
        r.x_min = std::min(r.x_min, pts[i].x);
        r.y_min = std::min(r.y_min, pts[i].y);
        r.x_max = std::max(r.x_max, pts[i].x);
        r.y_max = std::max(r.y_max, pts[i].y);
        r.sum_x += pts[i].x;
        r.sum_y += pts[i].y;
    }
    return s;
}
