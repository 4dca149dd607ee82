/*
 * Fast engine: the grouping of group_points without its per-point records.
 *
 * Sort path (any eps). A grid of side eps is laid from the smallest x and y.
 * Every point becomes one 64-bit word: cell column, cell row + 1, then (when
 * they fit) its offsets inside the cell and its input index:
 *
 *     | column | row + 1 | x offset | y offset | input index |    (narrow)
 *     | column | row + 1 | input index |                          (mid: offsets read from the points)
 *     key words | index words, two arrays                          (wide: keys of 64 bits)
 *
 * An LSD radix sort on the cell bits only (stable, so each cell keeps its
 * points by ascending index) puts the cells in column-major order. A cell
 * holds only neighbours (both offsets < eps), so union-find runs over cells.
 * Each cell A meets its up neighbour (the next cell, when its key is one
 * more) and its three right neighbours, found by a pointer that walks the
 * next column in step with A:
 *
 *         . D
 *         A R       U: up (same column)   D, R, L: right column, row + 1, row, row - 1
 *         . L
 *     (U above A)
 *
 * Side by side cells meet when the gap between the facing extremes is below
 * eps; diagonal cells when some pair is close in both axes, tested exactly
 * on the points (pairwise, or by a sweep over both cells sorted by x).
 * Groups are numbered by their lowest input index: a bit set at each group's
 * lowest index, and its rank among the set bits is the group number.
 *
 * Raster path (eps 2, small bounding box): the points set bits of a bit
 * image (a second image marks repeated points); runs of set bits in a row
 * are united with the 8-connected runs of the row below; a point finds its
 * run as the rank of its pixel among the run starts.
 *
 * Threads: the point chunks generate words and histograms, each sorting pass
 * scatters every chunk to its own offsets, and the cells are cut at column
 * borders so that each thread unites only cells of its own range; the seams
 * between ranges are united after, then roots, ranks and labels go on in
 * parallel again.
 *
 * Memory: one block sized for the call (two word arrays and a bitmap for the
 * sort path), mapped fresh and populated in one go when it must grow, kept
 * for later calls; the caller's group array serves as scratch until the
 * labels are written.
 */
#include "varkel_engine.h"
#include "varkel_testing.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

using u32 = uint32_t;
using u64 = uint64_t;
using i64 = int64_t;

constexpr int max_threads = 64;
constexpr int digit_bits_max = 11;
constexpr u32 group_flag = 0x80000000u; /* on a root's record: the set has two or more points */
constexpr u32 index_mask = 0x7fffffffu;

int bits_of(u64 v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

/* Memory blocks: fresh anonymous memory populated in one go, huge pages where aligned. */

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t small_page = 4096;

void *map_block(size_t bytes)
{
    size_t want = bytes + huge_page;
    void *raw = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t end = start + want;
    if (end > aligned + bytes)
        munmap(reinterpret_cast<void *>(aligned + bytes), end - (aligned + bytes));
    void *p = reinterpret_cast<void *>(aligned);
    if (bytes >= huge_page)
        madvise(p, bytes & ~(huge_page - 1), MADV_HUGEPAGE);
    if (madvise(p, bytes, MADV_POPULATE_WRITE) != 0) {
        /* Older kernels: fault the pages in now, one write a page. */
        for (size_t k = 0; k < bytes; k += small_page)
            static_cast<volatile unsigned char *>(p)[k] = 0;
    }
    return p;
}

void unmap_block(void *p, size_t bytes)
{
    if (p != nullptr)
        munmap(p, bytes);
}

size_t round_block(size_t bytes) { return (bytes + small_page - 1) & ~(small_page - 1); }
#else
void *map_block(size_t bytes)
{
    void *p = std::malloc(bytes);
    if (p != nullptr)
        std::memset(p, 0, bytes);
    return p;
}
void unmap_block(void *p, size_t) { std::free(p); }
size_t round_block(size_t bytes) { return (bytes + 63) & ~size_t{63}; }
#endif

struct block {
    unsigned char *base = nullptr;
    size_t bytes = 0;

    /* @return true when the block holds at least need bytes (old contents are not kept). */
    bool reserve(size_t need)
    {
        if (need <= bytes)
            return true;
        if (varkel_alloc_fails_now())
            return false;
        size_t size = round_block(need);
        void *p = map_block(size);
        if (p == nullptr)
            return false;
        release();
        base = static_cast<unsigned char *>(p);
        bytes = size;
        return true;
    }
    void release()
    {
        unmap_block(base, bytes);
        base = nullptr;
        bytes = 0;
    }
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

/* A barrier for a fixed team; waiters spin briefly, then sleep on the atomic. */
class team_barrier {
public:
    void set_size(int n) { size_ = n; }
    void wait()
    {
        if (size_ == 1)
            return;
        int gen = gen_.load(std::memory_order_acquire);
        if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) {
            count_.store(0, std::memory_order_relaxed);
            gen_.store(gen + 1, std::memory_order_release);
            gen_.notify_all();
            return;
        }
        for (int spin = 0; spin < 4000; ++spin)
            if (gen_.load(std::memory_order_acquire) != gen)
                return;
        while (gen_.load(std::memory_order_acquire) == gen)
            gen_.wait(gen, std::memory_order_acquire);
    }

private:
    int size_ = 1;
    std::atomic<int> count_{0};
    std::atomic<int> gen_{0};
};

/*
 * Runs body(t) for t = 0..T-1, t = 0 on the calling thread. When a thread
 * cannot be started the team is smaller: body must read the team size only
 * through the size it is given. @return the team size used.
 */
template <typename Body> int run_team(int want, team_barrier &bar, Body &&body)
{
    if (want <= 1) {
        bar.set_size(1);
        body(0, 1);
        return 1;
    }
    std::atomic<int> size{0};
    std::thread workers[max_threads];
    int started = 1;
    auto worker = [&](int t) {
        int n;
        while ((n = size.load(std::memory_order_acquire)) == 0)
            size.wait(0, std::memory_order_acquire);
        body(t, n);
    };
    for (; started < want; ++started) {
        try {
            workers[started] = std::thread(worker, started);
        } catch (...) {
            break;
        }
    }
    bar.set_size(started);
    size.store(started, std::memory_order_release);
    size.notify_all();
    body(0, started);
    for (int t = 1; t < started; ++t)
        workers[t].join();
    return started;
}

inline size_t chunk_begin(size_t n, int t, int T) { return n * static_cast<size_t>(t) / static_cast<size_t>(T); }

/* Exact division of 32-bit values by eps >= 2 (a multiply by ceil(2^64 / eps)). */
struct divider {
    u64 magic;
    explicit divider(u32 d) : magic(d >= 2 ? ~u64{0} / d + 1 : 0) {}
    u32 operator()(u32 x) const { return static_cast<u32>((static_cast<unsigned __int128>(magic) * x) >> 64); }
};

/* Union-find over cells or runs: links always point to a lower number. */

inline u32 find_root(u32 *parent, u32 x)
{
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

/* Two threads may compress the same path: every write is an ancestor of the node. */
inline u32 find_root_shared(u32 *parent, u32 x)
{
    for (;;) {
        u32 p = std::atomic_ref<u32>(parent[x]).load(std::memory_order_relaxed);
        if (p == x)
            return x;
        u32 gp = std::atomic_ref<u32>(parent[p]).load(std::memory_order_relaxed);
        if (gp != p)
            std::atomic_ref<u32>(parent[x]).store(gp, std::memory_order_relaxed);
        x = gp;
    }
}

inline bool unite(u32 *parent, u32 a, u32 b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b)
        return false;
    if (a < b)
        parent[b] = a;
    else
        parent[a] = b;
    return true;
}

/* Statistics of one group, built up from pieces. */
inline void stats_init(vk_group_stats &s)
{
    s = vk_group_stats{0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0};
}

struct stats_piece {
    int32_t count = 0;
    int32_t first = INT32_MAX;
    i64 x_min = INT64_MAX, y_min = INT64_MAX, x_max = INT64_MIN, y_max = INT64_MIN;
    i64 sum_x = 0, sum_y = 0;
    void add(i64 x, i64 y)
    {
        ++count;
        x_min = x < x_min ? x : x_min;
        x_max = x > x_max ? x : x_max;
        y_min = y < y_min ? y : y_min;
        y_max = y > y_max ? y : y_max;
        sum_x += x;
        sum_y += y;
    }
    void into(vk_group_stats &s) const
    {
        s.count += count;
        s.first = first < s.first ? first : s.first;
        s.x_min = static_cast<int32_t>(x_min < s.x_min ? x_min : s.x_min);
        s.y_min = static_cast<int32_t>(y_min < s.y_min ? y_min : s.y_min);
        s.x_max = static_cast<int32_t>(x_max > s.x_max ? x_max : s.x_max);
        s.y_max = static_cast<int32_t>(y_max > s.y_max ? y_max : s.y_max);
        s.sum_x += sum_x;
        s.sum_y += sum_y;
    }
};

} // namespace

struct vk_engine {
    block work;   /* every array of a call */
    block aux;    /* run records of the raster path */
    block stats;  /* the statistics records of the last call */
    int32_t stats_num = 0;
    team_barrier bar;
};

namespace {

/* The points as the grouping sees them: bounds, grid and word layout. */
struct layout {
    const xy_pt *pts;
    int32_t n;
    int32_t eps;
    int32_t *groups;
    i64 x_min, y_min, x_max, y_max;
    u64 span_x, span_y;
};

/*
 * Sort path. Word formats: narrow and mid words hold key << key_shift in
 * the high bits; wide keys sit in their own array with the index beside.
 */
enum class word_kind { narrow, mid, wide };

struct sort_job {
    layout L;
    word_kind kind;
    bool cells_meet; /* eps >= 2: neighbouring cells can meet */
    int by;          /* bits of the row field */
    int key_bits;
    int key_shift;   /* narrow, mid: bit of the key's lowest bit */
    int ox_shift, oy_shift;
    u64 ox_mask, oy_mask, idx_mask;
    int passes;
    int digit_bits;
    bool want_stats;

    /* Arrays in the work block. */
    u64 *w0, *w1;        /* words (narrow, mid) or keys (wide) */
    u32 *i0;             /* wide: indices beside the keys */
    u32 *hist;           /* [thread][pass][digit] */
    u64 *mark;           /* one bit per input index */
    u32 *mark_rank;      /* set bits before each mark word */
    u64 *sorted;         /* the final word or key array */
    u32 *sorted_idx;     /* wide: the final index array */
    u32 *start;          /* first position of each cell, and n */
    u32 *parent;         /* cell forest, then each cell's label */
    u32 *scratch;        /* the caller's group array while it is free */
    u32 num_cells;

    /* Shared between the threads of one call. */
    size_t thread_cells[max_threads + 1];
    u32 cut[max_threads + 1]; /* first cell of each thread's range */
    bool run_pass[8];
    u32 mark_words_sum[max_threads];
    int32_t num_groups;
    vk_engine *engine;
    bool failed;

    /* Word accessors by sorted position. */
    u64 key_at(size_t k) const { return kind == word_kind::wide ? sorted[k] : sorted[k] >> key_shift; }
    u32 idx_at(size_t k) const
    {
        return kind == word_kind::wide ? sorted_idx[k] : static_cast<u32>(sorted[k] & idx_mask);
    }
    u64 cell_key(u32 c) const { return key_at(start[c]); }
    u64 column_of(u64 key) const { return key >> by; }
    /* Offsets inside the cell; for mid and wide words read from the point. */
    u32 ox_at(size_t k, u64 key) const
    {
        if (kind == word_kind::narrow)
            return static_cast<u32>((sorted[k] >> ox_shift) & ox_mask);
        u64 X = static_cast<u64>(L.pts[idx_at(k)].x - L.x_min);
        return static_cast<u32>(X - column_of(key) * static_cast<u64>(L.eps));
    }
    u32 oy_at(size_t k, u64 key) const
    {
        if (kind == word_kind::narrow)
            return static_cast<u32>((sorted[k] >> oy_shift) & oy_mask);
        u64 Y = static_cast<u64>(L.pts[idx_at(k)].y - L.y_min);
        u64 row = (key & ((u64{1} << by) - 1)) - (cells_meet ? 1 : 0);
        return static_cast<u32>(Y - row * static_cast<u64>(L.eps));
    }

    void plan();
    size_t bytes_needed() const;
    void place(unsigned char *base);
    void run(int t, int T, team_barrier &bar);

private:
    template <int DivKind> void make_words(size_t b, size_t e, u32 *h);
    void sort_pass(int p, int t, int T, const u64 *src, u64 *dst, const u32 *isrc, u32 *idst);
    void find_cells(int t, int T, team_barrier &bar);
    void cut_ranges(int T);
    void walk(u32 a_begin, u32 a_end, u32 b_limit, bool vertical, u32 *tmp, size_t tmp_cap);
    bool meet(u32 a, u32 b, int how, u32 *tmp, size_t tmp_cap) const;
    bool meet_sweep(u32 a, u32 b, bool up, u32 *tmp, size_t tmp_cap) const;
    void write_stats(u32 c_begin, u32 c_end, u32 g_lo, u32 g_hi);
};

void sort_job::plan()
{
    u32 eps = static_cast<u32>(L.eps);
    u64 cx_max = L.span_x / eps, cy_max = L.span_y / eps;
    cells_meet = eps >= 2;
    by = cells_meet ? bits_of(cy_max + 2) : bits_of(cy_max);
    int bx = bits_of(cx_max);
    key_bits = bx + by; /* at most 31 + 32 for eps >= 2, 32 + 32 for eps 1 */
    int obx = cells_meet ? bits_of(std::min<u64>(eps - 1, L.span_x)) : 0;
    int oby = cells_meet ? bits_of(std::min<u64>(eps - 1, L.span_y)) : 0;
    int ib = bits_of(static_cast<u64>(L.n) - 1);
    idx_mask = (u64{1} << ib) - 1;
    if (key_bits + obx + oby + ib <= 64) {
        kind = word_kind::narrow;
        oy_shift = ib;
        ox_shift = ib + oby;
        key_shift = ib + oby + obx;
        ox_mask = (u64{1} << obx) - 1;
        oy_mask = (u64{1} << oby) - 1;
    } else if (key_bits + ib <= 64) {
        kind = word_kind::mid;
        key_shift = ib;
    } else {
        kind = word_kind::wide;
        key_shift = 0;
    }
    passes = (key_bits + digit_bits_max - 1) / digit_bits_max;
    digit_bits = passes > 0 ? (key_bits + passes - 1) / passes : 0;
}

size_t sort_job::bytes_needed() const
{
    carver cv;
    size_t n = static_cast<size_t>(L.n);
    size_t mark_words = (n + 63) / 64;
    cv.take<u64>(n + 1);
    cv.take<u64>(n + 1); /* also the cell starts (C + 1) and the forest (C) */
    if (kind == word_kind::wide)
        cv.take<u32>(n);
    cv.take<u32>(static_cast<size_t>(max_threads) * static_cast<size_t>(passes) << digit_bits);
    cv.take<u64>(mark_words);
    cv.take<u32>(mark_words + 1);
    return cv.used;
}

void sort_job::place(unsigned char *base)
{
    carver cv;
    size_t n = static_cast<size_t>(L.n);
    size_t mark_words = (n + 63) / 64;
    w0 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
    w1 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
    i0 = kind == word_kind::wide ? reinterpret_cast<u32 *>(base + cv.take<u32>(n)) : nullptr;
    hist = reinterpret_cast<u32 *>(
        base + cv.take<u32>(static_cast<size_t>(max_threads) * static_cast<size_t>(passes) << digit_bits));
    mark = reinterpret_cast<u64 *>(base + cv.take<u64>(mark_words));
    mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>(mark_words + 1));
    scratch = reinterpret_cast<u32 *>(L.groups);
}

/* DivKind 0: eps 1; 1: eps a power of two; 2: any other eps. */
template <int DivKind> void sort_job::make_words(size_t b, size_t e, u32 *h)
{
    const u32 eps = static_cast<u32>(L.eps);
    const int log_eps = std::countr_zero(eps);
    const divider div(eps);
    const u64 row_bias = cells_meet ? 1 : 0;
    const int P = passes, D = digit_bits;
    const u64 dmask = (u64{1} << D) - 1;
    const size_t dsize = size_t{1} << D;
    const i64 xm = L.x_min, ym = L.y_min;
    for (size_t i = b; i < e; ++i) {
        u32 X = static_cast<u32>(L.pts[i].x - xm);
        u32 Y = static_cast<u32>(L.pts[i].y - ym);
        u32 cx, cy;
        if constexpr (DivKind == 0) {
            cx = X;
            cy = Y;
        } else if constexpr (DivKind == 1) {
            cx = X >> log_eps;
            cy = Y >> log_eps;
        } else {
            cx = div(X);
            cy = div(Y);
        }
        assert(u64{cx} * eps <= X && X - u64{cx} * eps < eps);
        u64 key = (u64{cx} << by) | (cy + row_bias);
        u64 word;
        if (kind == word_kind::narrow)
            word = (key << key_shift) | (u64{X - cx * eps} << ox_shift) | (u64{Y - cy * eps} << oy_shift) | i;
        else if (kind == word_kind::mid)
            word = (key << key_shift) | i;
        else {
            word = key;
            i0[i] = static_cast<u32>(i);
        }
        w0[i] = word;
        for (int p = 0; p < P; ++p)
            ++h[static_cast<size_t>(p) * dsize + ((key >> (p * D)) & dmask)];
    }
}

void sort_job::sort_pass(int p, int t, int T, const u64 *src, u64 *dst, const u32 *isrc, u32 *idst)
{
    const size_t dsize = size_t{1} << digit_bits;
    const size_t n = static_cast<size_t>(L.n);
    u32 off[size_t{1} << digit_bits_max];
    /* My offset for digit v: all words with a lower digit, and the lower threads' words of v. */
    u32 run = 0;
    for (size_t v = 0; v < dsize; ++v) {
        u32 mine = 0, all = 0;
        for (int s = 0; s < T; ++s) {
            u32 c = hist[(static_cast<size_t>(s) * passes + p) * dsize + v];
            if (s < t)
                mine += c;
            all += c;
        }
        off[v] = run + mine;
        run += all;
    }
    const int shift = key_shift + p * digit_bits;
    const u64 dmask = dsize - 1;
    size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
    if (kind == word_kind::wide) {
        for (size_t k = b; k < e; ++k) {
            u64 w = src[k];
            u32 at = off[(w >> shift) & dmask]++;
            dst[at] = w;
            idst[at] = isrc[k];
        }
    } else {
        for (size_t k = b; k < e; ++k) {
            u64 w = src[k];
            dst[off[(w >> shift) & dmask]++] = w;
        }
    }
}

/* Cell starts: each thread counts the key changes in its chunk, then writes them at its offset. */
void sort_job::find_cells(int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
    size_t count = 0;
    for (size_t k = b; k < e; ++k)
        count += (k == 0 || key_at(k) != key_at(k - 1)) ? 1 : 0;
    thread_cells[t] = count;
    bar.wait();
    size_t at = 0;
    for (int s = 0; s < t; ++s)
        at += thread_cells[s];
    for (size_t k = b; k < e; ++k)
        if (k == 0 || key_at(k) != key_at(k - 1))
            start[at++] = static_cast<u32>(k);
    if (t == T - 1) {
        num_cells = static_cast<u32>(at);
        start[at] = static_cast<u32>(n);
    }
    bar.wait();
}

/* Ranges of cells for the threads, cut where a column begins. */
void sort_job::cut_ranges(int T)
{
    const u32 C = num_cells;
    cut[0] = 0;
    for (int t = 1; t < T; ++t) {
        u64 g = static_cast<u64>(C) * static_cast<u64>(t) / static_cast<u64>(T);
        u32 c = std::max<u32>(static_cast<u32>(g), cut[t - 1]);
        while (c > 0 && c < C && column_of(cell_key(c)) == column_of(cell_key(c - 1)))
            ++c;
        cut[t] = c == 0 ? 0 : c;
    }
    cut[T] = C;
}

/*
 * Do cells a and b meet? how: 0 up (b is a's row + 1, same column), 1 right
 * (same row), 2 right-up (row + 1), 3 right-down (row - 1).
 */
bool sort_job::meet(u32 a, u32 b, int how, u32 *tmp, size_t tmp_cap) const
{
    const u32 a0 = start[a], a1 = start[a + 1], b0 = start[b], b1 = start[b + 1];
    const u64 ka = key_at(a0), kb = key_at(b0);
    if (how == 0) { /* some b lower than some a: min y offset of b < max y offset of a */
        u32 top = 0;
        for (u32 k = a0; k < a1; ++k)
            top = std::max(top, oy_at(k, ka));
        for (u32 k = b0; k < b1; ++k)
            if (oy_at(k, kb) < top)
                return true;
        return false;
    }
    if (how == 1) {
        u32 right = 0;
        for (u32 k = a0; k < a1; ++k)
            right = std::max(right, ox_at(k, ka));
        for (u32 k = b0; k < b1; ++k)
            if (ox_at(k, kb) < right)
                return true;
        return false;
    }
    /* Diagonal: some pair with ox(b) < ox(a), and oy(b) < oy(a) (up) or oy(b) > oy(a) (down). */
    const bool up = how == 2;
    const u64 na = a1 - a0, nb = b1 - b0;
    if (na * nb > 64 && na + nb <= tmp_cap)
        return meet_sweep(a, b, up, tmp, tmp_cap);
    for (u32 k = b0; k < b1; ++k) {
        u32 bx = ox_at(k, kb), byy = oy_at(k, kb);
        for (u32 m = a0; m < a1; ++m) {
            if (ox_at(m, ka) <= bx)
                continue;
            u32 ay = oy_at(m, ka);
            if (up ? byy < ay : byy > ay)
                return true;
        }
    }
    return false;
}

/* The exact diagonal test for large cells: both sorted by x offset, a sweep from the right. */
bool sort_job::meet_sweep(u32 a, u32 b, bool up, u32 *tmp, size_t) const
{
    const u32 a0 = start[a], a1 = start[a + 1], b0 = start[b], b1 = start[b + 1];
    const u64 ka = key_at(a0), kb = key_at(b0);
    u32 *la = tmp, *lb = tmp + (a1 - a0);
    for (u32 k = a0; k < a1; ++k)
        la[k - a0] = k;
    for (u32 k = b0; k < b1; ++k)
        lb[k - b0] = k;
    std::sort(la, la + (a1 - a0), [&](u32 p, u32 q) { return ox_at(p, ka) > ox_at(q, ka); });
    std::sort(lb, lb + (b1 - b0), [&](u32 p, u32 q) { return ox_at(p, kb) > ox_at(q, kb); });
    /* Over the a with ox(a) > ox(b): highest y offset (up) or lowest (down). */
    i64 best = up ? -1 : INT64_MAX;
    u32 ia = 0;
    for (u32 ib = 0; ib < b1 - b0; ++ib) {
        u32 bx = ox_at(lb[ib], kb), byy = oy_at(lb[ib], kb);
        while (ia < a1 - a0 && ox_at(la[ia], ka) > bx) {
            i64 ay = oy_at(la[ia], ka);
            best = up ? std::max(best, ay) : std::min(best, ay);
            ++ia;
        }
        if (up ? best > byy : best < static_cast<i64>(byy))
            return true;
    }
    return false;
}

/*
 * Unites cells of [a_begin, a_end) with their up neighbours (when vertical)
 * and with their right neighbours below b_limit.
 */
void sort_job::walk(u32 a_begin, u32 a_end, u32 b_limit, bool vertical, u32 *tmp, size_t tmp_cap)
{
    const u64 col_step = u64{1} << by;
    u32 j = a_begin;
    u64 kj = j < b_limit ? cell_key(j) : ~u64{0};
    u64 knext = a_begin < num_cells ? cell_key(a_begin) : 0;
    for (u32 c = a_begin; c < a_end; ++c) {
        const u64 kc = knext;
        knext = c + 1 < num_cells ? cell_key(c + 1) : ~u64{0};
        if (vertical && knext == kc + 1 && c + 1 < a_end) {
            if (find_root(parent, c) != find_root(parent, c + 1) && meet(c, c + 1, 0, tmp, tmp_cap))
                unite(parent, c, c + 1);
        }
        const u64 lo = kc + col_step - 1;
        if (j < c + 1) {
            j = c + 1;
            kj = j < b_limit ? cell_key(j) : ~u64{0};
        }
        while (kj < lo) {
            ++j;
            kj = j < b_limit ? cell_key(j) : ~u64{0};
        }
        for (u32 r = j; r < b_limit; ++r) {
            u64 kr = r == j ? kj : cell_key(r);
            if (kr > lo + 2)
                break;
            int how = kr == lo ? 3 : (kr == lo + 1 ? 1 : 2);
            if (find_root(parent, c) != find_root(parent, r) && meet(c, r, how, tmp, tmp_cap))
                unite(parent, c, r);
        }
    }
}

void sort_job::write_stats(u32 c_begin, u32 c_end, u32 g_lo, u32 g_hi)
{
    vk_group_stats *rec = reinterpret_cast<vk_group_stats *>(engine->stats.base);
    const u64 eps = static_cast<u64>(L.eps);
    for (u32 c = c_begin; c < c_end; ++c) {
        u32 g = parent[c];
        if (g < g_lo || g >= g_hi)
            continue;
        const u32 k0 = start[c], k1 = start[c + 1];
        stats_piece piece;
        piece.first = static_cast<int32_t>(idx_at(k0));
        if (kind == word_kind::narrow) {
            const u64 key = key_at(k0);
            const i64 bx = L.x_min + static_cast<i64>(column_of(key) * eps);
            const i64 byy = L.y_min + static_cast<i64>(((key & ((u64{1} << by) - 1)) - (cells_meet ? 1 : 0)) * eps);
            for (u32 k = k0; k < k1; ++k)
                piece.add(bx + static_cast<i64>((sorted[k] >> ox_shift) & ox_mask),
                          byy + static_cast<i64>((sorted[k] >> oy_shift) & oy_mask));
        } else {
            for (u32 k = k0; k < k1; ++k) {
                const xy_pt &p = L.pts[idx_at(k)];
                piece.add(p.x, p.y);
            }
        }
        piece.into(rec[g - 1]);
    }
}

void sort_job::run(int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    const size_t dsize = size_t{1} << digit_bits;

    /* Words and their digit histograms, by point chunk. */
    {
        u32 *h = hist + static_cast<size_t>(t) * passes * dsize;
        std::memset(h, 0, sizeof(u32) * passes * dsize);
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        if (L.eps == 1)
            make_words<0>(b, e, h);
        else if ((L.eps & (L.eps - 1)) == 0)
            make_words<1>(b, e, h);
        else
            make_words<2>(b, e, h);
    }
    bar.wait();

    /* LSD radix sort on the key digits; a digit that all words share is skipped. */
    if (t == 0) {
        int done = 0;
        for (int p = 0; p < passes; ++p) {
            run_pass[p] = false;
            for (size_t v = 0; v < dsize; ++v) {
                size_t all = 0;
                for (int s = 0; s < T; ++s)
                    all += hist[(static_cast<size_t>(s) * passes + p) * dsize + v];
                if (all != 0) {
                    run_pass[p] = all != n;
                    break;
                }
            }
            done += run_pass[p] ? 1 : 0;
        }
        sorted = done % 2 ? w1 : w0;
        sorted_idx = i0;
        start = reinterpret_cast<u32 *>(done % 2 ? w0 : w1);
        parent = start + n + 1;
    }
    bar.wait();
    u64 *src = w0, *dst = w1;
    u32 *isrc = i0, *idst = scratch;
    bool reordered = false;
    for (int p = 0; p < passes; ++p) {
        if (!run_pass[p])
            continue;
        if (reordered && T > 1) {
            /* The chunks hold other words now: count this digit in mine again. */
            u32 *h = hist + (static_cast<size_t>(t) * passes + p) * dsize;
            std::memset(h, 0, sizeof(u32) * dsize);
            const int shift = key_shift + p * digit_bits;
            const u64 dmask = dsize - 1;
            size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
            for (size_t k = b; k < e; ++k)
                ++h[(src[k] >> shift) & dmask];
            bar.wait();
        }
        reordered = true;
        sort_pass(p, t, T, src, dst, isrc, idst);
        std::swap(src, dst);
        std::swap(isrc, idst);
        bar.wait();
    }
    assert(src == sorted);
    if (kind == word_kind::wide && isrc != i0) { /* the indices ended in the caller's array: bring them home */
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        std::memcpy(i0 + b, isrc + b, sizeof(u32) * (e - b));
        bar.wait();
    }

    /* Cells and their forest. */
    find_cells(t, T, bar);
    const u32 C = num_cells;
    if (t == 0)
        cut_ranges(T);
    bar.wait();
    const u32 c0 = cut[t], c1 = cut[t + 1];
    for (u32 c = c0; c < c1; ++c)
        parent[c] = c;
    if (cells_meet) {
        /* Scratch for the exact test: the caller's array over this range's points. */
        u32 *tmp = scratch + start[c0];
        size_t cap = start[c1] - start[c0];
        /* The next range's first column is left to the seams. */
        walk(c0, c1, c1, true, tmp, cap);
        bar.wait();
        if (t == 0)
            for (int s = 0; s + 1 < T; ++s) {
                u32 e = cut[s + 1];
                if (e == cut[s] || e >= C)
                    continue;
                u32 b = e - 1;
                const u64 col = column_of(cell_key(b));
                while (b > cut[s] && column_of(cell_key(b - 1)) == col)
                    --b;
                walk(b, e, C, false, scratch, n);
            }
    }
    bar.wait();

    /* Roots, and on each root the lowest index of its set with the group flag. */
    u32 *low = scratch;
    for (u32 c = c0; c < c1; ++c)
        find_root_shared(parent, c);
    bar.wait();
    /* Paths are short now; no more compression, so each cell keeps the root it stores. */
    for (u32 c = c0; c < c1; ++c) {
        u32 r = c, p;
        while ((p = std::atomic_ref<u32>(parent[r]).load(std::memory_order_relaxed)) != r)
            r = p;
        std::atomic_ref<u32>(parent[c]).store(r, std::memory_order_relaxed);
        low[c] = idx_at(start[c]) | (start[c + 1] - start[c] >= 2 ? group_flag : 0);
    }
    bar.wait();
    for (u32 c = c0; c < c1; ++c) {
        u32 r = parent[c];
        if (r == c)
            continue;
        std::atomic_ref<u32> slot(low[r]);
        u32 mine = idx_at(start[c]);
        u32 old = slot.load(std::memory_order_relaxed);
        for (;;) {
            u32 want = std::min(old & index_mask, mine) | group_flag;
            if (want == old || slot.compare_exchange_weak(old, want, std::memory_order_relaxed))
                break;
        }
    }
    const size_t mark_words = (n + 63) / 64;
    {
        size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
        std::memset(mark + b, 0, sizeof(u64) * (e - b));
    }
    bar.wait();

    /* A bit at each group's lowest index; its rank is the group's number. */
    for (u32 c = c0; c < c1; ++c)
        if (parent[c] == c && (low[c] & group_flag)) {
            u32 i = low[c] & index_mask;
            std::atomic_ref<u64>(mark[i / 64]).fetch_or(u64{1} << (i % 64), std::memory_order_relaxed);
        }
    bar.wait();
    {
        size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
        u32 sum = 0;
        for (size_t w = b; w < e; ++w)
            sum += static_cast<u32>(std::popcount(mark[w]));
        mark_words_sum[t] = sum;
        bar.wait();
        u32 at = 0;
        for (int s = 0; s < t; ++s)
            at += mark_words_sum[s];
        for (size_t w = b; w < e; ++w) {
            mark_rank[w] = at;
            at += static_cast<u32>(std::popcount(mark[w]));
        }
        if (t == T - 1) {
            mark_rank[mark_words] = at;
            num_groups = static_cast<int32_t>(at);
        }
    }
    bar.wait();
    for (u32 c = c0; c < c1; ++c)
        if (parent[c] == c) {
            u32 v = low[c];
            if (v & group_flag) {
                u32 i = v & index_mask;
                low[c] = mark_rank[i / 64] + static_cast<u32>(std::popcount(mark[i / 64] & ((u64{1} << (i % 64)) - 1))) + 1;
            } else {
                low[c] = 0;
            }
        }
    bar.wait();
    for (u32 c = c0; c < c1; ++c)
        parent[c] = low[parent[c]];
    bar.wait();

    /* Labels to the caller's array; the scratch in it is dead now. */
    {
        u32 k0 = c0 < C ? start[c0] : static_cast<u32>(n);
        u32 k1 = c1 < C ? start[c1] : static_cast<u32>(n);
        int32_t *groups = L.groups;
        u32 c = c0;
        for (u32 k = k0; k < k1;) {
            u32 end = start[c + 1];
            int32_t g = static_cast<int32_t>(parent[c]);
            for (; k < end; ++k)
                groups[idx_at(k)] = g;
            ++c;
        }
    }

    if (!want_stats)
        return;
    if (t == 0) {
        failed = num_groups > 0 && !engine->stats.reserve(sizeof(vk_group_stats) * static_cast<size_t>(num_groups));
    }
    bar.wait();
    if (failed || num_groups == 0)
        return;
    vk_group_stats *rec = reinterpret_cast<vk_group_stats *>(engine->stats.base);
    {
        size_t G = static_cast<size_t>(num_groups);
        size_t b = chunk_begin(G, t, T), e = chunk_begin(G, t + 1, T);
        for (size_t g = b; g < e; ++g)
            stats_init(rec[g]);
    }
    bar.wait();
    /* Each thread owns a range of group numbers and reads every cell. */
    u32 g_lo = static_cast<u32>(chunk_begin(static_cast<size_t>(num_groups), t, T)) + 1;
    u32 g_hi = static_cast<u32>(chunk_begin(static_cast<size_t>(num_groups), t + 1, T)) + 1;
    write_stats(0, C, g_lo, g_hi);
}

/*
 * Raster path for eps 2: one bit per pixel of the bounding box (rows padded
 * to whole words), a second image for pixels hit twice, and the run starts.
 */
struct raster_job {
    layout L;
    bool transposed; /* rows run along y */
    u64 width, height, row_words;
    u64 *bits, *twice, *starts;
    u32 *rank;       /* run starts before each word */
    u32 *parent;     /* run forest */
    int32_t *label;  /* on roots: -1 alone, 0 a group not yet numbered, > 0 its number */
    u32 *prev_runs, *cur_runs; /* pairs of first and last column of the runs of two rows */
    u64 num_runs;

    u64 pixel_of(const xy_pt &p) const
    {
        u64 X = static_cast<u64>(p.x - L.x_min), Y = static_cast<u64>(p.y - L.y_min);
        return transposed ? X * row_words * 64 + Y : Y * row_words * 64 + X;
    }
    size_t image_bytes() const
    {
        carver cv;
        size_t words = static_cast<size_t>(height * row_words);
        cv.take<u64>(words);
        cv.take<u64>(words);
        cv.take<u64>(words);
        cv.take<u32>(words + 1);
        cv.take<u32>(2 * (width + 2));
        cv.take<u32>(2 * (width + 2));
        return cv.used;
    }
    void place(unsigned char *base)
    {
        carver cv;
        size_t words = static_cast<size_t>(height * row_words);
        bits = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        twice = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        starts = reinterpret_cast<u64 *>(base + cv.take<u64>(words));
        rank = reinterpret_cast<u32 *>(base + cv.take<u32>(words + 1));
        prev_runs = reinterpret_cast<u32 *>(base + cv.take<u32>(2 * (width + 2)));
        cur_runs = reinterpret_cast<u32 *>(base + cv.take<u32>(2 * (width + 2)));
    }
    void paint()
    {
        size_t words = static_cast<size_t>(height * row_words);
        std::memset(bits, 0, sizeof(u64) * words);
        std::memset(twice, 0, sizeof(u64) * words);
        for (int32_t i = 0; i < L.n; ++i) {
            u64 pos = pixel_of(L.pts[i]);
            u64 bit = u64{1} << (pos % 64);
            u64 &w = bits[pos / 64];
            if (w & bit)
                twice[pos / 64] |= bit;
            w |= bit;
        }
    }
    /* Run starts and their ranks. @return the number of runs. */
    u64 find_starts()
    {
        u32 total = 0;
        for (u64 y = 0; y < height; ++y) {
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
        }
        rank[height * row_words] = total;
        return total;
    }
    /* The runs of row y as first and last column. @return their number. */
    u32 row_runs(u64 y, u32 *out) const
    {
        const u64 *row = bits + y * row_words;
        u32 ns = 0, ne = 0;
        for (u64 w = 0; w < row_words; ++w) {
            u64 v = row[w];
            if (v == 0)
                continue;
            u64 next = w + 1 < row_words ? row[w + 1] : 0;
            u64 s = starts[y * row_words + w];
            u64 e = v & ~((v >> 1) | (next << 63));
            u32 base = static_cast<u32>(w * 64);
            while (s) {
                out[2 * ns++] = base + static_cast<u32>(std::countr_zero(s));
                s &= s - 1;
            }
            while (e) {
                out[2 * ne++ + 1] = base + static_cast<u32>(std::countr_zero(e));
                e &= e - 1;
            }
        }
        assert(ns == ne);
        return ns;
    }
    void label_runs()
    {
        u32 np = 0, prev_first = 0;
        for (u64 y = 0; y < height; ++y) {
            u32 first = rank[y * row_words];
            u32 nc = row_runs(y, cur_runs);
            for (u32 r = 0; r < nc; ++r) {
                parent[first + r] = first + r;
                label[first + r] = cur_runs[2 * r + 1] > cur_runs[2 * r] ? 0 : -1;
            }
            /* 8-connected: [a, b] below meets [c, d] when c <= b + 1 and a <= d + 1. */
            u32 i = 0, j = 0;
            while (i < np && j < nc) {
                u32 pa = prev_runs[2 * i], pb = prev_runs[2 * i + 1];
                u32 ca = cur_runs[2 * j], cb = cur_runs[2 * j + 1];
                if (pb + 1 < ca) {
                    ++i;
                    continue;
                }
                if (cb + 1 < pa) {
                    ++j;
                    continue;
                }
                u32 ra = find_root(parent, prev_first + i), rb = find_root(parent, first + j);
                if (ra != rb) {
                    u32 lo = std::min(ra, rb), hi = std::max(ra, rb);
                    parent[hi] = lo;
                    label[lo] = 0;
                }
                if (pb < cb)
                    ++i;
                else
                    ++j;
            }
            std::swap(prev_runs, cur_runs);
            np = nc;
            prev_first = first;
        }
        for (u64 r = 0; r < num_runs; ++r)
            parent[r] = parent[parent[r]];
    }
    int32_t read_back(vk_group_stats *rec, bool stats_wanted, vk_engine *engine, bool &failed)
    {
        int32_t G = 0;
        int32_t *groups = L.groups;
        for (int32_t i = 0; i < L.n; ++i) {
            u64 pos = pixel_of(L.pts[i]);
            u64 w = pos / 64, b = pos % 64;
            u32 run = rank[w] + static_cast<u32>(std::popcount(starts[w] & ((u64{2} << b) - 1))) - 1;
            u32 root = parent[run];
            int32_t g = label[root];
            if (g <= 0) {
                if (g == 0 || ((twice[w] >> b) & 1))
                    g = label[root] = ++G;
                else
                    g = 0;
            }
            groups[i] = g;
        }
        if (!stats_wanted || G == 0)
            return G;
        if (!engine->stats.reserve(sizeof(vk_group_stats) * static_cast<size_t>(G))) {
            failed = true;
            return G;
        }
        rec = reinterpret_cast<vk_group_stats *>(engine->stats.base);
        for (int32_t g = 0; g < G; ++g)
            stats_init(rec[g]);
        for (int32_t i = 0; i < L.n; ++i) {
            int32_t g = groups[i];
            if (g == 0)
                continue;
            vk_group_stats &s = rec[g - 1];
            const xy_pt &p = L.pts[i];
            if (s.count++ == 0)
                s.first = i;
            s.x_min = std::min(s.x_min, p.x);
            s.y_min = std::min(s.y_min, p.y);
            s.x_max = std::max(s.x_max, p.x);
            s.y_max = std::max(s.y_max, p.y);
            s.sum_x += p.x;
            s.sum_y += p.y;
        }
        return G;
    }
};

/* The raster is worth it when the padded image has at most this many pixels per point. */
constexpr u64 raster_pixels_per_point = 16;

int32_t group_all(vk_engine *engine, const layout &L, int threads, bool want_stats)
{
    const size_t n = static_cast<size_t>(L.n);
    int32_t *groups = L.groups;

    /* One cell holds every point: one group. */
    if (L.span_x < static_cast<u64>(L.eps) && L.span_y < static_cast<u64>(L.eps)) {
        for (size_t i = 0; i < n; ++i)
            groups[i] = 1;
        if (want_stats) {
            if (!engine->stats.reserve(sizeof(vk_group_stats)))
                return VK_ENOMEM;
            stats_piece piece;
            piece.first = 0;
            for (size_t i = 0; i < n; ++i)
                piece.add(L.pts[i].x, L.pts[i].y);
            vk_group_stats *rec = reinterpret_cast<vk_group_stats *>(engine->stats.base);
            stats_init(rec[0]);
            piece.into(rec[0]);
            engine->stats_num = 1;
        }
        return 1;
    }

    if (L.eps == 2) {
        raster_job R;
        R.L = L;
        u64 w_rows = (L.span_x + 64) / 64 * (L.span_y + 1); /* words with rows along x */
        u64 w_cols = (L.span_y + 64) / 64 * (L.span_x + 1);
        R.transposed = w_cols < w_rows;
        R.width = R.transposed ? L.span_y + 1 : L.span_x + 1;
        R.height = R.transposed ? L.span_x + 1 : L.span_y + 1;
        R.row_words = (R.width + 63) / 64;
        u64 words = std::min(w_rows, w_cols);
        if (words * 64 <= raster_pixels_per_point * n && R.width < (u64{1} << 31)) {
            if (!engine->work.reserve(R.image_bytes()))
                return VK_ENOMEM;
            R.place(engine->work.base);
            R.paint();
            R.num_runs = R.find_starts();
            size_t run_bytes = sizeof(u32) * R.num_runs * 2 + 64;
            if (!engine->aux.reserve(run_bytes))
                return VK_ENOMEM;
            R.parent = reinterpret_cast<u32 *>(engine->aux.base);
            R.label = reinterpret_cast<int32_t *>(R.parent + R.num_runs);
            R.label_runs();
            bool failed = false;
            int32_t G = R.read_back(nullptr, want_stats, engine, failed);
            if (failed)
                return VK_ENOMEM;
            if (want_stats)
                engine->stats_num = G;
            return G;
        }
    }

    sort_job J;
    J.L = L;
    J.want_stats = want_stats;
    J.engine = engine;
    J.failed = false;
    J.num_groups = 0;
    J.plan();
    if (!engine->work.reserve(J.bytes_needed()))
        return VK_ENOMEM;
    J.place(engine->work.base);
    int want = threads;
    /* A thread is worth its start-up only with enough points. */
    const size_t per_thread_min = 4096;
    if (static_cast<size_t>(want) > n / per_thread_min)
        want = static_cast<int>(std::max<size_t>(1, n / per_thread_min));
    run_team(want, engine->bar, [&](int t, int T) { J.run(t, T, engine->bar); });
    if (J.failed)
        return VK_ENOMEM;
    if (want_stats)
        engine->stats_num = J.num_groups;
    return J.num_groups;
}

} // namespace

int vk_engine_create(vk_engine **engine)
{
    if (engine == nullptr)
        return VK_EARG;
    *engine = nullptr;
    if (varkel_alloc_fails_now())
        return VK_ENOMEM;
    *engine = new (std::nothrow) vk_engine;
    return *engine == nullptr ? VK_ENOMEM : 0;
}

void vk_engine_destroy(vk_engine *engine)
{
    if (engine == nullptr)
        return;
    engine->work.release();
    engine->aux.release();
    engine->stats.release();
    delete engine;
}

int32_t vk_group(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps,
                 const vk_options *options, int32_t *groups)
{
    const bool has_groups = groups != nullptr && n > 0;
    if (engine == nullptr || n < 0 || eps < 1 || (n > 0 && (points == nullptr || groups == nullptr)) ||
        (options != nullptr && options->threads < 0)) {
        if (has_groups)
            std::memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
        return VK_EARG;
    }
    engine->stats_num = 0;
    if (n == 0)
        return 0;
    if (n == 1) {
        groups[0] = 0;
        return 0;
    }
    int threads = 1;
    bool want_stats = false;
    if (options != nullptr) {
        threads = options->threads;
        want_stats = options->stats != 0;
        if (threads == 0)
            threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        threads = std::min(threads, max_threads);
    }

    layout L;
    L.pts = points;
    L.n = n;
    L.eps = eps;
    L.groups = groups;
    i64 x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (int32_t i = 1; i < n; ++i) {
        i64 x = points[i].x, y = points[i].y;
        x0 = x < x0 ? x : x0;
        x1 = x > x1 ? x : x1;
        y0 = y < y0 ? y : y0;
        y1 = y > y1 ? y : y1;
    }
    L.x_min = x0;
    L.x_max = x1;
    L.y_min = y0;
    L.y_max = y1;
    L.span_x = static_cast<u64>(x1 - x0);
    L.span_y = static_cast<u64>(y1 - y0);

    int32_t g;
    try {
        g = group_all(engine, L, threads, want_stats);
    } catch (...) {
        g = VK_ENOMEM;
    }
    if (g < 0) {
        engine->stats_num = 0;
        std::memset(groups, 0, sizeof(int32_t) * static_cast<size_t>(n));
    }
    return g;
}

const vk_group_stats *vk_stats(const vk_engine *engine)
{
    return engine != nullptr && engine->stats_num > 0 ? reinterpret_cast<const vk_group_stats *>(engine->stats.base)
                                                      : nullptr;
}

int64_t vk_engine_bytes(const vk_engine *engine)
{
    if (engine == nullptr)
        return 0;
    return static_cast<int64_t>(sizeof(vk_engine) + engine->work.bytes + engine->aux.bytes + engine->stats.bytes);
}
