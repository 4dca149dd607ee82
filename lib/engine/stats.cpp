/*
 * Statistics after the labels (the sort path, and the raster path on
 * threads): in input order, so that the first point a group meets is its
 * lowest. The records go where the work arrays were (dead once the labels
 * are out).
 */
#include "engine/stats.h"

namespace vk {

bool fill_stats(vk_engine *engine, const layout &L, int32_t G)
{
    /* The larger of the dead blocks, grown when it is too small: records never need a block of their own
       beside them, so what the engine holds stays the larger of its arrays and its records. */
    const size_t bytes = sizeof(vk_group_stats) * static_cast<size_t>(G);
    block &home = engine->aux.bytes > engine->work.bytes ? engine->aux : engine->work;
    if (!home.reserve(bytes))
        return false;
    vk_group_stats *rec = reinterpret_cast<vk_group_stats *>(home.base);
    stats_op<vk_group_stats> acc(rec);
    for (int32_t g = 1; g <= G; ++g)
        acc.init(g);
    const int32_t *groups = L.groups;
    const xy_pt *pts = L.pts;
    /* A group's later points meet its record at random once the groups outgrow the cache: fetched ahead. */
    constexpr size_t ahead = 16;
    const size_t n = static_cast<size_t>(L.n);
    const cancel_flag cancel = engine->cancel();
    for (size_t s = 0; s < n; s = stride_end(s, n)) {
        if (cancel.raised())
            return false;
        for (size_t i = s, m = stride_end(s, n); i < m; ++i) {
            if (i + ahead < n && groups[i + ahead] != 0)
                __builtin_prefetch(rec + groups[i + ahead] - 1, 1);
            if (groups[i] != 0)
                acc(groups[i], static_cast<int32_t>(i), pts[i]);
        }
    }
    acc.finish();
    engine->stats_rec = rec;
    engine->stats_num = G;
    return true;
}

} // namespace vk
