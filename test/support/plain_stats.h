// Per-group statistics recomputed plainly from a numbering, the reference the
// fast engine's records are checked against (by the tests, the benchmark and
// the fuzz target), and the comparison they all use. A statistic added to
// vk_group_stats is added here, in plain_stats and same_stats.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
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

// Every field of two records agrees.
inline bool same_stats(const vk_group_stats &a, const vk_group_stats &b)
{
    return a.count == b.count && a.first == b.first && a.x_min == b.x_min && a.y_min == b.y_min &&
           a.x_max == b.x_max && a.y_max == b.y_max && a.sum_x == b.sum_x && a.sum_y == b.sum_y;
}

// @return the first group (1..want.size()) whose record in got differs, 0 when all agree.
inline size_t first_stats_difference(const std::vector<vk_group_stats> &want, const vk_group_stats *got)
{
    for (size_t k = 0; k < want.size(); k++)
        if (!same_stats(want[k], got[k]))
            return k + 1;
    return 0;
}

// One record as text, for a failure message.
inline std::string describe_stats(const vk_group_stats &s)
{
    return std::to_string(s.count) + " " + std::to_string(s.first) + " [" + std::to_string(s.x_min) + "," +
           std::to_string(s.y_min) + "," + std::to_string(s.x_max) + "," + std::to_string(s.y_max) + "] " +
           std::to_string(s.sum_x) + " " + std::to_string(s.sum_y);
}
