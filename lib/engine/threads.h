/*
 * The thread policy of every path: one table of what a thread's share must
 * hold before a second thread pays, and the signals of calls whose second
 * thread never pays, so that threads = 0 (all cores) is never slower than
 * one thread. A path asks team_for(); it never reads the cores itself.
 *
 * bench/engine_sweeps --sweep=threads prints, for each path and workload,
 * two threads' and threads = 0's time over one thread's: a row above 1 at
 * threads = 0 is a call this table should keep on one thread. Set the
 * figures from a run on a quiet machine (busy cores make a second thread
 * look worse than it is).
 */
#ifndef VARKEL_ENGINE_THREADS_H
#define VARKEL_ENGINE_THREADS_H

#include "engine/internal.h"
#include "varkel_testing.h"

#include <algorithm>

namespace vk {

enum class path_id { group, mask, volume, density };

struct thread_rule {
    path_id path;
    /* Items (points or pixels) a thread's share holds at least. */
    u64 per_thread;
};

constexpr thread_rule thread_table[] = {
    /* A second thread pays a wake-up and a barrier a pass, and on a busy machine waits for a core: at
       10^4 and 3*10^4 points (load 20 on 2 cores) two threads took 10x and 3.5x one thread's time. */
    {path_id::group, 65536},
    /* At 1 to 2 ns a pixel, 2^20 pixels are the work of vk_group's 65536 points. */
    {path_id::mask, u64{1} << 20},
    /* Bands of planes: the mask's figure a voxel, not yet measured on a quiet machine. */
    {path_id::volume, u64{1} << 20},
    /* Each thread of the density grid's sort keeps its radix counters in its share of the labels:
       never fewer than 2048 points a thread. */
    {path_id::density, 4096},
};

/*
 * The raster path (eps 2 on a small bounding box) is bound by memory: a
 * second thread only adds its bands' seams. Two threads over one at 10^6
 * points, quiet machine: uniform points 1.23, dense images 0.90 (an earlier
 * round; bench/results.jsonl). So it runs on one thread whatever the image.
 */

constexpr u64 per_thread_of(path_id p)
{
    for (const thread_rule &r : thread_table)
        if (r.path == p)
            return r.per_thread;
    return 1;
}

/* Tests set varkel_engine_points_per_thread to run teams on small calls; the signals then stand aside. */
inline bool teams_forced() { return varkel_engine_points_per_thread > 0; }

/*
 * @return the threads for a call of items items on path p, asking for
 * threads (>= 1, already resolved from 0 to the cores): at most one per
 * share of the table's size, and at least one.
 */
inline int team_for(path_id p, u64 items, int threads)
{
    u64 per = per_thread_of(p);
    if (teams_forced() && p != path_id::density)
        per = static_cast<u64>(varkel_engine_points_per_thread);
    return static_cast<int>(std::clamp<u64>(items / per, 1, static_cast<u64>(std::max(threads, 1))));
}

/* @return the raster path's team: one thread, unless the tests force teams on small calls. */
inline int raster_team(int threads) { return teams_forced() ? threads : 1; }

/* What a call's options ask for; null options: one thread, no statistics. */
struct call_options {
    int threads; /* 0 resolved to every core, never more than a team holds */
    bool stats;
};
inline call_options options_of(const vk_options *options)
{
    if (options == nullptr)
        return {1, false};
    return {std::min(options->threads == 0 ? cores() : options->threads, max_threads), options->stats != 0};
}

inline int threads_asked(int32_t threads) { return std::min(threads == 0 ? cores() : threads, max_threads); }

} // namespace vk

#endif
