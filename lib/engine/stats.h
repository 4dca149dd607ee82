/*
 * Per-group statistics, accumulated one way by both paths: the labeller is
 * instantiated with a policy, no_stats or stats_op, that share
 *
 *     init(g)             group g is new: its record starts empty
 *     operator()(g, i, p) point i at p belongs to group g >= 1
 *     finish()            the records are complete
 *
 * A statistic is added to vk_group_stats, to empty_stats and to stats_op's
 * operator(), nowhere else.
 */
#ifndef VARKEL_ENGINE_STATS_H
#define VARKEL_ENGINE_STATS_H

#include "engine/internal.h"

#include <algorithm>
#include <climits>

namespace vk {

inline vk_group_stats empty_stats()
{
    return vk_group_stats{0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0};
}

struct no_stats {
    void init(int32_t) {}
    void operator()(int32_t, int32_t, xy_pt) {}
    void finish() {}
};

/* Runs of points of one group (raster order, sorted input) build up in registers. */
class stats_op {
public:
    explicit stats_op(vk_group_stats *rec) : rec_(rec) {}
    VK_INLINE void init(int32_t g) { rec_[g - 1] = empty_stats(); }
    VK_INLINE void operator()(int32_t g, int32_t i, xy_pt p)
    {
        if (g != cur_) {
            if (cur_ != 0)
                rec_[cur_ - 1] = acc_;
            cur_ = g;
            acc_ = rec_[g - 1];
        }
        acc_.first = acc_.count++ == 0 ? i : acc_.first;
        acc_.x_min = std::min(acc_.x_min, p.x);
        acc_.y_min = std::min(acc_.y_min, p.y);
        acc_.x_max = std::max(acc_.x_max, p.x);
        acc_.y_max = std::max(acc_.y_max, p.y);
        acc_.sum_x += p.x;
        acc_.sum_y += p.y;
    }
    VK_INLINE void finish()
    {
        if (cur_ != 0)
            rec_[cur_ - 1] = acc_;
    }

private:
    vk_group_stats *rec_;
    vk_group_stats acc_{};
    int32_t cur_ = 0;
};

/*
 * Statistics from the labels of G groups, in input order. @return false
 * without memory for the records or when the call is cancelled.
 */
bool fill_stats(vk_engine *engine, const layout &L, int32_t G);

} // namespace vk

#endif
