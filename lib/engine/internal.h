/*
 * What the engine's stages share: the engine record, its memory blocks, the
 * thread team and the layout of the points. The engine is one pipeline:
 *
 *     claim.h/.cpp     every entry point's hold on the engine; the error texts
 *     entry.cpp        vk_group: arguments, bounds, the path for the call
 *     threads.h        how many threads each path's calls get
 *     raster_path.cpp  eps 2 on a small bounding box: a bit image and its runs
 *     mask_path.cpp    vk_label_mask: a mask's bits and runs, or its set pixels as points
 *     volume_path.cpp  vk_label_volume: a volume's runs, joined to the runs of earlier rows
 *     sort_path.cpp    any eps: words, cells, their unions and the labels
 *     group3_path.cpp  vk_group3: the sort path's cells in three dimensions
 *     sort_words.h     the sort path's sort of the words by cell key
 *     sort_job.h       the sort path's words and the job that holds them
 *     density.cpp      vk_density_*: core points, clusters, borders
 *     stats.cpp        per-group statistics from the labels
 *     memory.cpp       the blocks
 *     team.cpp         the worker threads the engine keeps
 *
 * and the core every path is made of:
 *
 *     relation.h       the neighbour relation and the density metrics, by dimension
 *     union_find.h     the union-find and the numbering of its roots
 *     radix_sort.h     the sort of keys and payloads
 *     row_runs.h       runs of a bit image's rows and their 8-connected join
 *     stats.h          the statistics policy over every record type
 *
 * The neighbour relation, and every place that evaluates it, is stated in
 * relation.h.
 */
#ifndef VARKEL_ENGINE_INTERNAL_H
#define VARKEL_ENGINE_INTERNAL_H

#include "engine/density.h"
#include "varkel_engine.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vk {

using u32 = uint32_t;
using u64 = uint64_t;
using i64 = int64_t;

constexpr int max_threads = 64;

inline int bits_of(u64 v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

/*
 * The hot loops are compiled twice: for the baseline target and, chosen at
 * run time, for processors with popcnt, BMI2 and AVX2 (a rank is one popcnt
 * there, not a library call, and the bounds scan runs in vector registers).
 * VK_INLINE bodies are inlined into both, so they live in the translation
 * unit (or the header) of the entry point they are inlined into.
 */
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define VK_TUNED  __attribute__((target("popcnt,sse4.2,avx2,bmi,bmi2,lzcnt")))
#define VK_INLINE __attribute__((always_inline)) inline
inline bool cpu_tuned()
{
    static const bool yes =
        __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    return yes;
}
#else
#define VK_TUNED
#define VK_INLINE inline
inline bool cpu_tuned() { return false; }
#endif

/*
 * Cancelling. An engine's state says whether a call holds it and whether
 * vk_cancel has asked that call to stop; only a claim (idle to running)
 * clears a cancel, so a cancel made with no call in progress is lost and
 * one made during a call stays until the call returns. Long loops look at
 * it once every cancel_stride items (a relaxed load: nothing to measure;
 * at well under 100 ns an item, a cancel is seen within a millisecond) and
 * abandon their work; whatever they leave behind, the call returns
 * VK_ECANCELED once its threads are back.
 */
enum : int { call_idle = 0, call_running = 1, call_cancelled = 2 };
constexpr size_t cancel_stride = 8192;

struct cancel_flag {
    const std::atomic<int> *state = nullptr;
    bool raised() const { return state->load(std::memory_order_relaxed) == call_cancelled; }
};

/* The end of the stride that starts at i, within [i, e]. */
inline size_t stride_end(size_t i, size_t e) { return e - i > cancel_stride ? i + cancel_stride : e; }

/* body(i) for i in [b, e), a look for a cancel before each stride. @return false when one stopped it. */
template <typename Body> VK_INLINE bool each_index(cancel_flag cancel, size_t b, size_t e, Body &&body)
{
    for (size_t s = b; s < e; s = stride_end(s, e)) {
        if (cancel.raised())
            return false;
        for (size_t i = s, m = stride_end(s, e); i < m; ++i)
            body(i);
    }
    return true;
}

/* Memory blocks: fresh anonymous memory populated in one go, huge pages where aligned. */
struct block {
    unsigned char *base = nullptr;
    size_t bytes = 0;
    cancel_flag cancel; /* the owning engine's: populating a large block takes a while */

    /*
     * @return true when the block holds at least need bytes (old contents
     * are not kept); false without memory or when the call is cancelled.
     */
    bool reserve(size_t need);
    void release();
};

/* Carves typed arrays, 64-byte aligned, out of a block in order. */
struct carver {
    size_t used = 0;
    template <typename T> size_t take(size_t count)
    {
        size_t at = used;
        used = (used + sizeof(T) * count + 63) & ~size_t{63};
        return at;
    }
};

/* Threads */

/*
 * A barrier for a fixed team; waiters spin briefly, then sleep on the atomic.
 * The last thread in reads the call's cancel state for all: every thread of
 * the team gets the same answer from wait(), so that all leave a job at the
 * same barrier, and none is left waiting at the next.
 */
class team_barrier {
public:
    void set_size(int n) { size_ = n; }
    void watch(cancel_flag flag) { flag_ = flag; }
    /* @return true when the call was cancelled as the last thread came in. */
    bool wait()
    {
        if (size_ == 1)
            return raised();
        int gen = gen_.load(std::memory_order_acquire);
        if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
            stop_ = raised();
            count_.store(0, std::memory_order_relaxed);
            gen_.store(gen + 1, std::memory_order_release);
            gen_.notify_all();
            return stop_;
        }
        for (int spin = 0; spin < 4000; ++spin)
            if (gen_.load(std::memory_order_acquire) != gen)
                return stop_;
        while (gen_.load(std::memory_order_acquire) == gen)
            gen_.wait(gen, std::memory_order_acquire);
        return stop_;
    }

private:
    bool raised() const { return flag_.state != nullptr && flag_.raised(); }
    int size_ = 1;
    cancel_flag flag_;
    bool stop_ = false; /* written by the last thread in, read by the others once released */
    std::atomic<int> count_{0};
    std::atomic<int> gen_{0};
};

/*
 * The engine's worker threads, kept between calls: a call that runs threads
 * pays a wake-up, not a start and a join. Workers are started on first need
 * (up to the most a call asked for) and joined when the engine goes. Also the
 * team's barrier, so that the bodies wait on the object they were run by.
 */
class thread_team : public team_barrier {
public:
    thread_team() = default;
    thread_team(const thread_team &) = delete;
    thread_team &operator=(const thread_team &) = delete;
    ~thread_team();

    /*
     * Runs body(t, T) for t = 0..T-1, t = 0 on the calling thread and the
     * others on the kept workers. When a worker cannot be started the team
     * is smaller: body must read the team size only through the T it is
     * given. @return the team size used.
     */
    template <typename Body> int run(int want, Body &body)
    {
        int T = want <= 1 ? 1 : 1 + grow(want - 1);
        set_size(T);
        if (T == 1) {
            body(0, 1);
            return 1;
        }
        job_ = [](void *b, int t, int T) { (*static_cast<Body *>(b))(t, T); };
        body_ = &body;
        size_ = T;
        pending_.store(T - 1, std::memory_order_relaxed);
        for (int t = 1; t < T; ++t) {
            slots_[t].go.fetch_add(1, std::memory_order_release);
            slots_[t].go.notify_one();
        }
        body(0, T);
        finish();
        return T;
    }

private:
    struct alignas(64) slot {
        std::atomic<u32> go{0}; /* one more for every job (or the stop) handed to this worker */
        std::thread thread;
    };
    /* Starts workers up to count. @return the workers there are, at most count. */
    int grow(int count);
    void work(int t);
    /* Waits until every worker of the job is done with it. */
    void finish();

    slot slots_[max_threads];
    int workers_ = 0;
    void (*job_)(void *, int, int) = nullptr;
    void *body_ = nullptr;
    int size_ = 1;
    bool stop_ = false;
    std::atomic<int> pending_{0};
};

/* The engine's calls: the team kept by the engine. */
template <typename Body> int run_team(int want, thread_team &team, Body &&body) { return team.run(want, body); }

inline size_t chunk_begin(size_t n, int t, int T) { return n * static_cast<size_t>(t) / static_cast<size_t>(T); }

/* The points as the grouping sees them: bounds, grid and word layout. */
struct layout {
    const xy_pt *pts;
    int32_t n;
    int32_t eps;
    int32_t *groups;
    i64 x_min, y_min;
    u64 span_x, span_y;
};

} // namespace vk

struct vk_engine {
    vk::block work;  /* every array of a call */
    vk::block aux;   /* run records of the raster path */
    vk::block stats; /* the raster path's statistics records, built as its labels go out; a mask's points */
    vk::block objects; /* the records of the last labelled mask (mask_path.cpp) or volume (volume_path.cpp) */
    int32_t objects_num = 0; /* a mask's records; a volume's count negated */
    const vk_group_stats *stats_rec = nullptr;
    const vk_group3_stats *stats3_rec = nullptr; /* vk_group3's, when stats_num < 0 */
    int32_t stats_num = 0;                        /* vk_group's records; vk_group3's negated */
    vk::thread_team bar; /* the kept workers and their barrier */
    /* call_idle, call_running (a second call gets VK_EBUSY) or call_cancelled (vk_cancel during the call) */
    std::atomic<int> state{vk::call_idle};
    vk_density_state *density = nullptr; /* density.cpp */

    vk::cancel_flag cancel() const { return {&state}; }
    bool cancelled() const { return cancel().raised(); }
    /* @return false, touching nothing, when another call holds the engine. */
    bool claim()
    {
        int idle = vk::call_idle;
        return state.compare_exchange_strong(idle, vk::call_running, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void release() { state.store(vk::call_idle, std::memory_order_release); }
};

namespace vk {

/*
 * The raster path, for eps 2 on a small bounding box. @return false, having
 * touched nothing, when the call is not for it; else true with result the
 * number of groups or VK_ENOMEM, and stats_done set when it built the
 * statistics as it went.
 */
bool group_raster(vk_engine *engine, const layout &L, int want, bool want_stats, int32_t &result, bool &stats_done);
/* The sort path, for any call. @return the number of groups or VK_ENOMEM. */
int32_t group_sorted(vk_engine *engine, const layout &L, int want);
/* vk_group once the arguments are checked and the engine is this call's (entry.cpp). */
int32_t group_claimed(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps, const vk_options *options,
                      int32_t *groups);
/* vk_group3 once the arguments are checked and the engine is this call's (group3_path.cpp). */
int32_t group3_claimed(vk_engine *engine, int32_t n, const xyz_pt *points, int32_t eps, const vk_options *options,
                       int32_t *groups);
/* The processor count, read once a process (entry.cpp). */
int cores();

} // namespace vk

#endif
