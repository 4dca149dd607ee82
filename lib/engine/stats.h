/*
 * Per-group statistics, accumulated one way by every path and every record
 * type (vk_group_stats, vk_group3_stats, vk_object_stats, vk_volume_stats, vk_cluster_stats). The labeller is
 * instantiated with a policy, no_stats or stats_op<Record>, that share
 *
 *     init(g)                group g is new: its record starts empty
 *     operator()(g, item...) an item (a point, a run of pixels) of group g >= 1
 *     finish()               the records are complete
 *
 * and record_of<Record> says what an empty record is and how an item adds
 * to one. A statistic is added to its record type and to record_of's add,
 * nowhere else.
 */
#ifndef VARKEL_ENGINE_STATS_H
#define VARKEL_ENGINE_STATS_H

#include "engine/internal.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace vk {

template <typename Record> struct record_of;

/* vk_group: point i at p; input order makes the first added the lowest index. */
template <> struct record_of<vk_group_stats> {
    static vk_group_stats empty() { return vk_group_stats{0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0}; }
    VK_INLINE static void add(vk_group_stats &r, int32_t i, xy_pt p)
    {
        r.first = r.count++ == 0 ? i : r.first;
        r.x_min = std::min(r.x_min, p.x);
        r.y_min = std::min(r.y_min, p.y);
        r.x_max = std::max(r.x_max, p.x);
        r.y_max = std::max(r.y_max, p.y);
        r.sum_x += p.x;
        r.sum_y += p.y;
    }
};

/* vk_group3: point i at p; input order makes the first added the lowest index. */
template <> struct record_of<vk_group3_stats> {
    static vk_group3_stats empty()
    {
        return vk_group3_stats{0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, 0};
    }
    VK_INLINE static void add(vk_group3_stats &r, int32_t i, xyz_pt p)
    {
        r.first = r.count++ == 0 ? i : r.first;
        r.x_min = std::min(r.x_min, p.x);
        r.y_min = std::min(r.y_min, p.y);
        r.z_min = std::min(r.z_min, p.z);
        r.x_max = std::max(r.x_max, p.x);
        r.y_max = std::max(r.y_max, p.y);
        r.z_max = std::max(r.z_max, p.z);
        r.sum_x += p.x;
        r.sum_y += p.y;
        r.sum_z += p.z;
    }
};

/* vk_label_mask: the pixels x = a..b of row y; raster order makes the first added the first pixel. */
template <> struct record_of<vk_object_stats> {
    static vk_object_stats empty() { return vk_object_stats{}; }
    VK_INLINE static void add(vk_object_stats &s, u64 y, u64 a, u64 b, u64 width)
    {
        if (s.count == 0) {
            s.first = static_cast<int64_t>(y * width + a);
            s.x_min = static_cast<int32_t>(a);
            s.x_max = static_cast<int32_t>(b);
            s.y_min = static_cast<int32_t>(y);
        }
        const int64_t len = static_cast<int64_t>(b - a + 1);
        s.count += len;
        s.x_min = std::min(s.x_min, static_cast<int32_t>(a));
        s.x_max = std::max(s.x_max, static_cast<int32_t>(b));
        s.y_max = static_cast<int32_t>(y);
        s.sum_x += static_cast<int64_t>(a + b) * len / 2;
        s.sum_y += static_cast<int64_t>(y) * len;
    }
};

/* vk_label_volume: the voxels x = a..b of row y of plane z; raster order makes the first added the first voxel. */
template <> struct record_of<vk_volume_stats> {
    static vk_volume_stats empty() { return vk_volume_stats{}; }
    VK_INLINE static void add(vk_volume_stats &s, u64 z, u64 y, u64 a, u64 b, u64 height, u64 width)
    {
        if (s.count == 0) {
            s.first = static_cast<int64_t>((z * height + y) * width + a);
            s.x_min = static_cast<int32_t>(a);
            s.x_max = static_cast<int32_t>(b);
            s.y_min = s.y_max = static_cast<int32_t>(y);
            s.z_min = static_cast<int32_t>(z);
        }
        const int64_t len = static_cast<int64_t>(b - a + 1);
        s.count += len;
        s.x_min = std::min(s.x_min, static_cast<int32_t>(a));
        s.x_max = std::max(s.x_max, static_cast<int32_t>(b));
        s.y_min = std::min(s.y_min, static_cast<int32_t>(y));
        s.y_max = std::max(s.y_max, static_cast<int32_t>(y));
        s.z_max = static_cast<int32_t>(z);
        s.sum_x += static_cast<int64_t>(a + b) * len / 2;
        s.sum_y += static_cast<int64_t>(y) * len;
        s.sum_z += static_cast<int64_t>(z) * len;
    }
};

/* Density grouping: point i at (x, y), core or not; input order makes the first core point the lowest. */
template <> struct record_of<vk_cluster_stats> {
    static vk_cluster_stats empty()
    {
        return vk_cluster_stats{0, 0, -1, 0, INFINITY, INFINITY, -INFINITY, -INFINITY, 0.0, 0.0};
    }
    VK_INLINE static void add(vk_cluster_stats &r, int32_t i, double x, double y, bool core)
    {
        ++r.count;
        if (core && r.core_count++ == 0)
            r.first = i;
        r.x_min = std::min(r.x_min, x);
        r.y_min = std::min(r.y_min, y);
        r.x_max = std::max(r.x_max, x);
        r.y_max = std::max(r.y_max, y);
        r.sum_x += x;
        r.sum_y += y;
    }
};

struct no_stats {
    void init(int32_t) {}
    template <typename... Item> void operator()(int32_t, Item...) {}
    void finish() {}
};

/* Runs of items of one group (raster order, sorted input) build up in registers. */
template <typename Record> class stats_op {
public:
    explicit stats_op(Record *rec) : rec_(rec) {}
    VK_INLINE void init(int32_t g) { rec_[g - 1] = record_of<Record>::empty(); }
    template <typename... Item> VK_INLINE void operator()(int32_t g, Item... item)
    {
        if (g != cur_) {
            if (cur_ != 0)
                rec_[cur_ - 1] = acc_;
            cur_ = g;
            acc_ = rec_[g - 1];
        }
        record_of<Record>::add(acc_, item...);
    }
    VK_INLINE void finish()
    {
        if (cur_ != 0)
            rec_[cur_ - 1] = acc_;
    }

private:
    Record *rec_;
    Record acc_{};
    int32_t cur_ = 0;
};

/*
 * Statistics from the labels of G groups, in input order. @return false
 * without memory for the records or when the call is cancelled.
 */
bool fill_stats(vk_engine *engine, const layout &L, int32_t G);

} // namespace vk

#endif
