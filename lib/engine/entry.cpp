/*
 * The engine's C entry points: arguments checked first, the bounds of the
 * points found, and the call handed to a path: every point in one cell
 * (one group), the raster path (raster_path.cpp) when it fits, else the sort
 * path (sort_path.cpp); statistics after the labels (stats.cpp) unless the
 * raster path built them as it went.
 *
 * Memory: one block sized for the call (two word arrays and a bitmap for the
 * sort path), mapped fresh and populated in one go when it must grow, kept
 * for later calls; the caller's group array serves as scratch until the
 * labels are written. Statistics follow the labels, in input order, in the
 * same block when they fit.
 */
#include "engine/claim.h"
#include "engine/internal.h"
#include "engine/relation.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "varkel_testing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vk {
namespace {

/* Smallest and largest x and y: plain int32 minima and maxima, for vector registers. */
VK_INLINE void bounds_body(const xy_pt *points, int32_t n, int32_t *out)
{
    int32_t x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (int32_t i = 1; i < n; ++i) {
        x0 = std::min(x0, points[i].x);
        x1 = std::max(x1, points[i].x);
        y0 = std::min(y0, points[i].y);
        y1 = std::max(y1, points[i].y);
    }
    out[0] = x0;
    out[1] = x1;
    out[2] = y0;
    out[3] = y1;
}
VK_TUNED void bounds_tuned(const xy_pt *points, int32_t n, int32_t *out) { bounds_body(points, n, out); }
void bounds_plain(const xy_pt *points, int32_t n, int32_t *out) { bounds_body(points, n, out); }

} // namespace

/* Asking the system costs microseconds a call: once a process. */
int cores()
{
    static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return count;
}

namespace {

int32_t group_labels(vk_engine *engine, const layout &L, int threads, bool want_stats, bool &stats_done)
{
    const size_t n = static_cast<size_t>(L.n);
    int32_t *groups = L.groups;

    /* One cell holds every point: one group. A fill at memory speed: no look for a cancel. */
    if (space<2>::one_cell(L.span_x, L.span_y, L.eps)) {
        for (size_t i = 0; i < n; ++i)
            groups[i] = 1;
        return 1;
    }

    const int want = team_for(path_id::group, n, threads);

    int32_t G;
    if (group_raster(engine, L, want, want_stats, G, stats_done))
        return G;
    return group_sorted(engine, L, want);
}

int32_t group_all(vk_engine *engine, const layout &L, int threads, bool want_stats)
{
    bool stats_done = false;
    int32_t G = group_labels(engine, L, threads, want_stats, stats_done);
    /* The paths may leave half-made labels when cancelled: never counted or summed. */
    if (G >= 0 && engine->cancelled())
        return VK_ECANCELED;
    if (G > 0 && want_stats && !stats_done && !fill_stats(engine, L, G))
        return VK_ENOMEM;
    return G;
}

} // namespace

int32_t group_claimed(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps, const vk_options *options,
                      int32_t *groups)
{
    engine->stats_num = 0;
    if (n == 0)
        return 0;
    if (n == 1) {
        groups[0] = 0;
        return 0;
    }
    const auto [threads, want_stats] = options_of(options);

    layout L;
    L.pts = points;
    L.n = n;
    L.eps = eps;
    L.groups = groups;
    /* Bounds by strides, so that a cancel is seen in this pass too. */
    int32_t x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    const bool tuned = cpu_tuned();
    const cancel_flag cancel = engine->cancel();
    for (size_t i = 0, e = static_cast<size_t>(n); i < e; i = stride_end(i, e)) {
        if (cancel.raised())
            return VK_ECANCELED;
        int32_t b[4];
        const int32_t m = static_cast<int32_t>(stride_end(i, e) - i);
        if (tuned)
            bounds_tuned(points + i, m, b);
        else
            bounds_plain(points + i, m, b);
        x0 = std::min(x0, b[0]);
        x1 = std::max(x1, b[1]);
        y0 = std::min(y0, b[2]);
        y1 = std::max(y1, b[3]);
    }
    L.x_min = x0;
    L.y_min = y0;
    L.span_x = static_cast<u64>(i64{x1} - x0);
    L.span_y = static_cast<u64>(i64{y1} - y0);

    return group_all(engine, L, threads, want_stats);
}

} // namespace vk

using namespace vk;

int vk_engine_create(vk_engine **engine)
{
    if (engine == nullptr)
        return VK_EARG;
    *engine = nullptr;
    if (varkel_alloc_fails_now())
        return VK_ENOMEM;
    *engine = new (std::nothrow) vk_engine;
    if (*engine == nullptr)
        return VK_ENOMEM;
    vk_engine &eng = **engine;
    eng.bar.watch(eng.cancel());
    for (block *b : {&eng.work, &eng.aux, &eng.stats, &eng.objects})
        b->cancel = eng.cancel();
    return 0;
}

void vk_cancel(vk_engine *engine)
{
    if (engine == nullptr)
        return;
    /* Only a call in progress is cancelled: with none, or one already cancelled, this does nothing. */
    int running = call_running;
    engine->state.compare_exchange_strong(running, call_cancelled, std::memory_order_relaxed);
}

void vk_engine_destroy(vk_engine *engine)
{
    if (engine == nullptr)
        return;
    engine->work.release();
    engine->aux.release();
    engine->stats.release();
    engine->objects.release();
    vk_density_free(engine->density);
    delete engine;
}

int32_t vk_group(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps, const vk_options *options,
                 int32_t *groups)
{
    const bool args_ok = engine != nullptr && n >= 0 && eps >= 1 &&
                         (n == 0 || (points != nullptr && groups != nullptr)) &&
                         (options == nullptr || options->threads >= 0);
    const output out{groups, n > 0 ? sizeof(int32_t) * static_cast<size_t>(n) : 0};
    return claimed_call(
        engine, args_ok, {out}, [&] { return group_claimed(engine, n, points, eps, options, groups); },
        [&] { engine->stats_num = 0; });
}

int32_t vk_group3(vk_engine *engine, int32_t n, const xyz_pt *points, int32_t eps, const vk_options *options,
                  int32_t *groups)
{
    const bool args_ok = engine != nullptr && n >= 0 && eps >= 1 &&
                         (n == 0 || (points != nullptr && groups != nullptr)) &&
                         (options == nullptr || options->threads >= 0);
    const output out{groups, n > 0 ? sizeof(int32_t) * static_cast<size_t>(n) : 0};
    return claimed_call(
        engine, args_ok, {out}, [&] { return group3_claimed(engine, n, points, eps, options, groups); },
        [&] { engine->stats_num = 0; });
}

const vk_group3_stats *vk_group3_stats_get(const vk_engine *engine)
{
    return engine != nullptr && engine->stats_num < 0 ? engine->stats3_rec : nullptr;
}

const vk_group_stats *vk_stats(const vk_engine *engine)
{
    return engine != nullptr && engine->stats_num > 0 ? engine->stats_rec : nullptr;
}

int64_t vk_engine_bytes(const vk_engine *engine)
{
    if (engine == nullptr)
        return 0;
    return static_cast<int64_t>(sizeof(vk_engine) + engine->work.bytes + engine->aux.bytes + engine->stats.bytes +
                                engine->objects.bytes) +
           vk_density_bytes(engine->density);
}
