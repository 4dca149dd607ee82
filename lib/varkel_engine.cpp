/*
 * Fast engine, first form: the grouping of group_points on a context of the
 * engine's own, with statistics recomputed from the labels.
 */
#include "varkel_engine.h"
#include "varkel_testing.h"

#include <stdlib.h>
#include <string.h>

struct vk_engine {
    qrv_t *ctx;
    xy_pt *copy; /* group_points may reorder its input in a self-checking build */
    int32_t copy_cap;
    vk_group_stats *stats;
    int32_t stats_cap;
    int32_t stats_num;
};

static void *engine_alloc(void *old, size_t bytes)
{
    if (varkel_alloc_fails_now())
        return nullptr;
    return realloc(old, bytes);
}

int vk_engine_create(vk_engine **engine)
{
    if (engine == nullptr)
        return VK_EARG;
    *engine = static_cast<vk_engine *>(engine_alloc(nullptr, sizeof(vk_engine)));
    if (*engine == nullptr)
        return VK_ENOMEM;
    memset(*engine, 0, sizeof(vk_engine));
    if (ctx_create(&(*engine)->ctx) != 0) {
        free(*engine);
        *engine = nullptr;
        return VK_ENOMEM;
    }
    return 0;
}

void vk_engine_destroy(vk_engine *engine)
{
    if (engine == nullptr)
        return;
    ctx_destroy(engine->ctx);
    free(engine->copy);
    free(engine->stats);
    free(engine);
}

int32_t vk_group(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps,
                 const vk_options *options, int32_t *groups)
{
    if (groups != nullptr && n > 0)
        memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
    if (engine == nullptr || n < 0 || eps < 1 || (n > 0 && (points == nullptr || groups == nullptr)))
        return VK_EARG;
    engine->stats_num = 0;
    if (n > engine->copy_cap) {
        void *block = engine_alloc(engine->copy, sizeof(xy_pt) * static_cast<size_t>(n));
        if (block == nullptr)
            return VK_ENOMEM;
        engine->copy = static_cast<xy_pt *>(block);
        engine->copy_cap = n;
    }
    if (n > 0)
        memcpy(engine->copy, points, sizeof(xy_pt) * static_cast<size_t>(n));
    int32_t g = group_points(engine->ctx, n, engine->copy, groups, eps);
    if (g < 0) {
        if (n > 0)
            memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
        return VK_ENOMEM;
    }
    if (options != nullptr && options->stats) {
        if (g > engine->stats_cap) {
            void *block = engine_alloc(engine->stats, sizeof(vk_group_stats) * static_cast<size_t>(g));
            if (block == nullptr) {
                memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
                return VK_ENOMEM;
            }
            engine->stats = static_cast<vk_group_stats *>(block);
            engine->stats_cap = g;
        }
        for (int32_t k = 0; k < g; ++k)
            engine->stats[k] = vk_group_stats{0, -1, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0};
        for (int32_t i = 0; i < n; ++i) {
            if (groups[i] == 0)
                continue;
            vk_group_stats &s = engine->stats[groups[i] - 1];
            if (s.count++ == 0)
                s.first = i;
            s.x_min = points[i].x < s.x_min ? points[i].x : s.x_min;
            s.y_min = points[i].y < s.y_min ? points[i].y : s.y_min;
            s.x_max = points[i].x > s.x_max ? points[i].x : s.x_max;
            s.y_max = points[i].y > s.y_max ? points[i].y : s.y_max;
            s.sum_x += points[i].x;
            s.sum_y += points[i].y;
        }
        engine->stats_num = g;
    }
    return g;
}

const vk_group_stats *vk_stats(const vk_engine *engine)
{
    return engine != nullptr && engine->stats_num > 0 ? engine->stats : nullptr;
}

int64_t vk_engine_bytes(const vk_engine *engine)
{
    if (engine == nullptr)
        return 0;
    return static_cast<int64_t>(sizeof(vk_engine)) + int64_t{engine->copy_cap} * sizeof(xy_pt) +
           int64_t{engine->stats_cap} * sizeof(vk_group_stats);
}
