/*
 * Raster path, for eps 2 on a small bounding box (at most
 * raster_pixels_per_point padded pixels a point): eps 2 makes neighbours the
 * 8-connected pixels of a bit image.
 *
 *   Front: the points set bits of the image, one bit per pixel of the
 *          bounding box (rows padded to whole words); a second image marks
 *          pixels hit twice. The run starts of each row are found and ranked.
 *   Back:  runs of set bits in a row are united with the 8-connected runs of
 *          the row below; a point finds its run as the rank of its pixel
 *          among the run starts, and its group at the run's root.
 *
 * With threads, each thread owns a band of rows: it paints only the points
 * of its band, finds and unites the runs of its rows, and the rows where two
 * bands meet are united after.
 */
#include "engine/internal.h"
#include "engine/row_runs.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "engine/union_find.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vk {
namespace {

/* The raster is worth it when the padded image has at most this many pixels per point. */
constexpr u64 raster_pixels_per_point = 16;

/* Statistics records up to this size are built as the labels go out (about a core's share of cache). */
constexpr size_t inline_stats_bytes = size_t{1} << 20;

struct raster_job {
    layout L;
    bool transposed; /* rows run along y (a point's x picks its row) */
    u64 width, height, row_words;
    u64 *bits, *twice, *starts;
    u32 *rank;    /* run starts before each word */
    u32 *run_buf; /* per thread: the runs of two rows, first columns and last columns (run_list) */
    u64 *mark;    /* threads: a bit at the lowest index of each group */
    u64 *by_band; /* threads: the points' pixels, band after band */
    u32 *band_count; /* threads: [thread][band] points of the thread's share */
    u32 *mark_rank;
    u32 *parent;    /* run forest; links go to lower runs */
    int32_t *label; /* on roots: -1 one pixel, 0 a group not yet numbered, > 0 its number */
    u32 *first;     /* threads: on roots, the lowest index of a point in the set */
    u64 num_runs = 0;
    int threads = 1;
    cancel_flag cancel;
    vk_engine *stats_engine = nullptr; /* one thread with statistics: their block */
    vk_group_stats *rec = nullptr;
    bool stats_failed = false;
    u64 band[max_threads + 1];
    u32 band_runs[max_threads];
    u32 mark_sum[max_threads];
    int32_t num_groups = 0;

    u64 row_of(const xy_pt &p) const
    {
        return transposed ? static_cast<u64>(p.x - L.x_min) : static_cast<u64>(p.y - L.y_min);
    }
    u64 pixel_of(const xy_pt &p) const
    {
        u64 X = static_cast<u64>(p.x - L.x_min), Y = static_cast<u64>(p.y - L.y_min);
        return transposed ? X * row_words * 64 + Y : Y * row_words * 64 + X;
    }
    size_t buf_words() const { return 4 * (width + 2); }
    size_t image_bytes() const
    {
        carver cv;
        size_t words = static_cast<size_t>(height * row_words);
        size_t n = static_cast<size_t>(L.n);
        cv.take<u64>(words);
        cv.take<u64>(words);
        cv.take<u64>(words);
        cv.take<u32>(words + 1);
        cv.take<u32>(static_cast<size_t>(threads) * buf_words());
        if (threads > 1) {
            cv.take<u64>((n + 63) / 64);
            cv.take<u32>((n + 63) / 64 + 1);
            cv.take<u64>(n);
            cv.take<u32>(static_cast<size_t>(threads) * static_cast<size_t>(threads));
        }
        return cv.used;
    }
    void place(unsigned char *base)
    {
        carver cv;
        size_t words = static_cast<size_t>(height * row_words);
        size_t n = static_cast<size_t>(L.n);
        bits = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        twice = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        starts = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        rank = reinterpret_cast<u32 *>(base + cv.take<u32>(words + 1));
        run_buf = reinterpret_cast<u32 *>(base + cv.take<u32>(static_cast<size_t>(threads) * buf_words()));
        mark = nullptr;
        mark_rank = nullptr;
        by_band = nullptr;
        band_count = nullptr;
        if (threads > 1) {
            mark = reinterpret_cast<u64 *>(base + cv.take<u64>((n + 63) / 64));
            mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>((n + 63) / 64 + 1));
            by_band = reinterpret_cast<u64 *>(base + cv.take<u64>(n));
            band_count = reinterpret_cast<u32 *>(
                base + cv.take<u32>(static_cast<size_t>(threads) * static_cast<size_t>(threads)));
        }
        for (int t = 0; t <= threads; ++t)
            band[t] = height * static_cast<u64>(t) / static_cast<u64>(threads);
    }
    size_t run_bytes() const { return sizeof(u32) * static_cast<size_t>(num_runs) * (threads > 1 ? 3 : 2) + 64; }
    void place_runs(unsigned char *base)
    {
        parent = reinterpret_cast<u32 *>(base);
        label = reinterpret_cast<int32_t *>(parent + num_runs);
        first = threads > 1 ? parent + 2 * num_runs : nullptr;
    }

    /* The band of row r: bands hold at least 4 rows, so the estimate is at most one short. */
    int band_of(u64 r) const
    {
        const u64 b = r * static_cast<u64>(threads) / height;
        return static_cast<int>(b + (band[b + 1] <= r ? 1 : 0));
    }
    /* Paints the points whose row lies in my band (all of them with one band). @return true, on every thread, when cancelled. */
    VK_INLINE bool paint(int t, int T, team_barrier &bar)
    {
        const u64 y0 = band[t], y1 = band[t + 1];
        std::memset(bits + y0 * row_words, 0, sizeof(u64) * (y1 - y0) * row_words);
        std::memset(twice + y0 * row_words, 0, sizeof(u64) * (y1 - y0) * row_words);
        const xy_pt *pts = L.pts;
        if (T == 1)
            return !each_index(cancel, 0, static_cast<size_t>(L.n), [&](size_t i) { paint_one(pixel_of(pts[i])); });
        /* The points are split by band once, each thread counting and placing its share; a thread that
           read every point to find its own would do T times the reading. */
        const size_t n = static_cast<size_t>(L.n);
        const size_t i0 = chunk_begin(n, t, T), i1 = chunk_begin(n, t + 1, T);
        u32 *count = band_count + static_cast<size_t>(t) * static_cast<size_t>(T);
        std::fill(count, count + T, 0u);
        each_index(cancel, i0, i1, [&](size_t i) { ++count[band_of(row_of(pts[i]))]; });
        if (bar.wait())
            return true;
        size_t at[max_threads], mine_begin = 0, mine_end = 0, run = 0;
        for (int b = 0; b < T; ++b) {
            if (b == t)
                mine_begin = run;
            for (int s = 0; s < T; ++s) {
                if (s == t)
                    at[b] = run;
                run += band_count[static_cast<size_t>(s) * static_cast<size_t>(T) + static_cast<size_t>(b)];
            }
            if (b == t)
                mine_end = run;
        }
        each_index(cancel, i0, i1, [&](size_t i) { by_band[at[band_of(row_of(pts[i]))]++] = pixel_of(pts[i]); });
        if (bar.wait())
            return true;
        each_index(cancel, mine_begin, mine_end, [&](size_t k) { paint_one(by_band[k]); });
        return false;
    }
    VK_INLINE void paint_one(u64 pos)
    {
        const u64 bit = u64{1} << (pos % 64);
        u64 &w = bits[pos / 64];
        if (w & bit)
            twice[pos / 64] |= bit;
        w |= bit;
    }
    /* Run starts of my band and their ranks from the band's first run. @return the band's runs. */
    VK_INLINE u32 find_starts(int t)
    {
        u32 total = 0;
        each_band_row(t, [&](u64 y) {
            u64 carry = 0;
            const u64 *row = bits + y * row_words;
            u64 *srow = starts + y * row_words;
            u32 *rrow = rank + y * row_words;
            for (u64 w = 0; w < row_words; ++w) {
                u64 v = row[w];
                u64 s = v & ~((v << 1) | carry);
                carry = v >> 63;
                srow[w] = s;
                rrow[w] = total;
                total += static_cast<u32>(std::popcount(s));
            }
        });
        return total;
    }
    /* A row's runs: first and last columns, room for the most a row holds. */
    struct run_list {
        u32 *first, *last;
    };
    run_list buf_list(int t, int k) const
    {
        u32 *at = run_buf + static_cast<size_t>(t) * buf_words() + static_cast<size_t>(2 * k) * (width + 2);
        return {at, at + (width + 2)};
    }
    /* The runs of row y. @return their number. */
    VK_INLINE u32 row_runs(u64 y, run_list out) const
    {
        u32 ns = 0, ne = 0;
        each_run(
            bits + y * row_words, row_words, [&](u32 x) { out.first[ns++] = x; }, [&](u32 x) { out.last[ne++] = x; });
        assert(ns == ne);
        return ns;
    }
    /* Unites the runs of the row below (numbers from prev_first) with the 8-connected runs of the next. */
    VK_INLINE void join_runs(run_list prev, u32 np, u32 prev_first, run_list cur, u32 nc, u32 first)
    {
        meet_runs(prev.first, prev.last, 0, np, cur.first, cur.last, 0, nc, [&](u32 i, u32 j) {
            u32 ra = find_root(parent, prev_first + i), rb = find_root(parent, first + j);
            if (ra != rb) {
                u32 lo = std::min(ra, rb), hi = std::max(ra, rb);
                parent[hi] = lo;
                label[lo] = 0;
            }
        });
    }
    /* body(y) for the rows of band t, a look for a cancel once a stride of words. */
    template <typename Body> VK_INLINE void each_band_row(int t, Body &&body) const
    {
        const u64 rows_a_look = std::max<u64>(1, cancel_stride / row_words);
        for (u64 y = band[t], look = y; y < band[t + 1]; ++y) {
            if (y >= look) {
                if (cancel.raised())
                    return;
                look = y + rows_a_look;
            }
            body(y);
        }
    }
    VK_INLINE void label_band(int t)
    {
        run_list prev = buf_list(t, 0), cur = buf_list(t, 1);
        u32 np = 0, prev_first = 0;
        each_band_row(t, [&](u64 y) {
            u32 first_run = rank[y * row_words];
            u32 nc = row_runs(y, cur);
            for (u32 r = 0; r < nc; ++r) {
                parent[first_run + r] = first_run + r;
                label[first_run + r] = cur.last[r] > cur.first[r] ? 0 : -1;
                if (first != nullptr)
                    first[first_run + r] = UINT32_MAX;
            }
            join_runs(prev, np, prev_first, cur, nc, first_run);
            std::swap(prev, cur);
            np = nc;
            prev_first = first_run;
        });
    }
    /* Unites the runs of the last row of band b - 1 with those of the first row of band b. */
    void join_seam(int b)
    {
        u64 y = band[b];
        if (y == 0 || y >= height || band[b - 1] == y)
            return;
        const run_list lower = buf_list(0, 0), upper = buf_list(0, 1);
        u32 np = row_runs(y - 1, lower), nc = row_runs(y, upper);
        join_runs(lower, np, rank[(y - 1) * row_words], upper, nc, rank[y * row_words]);
    }
    /* Every run of my band points at its root; lower runs of other bands may be moving too. */
    VK_INLINE void flatten(int t, int T)
    {
        const u32 r0 = rank[band[t] * row_words], r1 = rank[band[t + 1] * row_words];
        if (T == 1)
            each_index(cancel, r0, r1, [&](size_t r) { flatten_in_order(parent, r); });
        else
            each_index(cancel, r0, r1, [&](size_t r) { flatten_shared(parent, r); });
    }
    VK_INLINE u32 run_of(const xy_pt &p) const
    {
        u64 pos = pixel_of(p);
        u64 w = pos / 64, b = pos % 64;
        return rank[w] + static_cast<u32>(std::popcount(starts[w] & ((u64{2} << b) - 1))) - 1;
    }
    /* One thread: groups numbered as the points come, their statistics built alongside. */
    template <typename Stats> VK_INLINE int32_t read_back(Stats &stats)
    {
        int32_t G = 0;
        int32_t *groups = L.groups;
        const size_t n = static_cast<size_t>(L.n);
        for (size_t s = 0; s < n && !cancel.raised(); s = stride_end(s, n))
            for (int32_t i = static_cast<int32_t>(s), m = static_cast<int32_t>(stride_end(s, n)); i < m; ++i) {
                const xy_pt p = L.pts[i];
                const u32 root = parent[run_of(p)];
                int32_t g = label[root];
                if (g <= 0) {
                    u64 pos = pixel_of(p);
                    if (g == 0 || ((twice[pos / 64] >> (pos % 64)) & 1)) {
                        g = label[root] = ++G;
                        stats.init(g);
                    } else {
                        g = 0;
                    }
                }
                groups[i] = g;
                if (g != 0)
                    stats(g, i, p);
            }
        stats.finish();
        return G;
    }
    /*
     * A group is a set of two or more pixels (a root labelled 0) or one pixel
     * hit twice: @return that many, the most groups there can be.
     */
    size_t groups_bound() const
    {
        size_t count = 0;
        for (u64 r = 0; r < num_runs; ++r)
            count += parent[r] == r && label[r] == 0 ? 1 : 0;
        for (u64 w = 0; w < height * row_words; ++w)
            count += static_cast<size_t>(std::popcount(twice[w]));
        return count;
    }
    /*
     * Threads: each point's root into the caller's array, the lowest index
     * on each root, a bit at it for the groups, and the bit's rank its number.
     */
    VK_INLINE void read_back_shared(int t, int T, team_barrier &bar)
    {
        const size_t n = static_cast<size_t>(L.n);
        const size_t mark_words = (n + 63) / 64;
        int32_t *groups = L.groups;
        const size_t i0 = chunk_begin(n, t, T), i1 = chunk_begin(n, t + 1, T);
        each_index(cancel, i0, i1, [&](size_t i) {
            const u32 root = parent[run_of(L.pts[i])];
            groups[i] = static_cast<int32_t>(root);
            std::atomic_ref<u32> slot(first[root]);
            u32 old = slot.load(std::memory_order_relaxed);
            while (i < old && !slot.compare_exchange_weak(old, static_cast<u32>(i), std::memory_order_relaxed))
                ;
        });
        std::memset(mark + chunk_begin(mark_words, t, T), 0,
                    sizeof(u64) * (chunk_begin(mark_words, t + 1, T) - chunk_begin(mark_words, t, T)));
        if (bar.wait())
            return;
        const u32 r0 = rank[band[t] * row_words], r1 = rank[band[t + 1] * row_words];
        each_index(cancel, r0, r1, [&](size_t r) {
            if (parent[r] != r)
                return;
            const u32 i = first[r];
            bool group = label[r] == 0;
            if (label[r] < 0) {
                u64 pos = pixel_of(L.pts[i]);
                group = (twice[pos / 64] >> (pos % 64)) & 1;
            }
            if (group)
                set_mark<true>(mark, i);
        });
        if (bar.wait())
            return;
        {
            u32 at = rank_marks(mark, mark_rank, mark_sum, mark_words, t, T, bar);
            if (t == T - 1)
                num_groups = static_cast<int32_t>(at);
        }
        if (bar.wait())
            return;
        /* Every run takes a value, roots or not, so that no branch asks which (half are roots on a dense
           image); only the roots' labels are read after this. */
        each_index(cancel, r0, r1, [&](size_t r) {
            const u32 i = first[r] & (0u - u32{parent[r] == r});
            const u64 word = mark[i / 64];
            const u32 is_group = static_cast<u32>((word >> (i % 64)) & 1);
            const u32 number = marks_through(mark, mark_rank, i);
            label[r] = static_cast<int32_t>(number & (0u - is_group));
        });
        if (bar.wait())
            return;
        each_index(cancel, i0, i1, [&](size_t i) { groups[i] = label[groups[i]]; });
    }
    /* Image and run starts. */
    VK_INLINE void front(int t, int T, team_barrier &bar)
    {
        if (T != threads) /* fewer threads started than the bands were cut for: the caller redoes it on one */
            return;
        if (paint(t, T, bar))
            return;
        band_runs[t] = find_starts(t);
        if (bar.wait())
            return;
        u32 offset = 0;
        for (int s = 0; s < t; ++s)
            offset += band_runs[s];
        if (offset != 0)
            for (u64 w = band[t] * row_words; w < band[t + 1] * row_words; ++w)
                rank[w] += offset;
        if (t == T - 1) {
            rank[height * row_words] = offset + band_runs[t];
            num_runs = offset + band_runs[t];
        }
    }
    /* Runs, seams, roots and labels. */
    VK_INLINE void back(int t, int T, team_barrier &bar)
    {
        label_band(t);
        if (bar.wait())
            return;
        if (t == 0)
            for (int b = 1; b < T; ++b)
                join_seam(b);
        if (bar.wait())
            return;
        flatten(t, T);
        if (T == 1) {
            if (cancel.raised())
                return;
            /* Statistics as the labels go out while the records stay in cache; past that, a pass after
               the labels (fill_stats) fetches them ahead, which waiting on each point here cannot. */
            const size_t most = stats_engine != nullptr ? groups_bound() : 0;
            if (most * sizeof(vk_group_stats) > inline_stats_bytes)
                stats_engine = nullptr;
            if (stats_engine != nullptr) {
                if (most > 0 && !stats_engine->stats.reserve(sizeof(vk_group_stats) * most)) {
                    stats_failed = true;
                    return;
                }
                rec = reinterpret_cast<vk_group_stats *>(stats_engine->stats.base);
                stats_op<vk_group_stats> stats(rec);
                num_groups = read_back(stats);
            } else {
                no_stats stats;
                num_groups = read_back(stats);
            }
            return;
        }
        if (bar.wait())
            return;
        read_back_shared(t, T, bar);
    }
};

VK_TUNED void raster_front_tuned(raster_job &R, int t, int T, team_barrier &bar) { R.front(t, T, bar); }
void raster_front_plain(raster_job &R, int t, int T, team_barrier &bar) { R.front(t, T, bar); }
VK_TUNED void raster_back_tuned(raster_job &R, int t, int T, team_barrier &bar) { R.back(t, T, bar); }
void raster_back_plain(raster_job &R, int t, int T, team_barrier &bar) { R.back(t, T, bar); }

} // namespace

bool group_raster(vk_engine *engine, const layout &L, int want, bool want_stats, int32_t &result, bool &stats_done)
{
    const size_t n = static_cast<size_t>(L.n);
    if (L.eps != 2)
        return false;
    raster_job R;
    R.L = L;
    R.cancel = engine->cancel();
    u64 w_rows = (L.span_x + 64) / 64 * (L.span_y + 1); /* words with rows along x */
    u64 w_cols = (L.span_y + 64) / 64 * (L.span_x + 1);
    R.transposed = w_cols < w_rows;
    R.width = R.transposed ? L.span_y + 1 : L.span_x + 1;
    R.height = R.transposed ? L.span_x + 1 : L.span_y + 1;
    R.row_words = (R.width + 63) / 64;
    u64 words = std::min(w_rows, w_cols);
    if (words * 64 > raster_pixels_per_point * n || R.width >= (u64{1} << 31))
        return false;
    const bool tuned = cpu_tuned();
    /* A band needs rows; a seam costs two rows. */
    R.threads = raster_team(static_cast<int>(std::min<u64>(static_cast<u64>(want), R.height / 8 + 1)));
    if (!engine->work.reserve(R.image_bytes())) {
        result = VK_ENOMEM;
        return true;
    }
    R.place(engine->work.base);
    int T = run_team(R.threads, engine->bar, [&](int t, int T) {
        if (tuned)
            raster_front_tuned(R, t, T, engine->bar);
        else
            raster_front_plain(R, t, T, engine->bar);
    });
    if (T != R.threads) { /* fewer threads started: the bands are sized for more, redo on one */
        R.threads = 1;
        R.place(engine->work.base);
        run_team(1, engine->bar, [&](int t, int T) { raster_front_plain(R, t, T, engine->bar); });
    }
    if (engine->cancelled()) { /* the run count may be half made */
        result = VK_ECANCELED;
        return true;
    }
    if (!engine->aux.reserve(R.run_bytes())) {
        result = VK_ENOMEM;
        return true;
    }
    R.place_runs(engine->aux.base);
    if (want_stats && R.threads == 1)
        R.stats_engine = engine;
    T = run_team(R.threads, engine->bar, [&](int t, int T) {
        if (tuned)
            raster_back_tuned(R, t, T, engine->bar);
        else
            raster_back_plain(R, t, T, engine->bar);
    });
    if (T != R.threads) { /* the runs were cut for more threads: label them again on one */
        R.threads = 1;
        R.place(engine->work.base);
        run_team(1, engine->bar, [&](int t, int T) { raster_front_plain(R, t, T, engine->bar); });
        R.place_runs(engine->aux.base);
        run_team(1, engine->bar, [&](int t, int T) { raster_back_plain(R, t, T, engine->bar); });
    }
    if (engine->cancelled()) {
        result = VK_ECANCELED;
        return true;
    }
    if (R.stats_failed) {
        result = VK_ENOMEM;
        return true;
    }
    if (R.rec != nullptr) {
        engine->stats_rec = R.rec;
        engine->stats_num = R.num_groups;
        stats_done = true;
    }
    result = R.num_groups;
    return true;
}

} // namespace vk
