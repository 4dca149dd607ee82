/*
 * Fast engine: the grouping of group_points without its per-point records.
 *
 * Sort path (any eps). A grid of side eps is laid from the smallest x and y.
 * Every point becomes one 64-bit word: cell column, cell row + 1, then (when
 * they fit) its offsets inside the cell and its input index:
 *
 *     | column | row + 1 | x offset | y offset | input index |    (narrow)
 *     | column | row + 1 | input index |                          (mid: offsets read from the points)
 *     key words | offsets and index words, two arrays              (wide: keys of up to 64 bits;
 *                                                                   offsets only when they fit)
 *
 * An LSD radix sort on the cell bits only (stable, so each cell keeps its
 * points by ascending index) puts the cells in column-major order; wide keys
 * take one pass on their top bits and are then sorted bucket by bucket in
 * cache. A cell holds only neighbours (both offsets < eps), so union-find
 * runs over cells, each named by the position of its first word. Each cell
 * A meets its up neighbour (the next cell, when its key is one more) and its
 * three right neighbours, found by a pointer that walks the next column in
 * step with A:
 *
 *         U D
 *         A R       U: up (same column)   D, R, L: right column, row + 1, row, row - 1
 *         . L
 *
 * Side by side cells meet when the gap between the facing extremes is below
 * eps; diagonal cells when some pair is close in both axes, tested exactly
 * on the points (pairwise, or by a sweep over both cells sorted by x).
 * Roots are linked by lowest input index, and a bitmap over the input holds
 * a bit at the first index of each root with two or more points, kept so at
 * every union: a bit's rank among the set bits is its group's number.
 *
 * Raster path (eps 2, small bounding box): the points set bits of a bit
 * image (a second image marks repeated points); runs of set bits in a row
 * are united with the 8-connected runs of the row below; a point finds its
 * run as the rank of its pixel among the run starts.
 *
 * Threads: the point chunks generate words and histograms, each sorting pass
 * scatters every chunk to its own offsets, and the cells are cut at column
 * borders so that each thread unites only cells of its own range; the seams
 * between ranges are united after, then labels go out in parallel again. The
 * raster path gives each thread a band of rows and joins the bands' seams.
 *
 * Memory: one block sized for the call (two word arrays and a bitmap for the
 * sort path), mapped fresh and populated in one go when it must grow, kept
 * for later calls; the caller's group array serves as scratch until the
 * labels are written. Statistics follow the labels, in input order, in the
 * same block when they fit.
 */
#include "varkel_engine.h"
#include "engine/density.h"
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

int bits_of(u64 v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

/*
 * The hot loops are compiled twice: for the baseline target and, chosen at
 * run time, for processors with popcnt, BMI2 and AVX2 (a rank is one popcnt
 * there, not a library call, and the bounds scan runs in vector registers).
 * VK_INLINE bodies are inlined into both.
 */
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define VK_TUNED __attribute__((target("popcnt,sse4.2,avx2,bmi,bmi2,lzcnt")))
#define VK_INLINE __attribute__((always_inline)) inline
#define VK_LAMBDA_INLINE __attribute__((always_inline))
bool cpu_tuned()
{
    static const bool yes = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx2") &&
                            __builtin_cpu_supports("bmi2");
    return yes;
}
#else
#define VK_TUNED
#define VK_INLINE inline
#define VK_LAMBDA_INLINE
bool cpu_tuned() { return false; }
#endif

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

/*
 * Thread t's share of ranking the set bits of mark: mark_rank[w] = set bits
 * in the words before w. mark_sum holds one partial count per thread.
 * @return the set bits up to the end of t's share: on the last thread, all.
 */
inline u32 rank_marks(const u64 *mark, u32 *mark_rank, u32 *mark_sum, size_t mark_words, int t, int T,
                      team_barrier &bar)
{
    size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
    u32 sum = 0;
    for (size_t w = b; w < e; ++w)
        sum += static_cast<u32>(std::popcount(mark[w]));
    mark_sum[t] = sum;
    bar.wait();
    u32 at = 0;
    for (int s = 0; s < t; ++s)
        at += mark_sum[s];
    for (size_t w = b; w < e; ++w) {
        mark_rank[w] = at;
        at += static_cast<u32>(std::popcount(mark[w]));
    }
    return at;
}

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

/* Statistics of one group, built up from pieces. */
inline void stats_init(vk_group_stats &s)
{
    s = vk_group_stats{0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, 0};
}

} // namespace

struct vk_engine {
    block work;   /* every array of a call */
    block aux;    /* run records of the raster path */
    block stats;  /* the statistics records when the work block cannot hold them */
    const vk_group_stats *stats_rec = nullptr;
    int32_t stats_num = 0;
    team_barrier bar;
    vk_density_state *density = nullptr; /* lib/engine/density.cpp */
};

vk_density_state *&vk_density_slot(vk_engine *engine) { return engine->density; }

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
 * Sort path. A cell is a run of equal keys in the sorted words and is named
 * by the position of its first word; the forest has one node per position.
 */
enum class word_kind { narrow, mid, wide, wide_packed };

/* Wide keys fill a word: the index sits in an array beside them, with the offsets when they fit. */
constexpr bool is_wide(word_kind k) { return k == word_kind::wide || k == word_kind::wide_packed; }
constexpr bool has_offsets(word_kind k) { return k == word_kind::narrow || k == word_kind::wide_packed; }

/* Everything the hot loops read, copied by value so that no store can alias it. */
template <word_kind Kind> struct word_view {
    const u64 *w;    /* words (narrow, mid) or keys (wide) */
    const u32 *ix;   /* wide: indices */
    const xy_pt *pts;
    i64 x_min, y_min;
    u64 eps;
    u64 idx_mask, ox_mask, oy_mask, row_mask, row_bias;
    int key_shift, ox_shift, oy_shift, by;

    u64 key(size_t k) const
    {
        if constexpr (is_wide(Kind))
            return w[k];
        else
            return w[k] >> key_shift;
    }
    u32 idx(size_t k) const
    {
        if constexpr (is_wide(Kind))
            return static_cast<u32>(ix[k] & idx_mask);
        else
            return static_cast<u32>(w[k] & idx_mask);
    }
    /* Offsets inside the cell; mid and wide words read them from the point. */
    u32 ox(size_t k, u64 key) const
    {
        if constexpr (Kind == word_kind::narrow)
            return static_cast<u32>((w[k] >> ox_shift) & ox_mask);
        else if constexpr (Kind == word_kind::wide_packed)
            return static_cast<u32>((ix[k] >> ox_shift) & ox_mask);
        else
            return static_cast<u32>(static_cast<u64>(pts[idx(k)].x - x_min) - (key >> by) * eps);
    }
    u32 oy(size_t k, u64 key) const
    {
        if constexpr (Kind == word_kind::narrow)
            return static_cast<u32>((w[k] >> oy_shift) & oy_mask);
        else if constexpr (Kind == word_kind::wide_packed)
            return static_cast<u32>((ix[k] >> oy_shift) & oy_mask);
        else
            return static_cast<u32>(static_cast<u64>(pts[idx(k)].y - y_min) - ((key & row_mask) - row_bias) * eps);
    }
    i64 x(size_t k, u64 key) const { return x_min + static_cast<i64>((key >> by) * eps + ox(k, key)); }
    i64 y(size_t k, u64 key) const { return y_min + static_cast<i64>(((key & row_mask) - row_bias) * eps + oy(k, key)); }
};

/* One forest node per sorted position; only the first position of a cell is used. */
struct node {
    u32 parent;
    u32 flag; /* on a root: 1 when its set has two or more points; later its group number */
};

/* Union by lowest input index: a root's first index is its set's lowest. */
template <word_kind Kind> inline u32 find_node(node *f, u32 x)
{
    while (f[x].parent != x) {
        f[x].parent = f[f[x].parent].parent;
        x = f[x].parent;
    }
    return x;
}

/*
 * The group bitmap holds a bit at the first index of every root whose set has
 * two or more points; it is kept so at every union, so that it is complete
 * when the walk ends. Shared: other threads set bits in the same words.
 */
template <bool Shared> inline void set_mark(u64 *mark, u32 i)
{
    if constexpr (Shared)
        std::atomic_ref<u64>(mark[i / 64]).fetch_or(u64{1} << (i % 64), std::memory_order_relaxed);
    else
        mark[i / 64] |= u64{1} << (i % 64);
}
template <bool Shared> inline void clear_mark(u64 *mark, u32 i)
{
    if constexpr (Shared)
        std::atomic_ref<u64>(mark[i / 64]).fetch_and(~(u64{1} << (i % 64)), std::memory_order_relaxed);
    else
        mark[i / 64] &= ~(u64{1} << (i % 64));
}

/* Links roots a and b: the one with the higher first index goes under the other. */
template <word_kind Kind, bool Shared>
inline void join_nodes(const word_view<Kind> &v, node *f, u64 *mark, u32 a, u32 b)
{
    u32 ia = v.idx(a), ib = v.idx(b);
    if (ib < ia) {
        std::swap(a, b);
        std::swap(ia, ib);
    }
    f[b].parent = a;
    if (f[b].flag)
        clear_mark<Shared>(mark, ib);
    if (!f[a].flag) {
        f[a].flag = 1;
        set_mark<Shared>(mark, ia);
    }
}

/* Do cells A = [a0, a1) and B = [b0, b1) meet? how: 0 up, 1 right, 2 right-up, 3 right-down. */
template <word_kind Kind>
bool cells_meet(const word_view<Kind> &v, size_t a0, size_t a1, size_t b0, size_t b1, int how, u32 *tmp,
                size_t tmp_cap)
{
    const u64 ka = v.key(a0), kb = v.key(b0);
    if (how == 0) { /* B above: some b lower in its cell than some a in A's */
        u32 top = 0;
        for (size_t k = a0; k < a1; ++k)
            top = std::max(top, v.oy(k, ka));
        for (size_t k = b0; k < b1; ++k)
            if (v.oy(k, kb) < top)
                return true;
        return false;
    }
    if (how == 1) {
        u32 right = 0;
        for (size_t k = a0; k < a1; ++k)
            right = std::max(right, v.ox(k, ka));
        for (size_t k = b0; k < b1; ++k)
            if (v.ox(k, kb) < right)
                return true;
        return false;
    }
    /* Diagonal: a pair with ox(b) < ox(a) and oy(b) < oy(a) (up) or oy(b) > oy(a) (down). */
    const bool up = how == 2;
    const size_t na = a1 - a0, nb = b1 - b0;
    if (na * nb <= 64 || na + nb > tmp_cap) {
        for (size_t k = b0; k < b1; ++k) {
            u32 bx = v.ox(k, kb), byy = v.oy(k, kb);
            for (size_t m = a0; m < a1; ++m)
                if (v.ox(m, ka) > bx && (up ? byy < v.oy(m, ka) : byy > v.oy(m, ka)))
                    return true;
        }
        return false;
    }
    /* Both sorted by x offset, swept from the right: the highest (up) or lowest (down) a so far. */
    u32 *la = tmp, *lb = tmp + na;
    for (size_t k = 0; k < na; ++k)
        la[k] = static_cast<u32>(a0 + k);
    for (size_t k = 0; k < nb; ++k)
        lb[k] = static_cast<u32>(b0 + k);
    std::sort(la, la + na, [&](u32 p, u32 q) { return v.ox(p, ka) > v.ox(q, ka); });
    std::sort(lb, lb + nb, [&](u32 p, u32 q) { return v.ox(p, kb) > v.ox(q, kb); });
    i64 best = up ? -1 : INT64_MAX;
    size_t ia = 0;
    for (size_t ib = 0; ib < nb; ++ib) {
        u32 bx = v.ox(lb[ib], kb);
        i64 byy = v.oy(lb[ib], kb);
        for (; ia < na && v.ox(la[ia], ka) > bx; ++ia) {
            i64 ay = v.oy(la[ia], ka);
            best = up ? std::max(best, ay) : std::min(best, ay);
        }
        if (up ? best > byy : best < byy)
            return true;
    }
    return false;
}

/*
 * Unites the cells that start in [a_begin, a_end) with their up neighbour
 * (when vertical) and with their right neighbours that start before
 * b_limit. a_begin and a_end are column borders.
 */
/* Links cell A = [k, e) with cell B = [b0, b1) when they meet; how as in cells_meet. */
template <word_kind Kind, bool Shared>
inline void try_join(const word_view<Kind> &v, node *f, u64 *mark, size_t k, size_t e, u64 kk, size_t b0, size_t b1,
                     int how, u32 *tmp, size_t tmp_cap)
{
    if (e == k + 1 && b1 == b0 + 1) {
        /* One point each, the common case: two compares, made before any find. */
        const u64 kb = has_offsets(Kind) ? 0 : v.key(b0);
        const u32 ax = v.ox(k, kk), bx = v.ox(b0, kb), ay = v.oy(k, kk), byy = v.oy(b0, kb);
        const bool meet = how == 0   ? byy < ay
                          : how == 1 ? bx < ax
                          : how == 2 ? bx < ax && byy < ay
                                     : bx < ax && byy > ay;
        if (!meet)
            return;
        u32 ra = find_node<Kind>(f, static_cast<u32>(k)), rb = find_node<Kind>(f, static_cast<u32>(b0));
        if (ra != rb)
            join_nodes<Kind, Shared>(v, f, mark, ra, rb);
        return;
    }
    u32 ra = find_node<Kind>(f, static_cast<u32>(k)), rb = find_node<Kind>(f, static_cast<u32>(b0));
    if (ra != rb && cells_meet(v, k, e, b0, b1, how, tmp, tmp_cap))
        join_nodes<Kind, Shared>(v, f, mark, ra, rb);
}

/*
 * The cell at k with a second point, an up neighbour or right neighbours:
 * runs its tests. @return the end of the cell.
 */
template <word_kind Kind, bool Shared>
__attribute__((noinline)) size_t busy_cell(const word_view<Kind> &v, node *f, u64 *mark, size_t k, u64 kk, size_t j,
                                           u64 kj, u64 lo, u64 key_limit, u64 up_step, u32 *tmp, size_t tmp_cap)
{
    size_t e = k + 1;
    u64 ke = v.key(e);
    if (ke == kk) {
        do
            ke = v.key(++e);
        while (ke == kk);
        u32 r = find_node<Kind>(f, static_cast<u32>(k));
        if (!f[r].flag) {
            f[r].flag = 1;
            set_mark<Shared>(mark, v.idx(r));
        }
    }
    if (ke == kk + up_step) {
        size_t e2 = e + 1;
        while (v.key(e2) == ke)
            ++e2;
        try_join<Kind, Shared>(v, f, mark, k, e, kk, e, e2, 0, tmp, tmp_cap);
    }
    size_t r = j;
    u64 kr = kj;
    while (kr <= lo + 2 && kr < key_limit) {
        size_t re = r + 1;
        u64 kn;
        while ((kn = v.key(re)) == kr)
            ++re;
        try_join<Kind, Shared>(v, f, mark, k, e, kk, r, re, kr == lo ? 3 : (kr == lo + 1 ? 1 : 2), tmp, tmp_cap);
        r = re;
        kr = kn;
    }
    return e;
}

template <word_kind Kind, bool Shared>
void walk_cells(const word_view<Kind> v, node *f, u64 *mark, size_t a_begin, size_t a_end, size_t b_limit,
                bool vertical, u32 *tmp, size_t tmp_cap)
{
    /* The word after the last is a sentinel above every key and every lo below (the
       column field has room for one column more); keys from b_limit on are not this
       walk's (the first key there is a column border). Most cells are alone: the
       loop only moves the right-column pointer and hands the others to busy_cell. */
    const u64 *const w = v.w;
    const int ks = v.key_shift; /* 0 for wide keys */
    auto key = [w, ks](size_t k) -> u64 { return w[k] >> ks; };
    const u64 col_step = u64{1} << v.by;
    const u64 key_limit = key(b_limit);
    const u64 up_step = vertical ? 1 : 0; /* 0 never matches: the next key differs */
    size_t j = a_begin;
    u64 kj = key(j);
    size_t k = a_begin;
    u64 kk = key(k);
    while (k < a_end) {
        const u64 lo = kk + col_step - 1;
        while (kj < lo)
            kj = key(++j);
        const u64 ke = key(k + 1);
        if (ke == kk || ke == kk + up_step || (kj <= lo + 2 && kj < key_limit)) {
            k = busy_cell<Kind, Shared>(v, f, mark, k, kk, j, kj, lo, key_limit, up_step, tmp, tmp_cap);
            kk = key(k);
        } else {
            ++k;
            kk = ke;
        }
    }
}

struct sort_job {
    layout L;
    word_kind kind;
    bool cells_meet_; /* eps >= 2: neighbouring cells can meet */
    int by;           /* bits of the row field */
    int key_bits;
    int key_shift;    /* narrow, mid: bit of the key's lowest bit */
    int ox_shift = 0, oy_shift = 0;
    u64 ox_mask = 0, oy_mask = 0, idx_mask = 0;
    int passes;
    int digit_bits;
    int threads = 1; /* the most threads the arrays are sized for */
    bool msd = false; /* wide keys: one pass on the top bits, then each bucket in cache */
    int msd_shift = 0;

    u64 *w0, *w1;   /* words (narrow, mid) or keys (wide); w1 later holds the forest */
    u32 *i0;        /* wide: indices beside the keys */
    u32 *hist;      /* [thread][pass][digit] */
    u64 *mark;      /* one bit per input index */
    u32 *mark_rank; /* set bits before each mark word */
    u32 *scratch;   /* the caller's group array while it is free */

    /* Shared between the threads of one call; each written by one thread between barriers. */
    bool run_pass[8];
    u64 *sorted;
    size_t cut[max_threads + 1]; /* first position of each thread's range, at column borders */
    u32 mark_sum[max_threads];
    int32_t num_groups = 0;

    void plan();
    void plan_msd();
    size_t bytes_needed() const;
    void place(unsigned char *base);
    template <word_kind Kind> word_view<Kind> view() const;
    VK_INLINE void run(int t, int T, team_barrier &bar);

private:
    template <word_kind Kind, int DivKind> VK_INLINE void make_words(size_t b, size_t e, u32 *h);
    template <word_kind Kind>
    VK_INLINE void sort_pass(int p, int t, int T, const u64 *src, u64 *dst, const u32 *isrc, u32 *idst);
    template <word_kind Kind> VK_INLINE void run_cells(int t, int T, team_barrier &bar);
    template <word_kind Kind> VK_INLINE void msd_sort(int t, int T, team_barrier &bar);
    VK_INLINE void sort_bucket(size_t b, size_t e);
};

void sort_job::plan()
{
    u32 eps = static_cast<u32>(L.eps);
    u64 cx_max = L.span_x / eps, cy_max = L.span_y / eps;
    cells_meet_ = eps >= 2;
    /* Rows are stored + 1, and 2 more fit, so row - 1 and row + 1 never carry into the column. */
    by = cells_meet_ ? bits_of(cy_max + 2) : bits_of(cy_max);
    /* One column more than used, so that the right neighbours of the last column lie below the sentinel. */
    int bx = cells_meet_ ? bits_of(cx_max + 1) : bits_of(cx_max);
    key_bits = bx + by; /* at most 32 + 32 for eps >= 2 (columns up to 2^31), 32 + 32 for eps 1 */
    int obx = cells_meet_ ? bits_of(std::min<u64>(eps - 1, L.span_x)) : 0;
    int oby = cells_meet_ ? bits_of(std::min<u64>(eps - 1, L.span_y)) : 0;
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
    } else if (ib + obx + oby <= 32) {
        kind = word_kind::wide_packed;
        key_shift = 0;
        oy_shift = ib;
        ox_shift = ib + oby;
        ox_mask = (u64{1} << obx) - 1;
        oy_mask = (u64{1} << oby) - 1;
    } else {
        kind = word_kind::wide;
        key_shift = 0;
    }
    passes = (key_bits + digit_bits_max - 1) / digit_bits_max;
    digit_bits = passes > 0 ? (key_bits + passes - 1) / passes : 0;
}

/* Wide keys: buckets by the top bits, a few points each on spread input; the histograms stay small. */
void sort_job::plan_msd()
{
    if (!is_wide(kind))
        return;
    int top = bits_of(static_cast<u64>(L.n) / (4 * static_cast<u64>(threads)));
    top = std::clamp(top, 8, 17);
    top = std::min(top, key_bits);
    msd = true;
    passes = 1;
    digit_bits = top;
    msd_shift = key_bits - top;
}

size_t sort_job::bytes_needed() const
{
    carver cv;
    size_t n = static_cast<size_t>(L.n);
    size_t mark_words = (n + 63) / 64;
    cv.take<u64>(n + 1);
    cv.take<u64>(n + 1);
    if (is_wide(kind))
        cv.take<u32>(n);
    cv.take<u32>(static_cast<size_t>(threads + 1) * static_cast<size_t>(passes) << digit_bits);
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
    i0 = is_wide(kind) ? reinterpret_cast<u32 *>(base + cv.take<u32>(n)) : nullptr;
    hist = reinterpret_cast<u32 *>(
        base + cv.take<u32>(static_cast<size_t>(threads + 1) * static_cast<size_t>(passes) << digit_bits));
    mark = reinterpret_cast<u64 *>(base + cv.take<u64>(mark_words));
    mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>(mark_words + 1));
    scratch = reinterpret_cast<u32 *>(L.groups);
    /* Above every key: ends the scans of the cell walk. */
    w0[n] = ~u64{0};
    w1[n] = ~u64{0};
}

template <word_kind Kind> word_view<Kind> sort_job::view() const
{
    word_view<Kind> v;
    v.w = sorted;
    v.ix = i0;
    v.pts = L.pts;
    v.x_min = L.x_min;
    v.y_min = L.y_min;
    v.eps = static_cast<u64>(L.eps);
    v.idx_mask = idx_mask;
    v.ox_mask = ox_mask;
    v.oy_mask = oy_mask;
    v.row_mask = (u64{1} << by) - 1;
    v.row_bias = cells_meet_ ? 1 : 0;
    v.key_shift = key_shift;
    v.ox_shift = ox_shift;
    v.oy_shift = oy_shift;
    v.by = by;
    return v;
}

/* DivKind 0: eps 1; 1: eps a power of two; 2: any other eps. */
template <word_kind Kind, int DivKind> VK_INLINE void sort_job::make_words(size_t b, size_t e, u32 *h)
{
    const u32 eps = static_cast<u32>(L.eps);
    const int log_eps = std::countr_zero(eps);
    const divider div(eps);
    const u64 row_bias = cells_meet_ ? 1 : 0;
    const int P = passes, D = digit_bits, row_bits = by, ks = key_shift, oxs = ox_shift, oys = oy_shift;
    const bool msd = this->msd;
    const int msd_shift = this->msd_shift;
    const u64 dmask = (u64{1} << D) - 1;
    const size_t dsize = size_t{1} << D;
    const i64 xm = L.x_min, ym = L.y_min;
    const xy_pt *pts = L.pts;
    u64 *out = w0;
    u32 *iout = i0;
    for (size_t i = b; i < e; ++i) {
        u32 X = static_cast<u32>(pts[i].x - xm);
        u32 Y = static_cast<u32>(pts[i].y - ym);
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
        u64 key = (u64{cx} << row_bits) | (cy + row_bias);
        if constexpr (Kind == word_kind::narrow)
            out[i] = (key << ks) | (u64{X - cx * eps} << oxs) | (u64{Y - cy * eps} << oys) | i;
        else if constexpr (Kind == word_kind::mid)
            out[i] = (key << ks) | i;
        else if constexpr (Kind == word_kind::wide_packed) {
            out[i] = key;
            iout[i] = static_cast<u32>((u64{X - cx * eps} << oxs) | (u64{Y - cy * eps} << oys) | i);
        } else {
            out[i] = key;
            iout[i] = static_cast<u32>(i);
        }
        if (msd) {
            ++h[key >> msd_shift];
            continue;
        }
        /* At most 6 digits (64 key bits, 11 a digit); the branches go the same way every time. */
        ++h[key & dmask];
        if (P > 1)
            ++h[dsize + ((key >> D) & dmask)];
        if (P > 2)
            ++h[2 * dsize + ((key >> 2 * D) & dmask)];
        if (P > 3)
            ++h[3 * dsize + ((key >> 3 * D) & dmask)];
        if (P > 4)
            ++h[4 * dsize + ((key >> 4 * D) & dmask)];
        if (P > 5)
            ++h[5 * dsize + ((key >> 5 * D) & dmask)];
    }
}

template <word_kind Kind>
VK_INLINE void sort_job::sort_pass(int p, int t, int T, const u64 *src, u64 *dst, const u32 *isrc, u32 *idst)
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
            mine += s < t ? c : 0;
            all += c;
        }
        off[v] = run + mine;
        run += all;
    }
    const int shift = key_shift + p * digit_bits;
    const u64 dmask = dsize - 1;
    size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
    for (size_t k = b; k < e; ++k) {
        u64 w = src[k];
        u32 at = off[(w >> shift) & dmask]++;
        dst[at] = w;
        if constexpr (is_wide(Kind))
            idst[at] = isrc[k];
    }
}

/*
 * Sorts the keys and indices of [b, e) of (w1, scratch) by key, stably,
 * leaving the keys in w1 and the indices in i0: insertion when few, else
 * LSD passes over the 8-bit digits whose bits differ in the bucket, with
 * (w0, i0) as the other half.
 */
VK_INLINE void sort_job::sort_bucket(size_t b, size_t e)
{
    const size_t m = e - b;
    if (m <= 40) {
        for (size_t k = b + 1; k < e; ++k) {
            const u64 key = w1[k];
            const u32 ix = scratch[k];
            size_t q = k;
            for (; q > b && w1[q - 1] > key; --q) {
                w1[q] = w1[q - 1];
                scratch[q] = scratch[q - 1];
            }
            w1[q] = key;
            scratch[q] = ix;
        }
        for (size_t k = b; k < e; ++k)
            i0[k] = scratch[k];
        return;
    }
    u64 all_and = ~u64{0}, all_or = 0;
    for (size_t k = b; k < e; ++k) {
        all_and &= w1[k];
        all_or |= w1[k];
    }
    const u64 differ = all_and ^ all_or;
    u64 *src = w1, *dst = w0;
    u32 *isrc = scratch, *idst = i0;
    for (int shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xff) == 0)
            continue;
        u32 count[256] = {};
        for (size_t k = b; k < e; ++k)
            ++count[(src[k] >> shift) & 0xff];
        u32 at = static_cast<u32>(b);
        for (u32 &c : count) {
            u32 here = c;
            c = at;
            at += here;
        }
        for (size_t k = b; k < e; ++k) {
            u32 to = count[(src[k] >> shift) & 0xff]++;
            dst[to] = src[k];
            idst[to] = isrc[k];
        }
        std::swap(src, dst);
        std::swap(isrc, idst);
    }
    if (src != w1)
        std::memcpy(w1 + b, src + b, sizeof(u64) * m);
    if (isrc != i0)
        std::memcpy(i0 + b, isrc + b, sizeof(u32) * m);
}

/* Wide keys: one scatter by the top bits from (w0, i0) to (w1, scratch), then the buckets. */
template <word_kind Kind> VK_INLINE void sort_job::msd_sort(int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    const size_t dsize = size_t{1} << digit_bits;
    u32 *bucket = hist + static_cast<size_t>(T) * dsize; /* first position of each bucket */
    if (t == 0) {
        sorted = w1;
        u32 run = 0;
        for (size_t d = 0; d < dsize; ++d) {
            bucket[d] = run;
            for (int s = 0; s < T; ++s) {
                u32 c = hist[static_cast<size_t>(s) * dsize + d];
                hist[static_cast<size_t>(s) * dsize + d] = run;
                run += c;
            }
        }
        bucket[dsize] = run;
    }
    bar.wait();
    {
        u32 *off = hist + static_cast<size_t>(t) * dsize;
        const int sh = msd_shift;
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        for (size_t k = b; k < e; ++k) {
            const u64 key = w0[k];
            const u32 at = off[key >> sh]++;
            w1[at] = key;
            scratch[at] = i0[k];
        }
    }
    bar.wait();
    /* My buckets: those that begin in my share of the positions. */
    const size_t lo = chunk_begin(n, t, T), hi = chunk_begin(n, t + 1, T);
    size_t d = static_cast<size_t>(std::lower_bound(bucket, bucket + dsize, static_cast<u32>(lo)) - bucket);
    for (; d < dsize && bucket[d] < hi; ++d) {
        const u32 b = bucket[d], e = bucket[d + 1];
        if (e - b == 1)
            i0[b] = scratch[b];
        else if (e > b)
            sort_bucket(b, e);
    }
    bar.wait();
}

template <word_kind Kind> VK_INLINE void sort_job::run_cells(int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    const size_t dsize = size_t{1} << digit_bits;

    /* Words and their digit histograms, by point chunk. */
    {
        u32 *h = hist + static_cast<size_t>(t) * passes * dsize;
        std::memset(h, 0, sizeof(u32) * passes * dsize);
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        if (L.eps == 1)
            make_words<Kind, 0>(b, e, h);
        else if ((L.eps & (L.eps - 1)) == 0)
            make_words<Kind, 1>(b, e, h);
        else
            make_words<Kind, 2>(b, e, h);
    }
    bar.wait();

    u64 *spare;
    if (msd) {
        if constexpr (is_wide(Kind)) {
            msd_sort<Kind>(t, T, bar);
        }
        spare = w0;
    } else {
    /* LSD radix sort on the key digits; a digit that all words share is skipped. */
    if (t == 0) {
        int done = 0;
        for (int p = 0; p < passes; ++p) {
            run_pass[p] = false;
            for (size_t d = 0; d < dsize; ++d) {
                size_t all = 0;
                for (int s = 0; s < T; ++s)
                    all += hist[(static_cast<size_t>(s) * passes + p) * dsize + d];
                if (all != 0) {
                    run_pass[p] = all != n;
                    break;
                }
            }
            done += run_pass[p] ? 1 : 0;
        }
        sorted = done % 2 ? w1 : w0;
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
        sort_pass<Kind>(p, t, T, src, dst, isrc, idst);
        std::swap(src, dst);
        std::swap(isrc, idst);
        bar.wait();
    }
    assert(src == sorted);
    spare = dst;
    if (is_wide(Kind) && isrc != i0) { /* the indices ended in the caller's array: bring them home */
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        std::memcpy(i0 + b, isrc + b, sizeof(u32) * (e - b));
        bar.wait();
    }
    }
    node *f = reinterpret_cast<node *>(spare);
    const word_view<Kind> v = view<Kind>();

    /* Ranges of positions for the threads, cut where a column begins. */
    if (t == 0) {
        cut[0] = 0;
        for (int s = 1; s < T; ++s) {
            size_t c = std::max(chunk_begin(n, s, T), cut[s - 1]);
            while (c > 0 && c < n && (v.key(c) >> by) == (v.key(c - 1) >> by))
                ++c;
            cut[s] = c;
        }
        cut[T] = n;
    }
    bar.wait();
    const size_t p0 = cut[t], p1 = cut[t + 1];
    for (size_t k = p0; k < p1; ++k)
        f[k] = node{static_cast<u32>(k), 0};
    const size_t mark_words = (n + 63) / 64;
    {
        size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
        std::memset(mark + b, 0, sizeof(u64) * (e - b));
    }
    bar.wait();

    /* Cells meet within my range; the first column of the next range is left to the seams. */
    if (cells_meet_) {
        if (T == 1)
            walk_cells<Kind, false>(v, f, mark, p0, p1, p1, true, scratch + p0, p1 - p0);
        else
            walk_cells<Kind, true>(v, f, mark, p0, p1, p1, true, scratch + p0, p1 - p0);
        bar.wait();
        if (t == 0)
            for (int s = 0; s + 1 < T; ++s) {
                size_t e = cut[s + 1];
                if (e == cut[s] || e >= n)
                    continue;
                size_t b = e - 1;
                const u64 col = v.key(b) >> by;
                while (b > cut[s] && (v.key(b - 1) >> by) == col)
                    --b;
                walk_cells<Kind, false>(v, f, mark, b, e, n, false, scratch, n);
            }
    } else {
        /* eps 1: only equal points meet, and they share a cell. */
        for (size_t k = p0; k < p1;) {
            size_t e = k + 1;
            const u64 key = v.key(k);
            while (e < p1 && v.key(e) == key)
                ++e;
            if (e - k >= 2) {
                f[k].flag = 1;
                if (T == 1)
                    set_mark<false>(mark, v.idx(k));
                else
                    set_mark<true>(mark, v.idx(k));
            }
            k = e;
        }
    }
    bar.wait();

    /* The rank of a group's bit among all is its number. */
    {
        u32 at = rank_marks(mark, mark_rank, mark_sum, mark_words, t, T, bar);
        if (t == T - 1) {
            mark_rank[mark_words] = at;
            num_groups = static_cast<int32_t>(at);
        }
        /* The caller's array is free: points alone keep these zeros. */
        size_t gb = chunk_begin(n, t, T), ge = chunk_begin(n, t + 1, T);
        std::memset(L.groups + gb, 0, sizeof(int32_t) * (ge - gb));
    }
    bar.wait();
    const u64 *mk = mark;
    const u32 *mr = mark_rank;
    auto group_of = [&](u32 r) -> int32_t {
        if (!f[r].flag)
            return 0;
        u32 i = v.idx(r);
        return static_cast<int32_t>(mr[i / 64] + static_cast<u32>(std::popcount(mk[i / 64] & ((u64{1} << (i % 64)) - 1))) + 1);
    };
    {
        /* Nothing writes the forest now: with one thread the finds may compress. */
        int32_t *groups = L.groups;
        int32_t g = 0;
        u64 prev = v.key(p0) ^ 1;
        for (size_t k = p0; k < p1; ++k) {
            const u64 key = v.key(k);
            if (key != prev) {
                u32 r = static_cast<u32>(k);
                if (T == 1) {
                    r = find_node<Kind>(f, r);
                } else {
                    while (f[r].parent != r)
                        r = f[r].parent;
                }
                g = group_of(r);
            }
            prev = key;
            if (g != 0)
                groups[v.idx(k)] = g;
        }
    }
}

void sort_job::run(int t, int T, team_barrier &bar)
{
    switch (kind) {
    case word_kind::narrow: run_cells<word_kind::narrow>(t, T, bar); break;
    case word_kind::mid: run_cells<word_kind::mid>(t, T, bar); break;
    case word_kind::wide: run_cells<word_kind::wide>(t, T, bar); break;
    default: run_cells<word_kind::wide_packed>(t, T, bar); break;
    }
}

/*
 * Raster path for eps 2: one bit per pixel of the bounding box (rows padded
 * to whole words), a second image for pixels hit twice, and the run starts.
 * With threads, each thread owns a band of rows: it paints only the points
 * of its band, finds and unites the runs of its rows, and the rows where two
 * bands meet are united after.
 */
struct raster_job {
    layout L;
    bool transposed; /* rows run along y (a point's x picks its row) */
    u64 width, height, row_words;
    u64 *bits, *twice, *starts;
    u32 *rank;       /* run starts before each word */
    u32 *run_buf;    /* per thread: the runs of two rows, first and last column */
    u64 *mark;       /* threads: a bit at the lowest index of each group */
    u32 *mark_rank;
    u32 *parent;     /* run forest; links go to lower runs */
    int32_t *label;  /* on roots: -1 one pixel, 0 a group not yet numbered, > 0 its number */
    u32 *first;      /* threads: on roots, the lowest index of a point in the set */
    u64 num_runs = 0;
    int threads = 1;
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
        if (threads > 1) {
            mark = reinterpret_cast<u64 *>(base + cv.take<u64>((n + 63) / 64));
            mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>((n + 63) / 64 + 1));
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

    /* Paints the points whose row lies in my band (all of them with one band). */
    VK_INLINE void paint(int t, int T)
    {
        const u64 y0 = band[t], y1 = band[t + 1];
        std::memset(bits + y0 * row_words, 0, sizeof(u64) * (y1 - y0) * row_words);
        std::memset(twice + y0 * row_words, 0, sizeof(u64) * (y1 - y0) * row_words);
        const xy_pt *pts = L.pts;
        for (int32_t i = 0; i < L.n; ++i) {
            if (T > 1) {
                const u64 r = row_of(pts[i]);
                if (r < y0 || r >= y1)
                    continue;
            }
            u64 pos = pixel_of(pts[i]);
            u64 bit = u64{1} << (pos % 64);
            u64 &w = bits[pos / 64];
            if (w & bit)
                twice[pos / 64] |= bit;
            w |= bit;
        }
    }
    /* Run starts of my band and their ranks from the band's first run. @return the band's runs. */
    VK_INLINE u32 find_starts(int t)
    {
        u32 total = 0;
        for (u64 y = band[t]; y < band[t + 1]; ++y) {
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
        return total;
    }
    /* The runs of row y as first and last column. @return their number. */
    VK_INLINE u32 row_runs(u64 y, u32 *out) const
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
    /* 8-connected: [a, b] below meets [c, d] when c <= b + 1 and a <= d + 1. */
    VK_INLINE void join_runs(const u32 *prev, u32 np, u32 prev_first, const u32 *cur, u32 nc, u32 first)
    {
        u32 i = 0, j = 0;
        while (i < np && j < nc) {
            u32 pa = prev[2 * i], pb = prev[2 * i + 1];
            u32 ca = cur[2 * j], cb = cur[2 * j + 1];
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
    }
    VK_INLINE void label_band(int t)
    {
        u32 *prev = run_buf + static_cast<size_t>(t) * buf_words(), *cur = prev + 2 * (width + 2);
        u32 np = 0, prev_first = 0;
        for (u64 y = band[t]; y < band[t + 1]; ++y) {
            u32 first_run = rank[y * row_words];
            u32 nc = row_runs(y, cur);
            for (u32 r = 0; r < nc; ++r) {
                parent[first_run + r] = first_run + r;
                label[first_run + r] = cur[2 * r + 1] > cur[2 * r] ? 0 : -1;
                if (first != nullptr)
                    first[first_run + r] = UINT32_MAX;
            }
            join_runs(prev, np, prev_first, cur, nc, first_run);
            std::swap(prev, cur);
            np = nc;
            prev_first = first_run;
        }
    }
    /* Unites the runs of the last row of band b - 1 with those of the first row of band b. */
    void join_seam(int b)
    {
        u64 y = band[b];
        if (y == 0 || y >= height || band[b - 1] == y)
            return;
        u32 *lower = run_buf, *upper = run_buf + 2 * (width + 2);
        u32 np = row_runs(y - 1, lower), nc = row_runs(y, upper);
        join_runs(lower, np, rank[(y - 1) * row_words], upper, nc, rank[y * row_words]);
    }
    /* Every run of my band points at its root; lower runs of other bands may be moving too. */
    VK_INLINE void flatten(int t, int T)
    {
        const u32 r0 = rank[band[t] * row_words], r1 = rank[band[t + 1] * row_words];
        for (u32 r = r0; r < r1; ++r) {
            u32 p = parent[r];
            if (T == 1) {
                parent[r] = parent[p];
                continue;
            }
            u32 q;
            while ((q = std::atomic_ref<u32>(parent[p]).load(std::memory_order_relaxed)) != p)
                p = q;
            std::atomic_ref<u32>(parent[r]).store(p, std::memory_order_relaxed);
        }
    }
    VK_INLINE u32 run_of(const xy_pt &p) const
    {
        u64 pos = pixel_of(p);
        u64 w = pos / 64, b = pos % 64;
        return rank[w] + static_cast<u32>(std::popcount(starts[w] & ((u64{2} << b) - 1))) - 1;
    }
    /* One thread: groups numbered as the points come. */
    /* One thread: groups numbered as the points come; with Stats, their records built alongside. */
    template <bool Stats> VK_INLINE int32_t read_back()
    {
        int32_t G = 0;
        int32_t *groups = L.groups;
        vk_group_stats acc{};
        int32_t cur = 0;
        for (int32_t i = 0; i < L.n; ++i) {
            const xy_pt p = L.pts[i];
            const u32 root = parent[run_of(p)];
            int32_t g = label[root];
            if (g <= 0) {
                u64 pos = pixel_of(p);
                if (g == 0 || ((twice[pos / 64] >> (pos % 64)) & 1)) {
                    g = label[root] = ++G;
                    if constexpr (Stats)
                        stats_init(rec[g - 1]);
                } else {
                    g = 0;
                }
            }
            groups[i] = g;
            if constexpr (Stats) {
                if (g == 0)
                    continue;
                if (g != cur) {
                    if (cur != 0)
                        rec[cur - 1] = acc;
                    cur = g;
                    acc = rec[g - 1];
                }
                acc.first = acc.count++ == 0 ? i : acc.first;
                acc.x_min = std::min(acc.x_min, p.x);
                acc.y_min = std::min(acc.y_min, p.y);
                acc.x_max = std::max(acc.x_max, p.x);
                acc.y_max = std::max(acc.y_max, p.y);
                acc.sum_x += p.x;
                acc.sum_y += p.y;
            }
        }
        if constexpr (Stats)
            if (cur != 0)
                rec[cur - 1] = acc;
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
        for (size_t i = i0; i < i1; ++i) {
            const u32 root = parent[run_of(L.pts[i])];
            groups[i] = static_cast<int32_t>(root);
            std::atomic_ref<u32> slot(first[root]);
            u32 old = slot.load(std::memory_order_relaxed);
            while (i < old && !slot.compare_exchange_weak(old, static_cast<u32>(i), std::memory_order_relaxed))
                ;
        }
        std::memset(mark + chunk_begin(mark_words, t, T), 0,
                    sizeof(u64) * (chunk_begin(mark_words, t + 1, T) - chunk_begin(mark_words, t, T)));
        bar.wait();
        const u32 r0 = rank[band[t] * row_words], r1 = rank[band[t + 1] * row_words];
        for (u32 r = r0; r < r1; ++r) {
            if (parent[r] != r)
                continue;
            const u32 i = first[r];
            bool group = label[r] == 0;
            if (label[r] < 0) {
                u64 pos = pixel_of(L.pts[i]);
                group = (twice[pos / 64] >> (pos % 64)) & 1;
            }
            if (group)
                std::atomic_ref<u64>(mark[i / 64]).fetch_or(u64{1} << (i % 64), std::memory_order_relaxed);
        }
        bar.wait();
        {
            u32 at = rank_marks(mark, mark_rank, mark_sum, mark_words, t, T, bar);
            if (t == T - 1)
                num_groups = static_cast<int32_t>(at);
        }
        bar.wait();
        for (u32 r = r0; r < r1; ++r) {
            if (parent[r] != r)
                continue;
            const u32 i = first[r];
            const u64 below = mark[i / 64] & ((u64{2} << (i % 64)) - 1);
            label[r] = (mark[i / 64] >> (i % 64)) & 1
                           ? static_cast<int32_t>(mark_rank[i / 64] + static_cast<u32>(std::popcount(below)))
                           : 0;
        }
        bar.wait();
        for (size_t i = i0; i < i1; ++i)
            groups[i] = label[groups[i]];
    }
    /* Image and run starts. */
    VK_INLINE void front(int t, int T, team_barrier &bar)
    {
        paint(t, T);
        band_runs[t] = find_starts(t);
        bar.wait();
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
        bar.wait();
        if (t == 0)
            for (int b = 1; b < T; ++b)
                join_seam(b);
        bar.wait();
        flatten(t, T);
        if (T == 1) {
            if (stats_engine != nullptr) {
                /* Statistics as the labels go out: records for the most groups there can be. */
                size_t most = groups_bound();
                if (most > 0 && !stats_engine->stats.reserve(sizeof(vk_group_stats) * most)) {
                    stats_failed = true;
                    return;
                }
                rec = reinterpret_cast<vk_group_stats *>(stats_engine->stats.base);
                num_groups = read_back<true>();
            } else {
                num_groups = read_back<false>();
            }
            return;
        }
        bar.wait();
        read_back_shared(t, T, bar);
    }
};

VK_TUNED void raster_front_tuned(raster_job &R, int t, int T, team_barrier &bar) { R.front(t, T, bar); }
void raster_front_plain(raster_job &R, int t, int T, team_barrier &bar) { R.front(t, T, bar); }
VK_TUNED void raster_back_tuned(raster_job &R, int t, int T, team_barrier &bar) { R.back(t, T, bar); }
void raster_back_plain(raster_job &R, int t, int T, team_barrier &bar) { R.back(t, T, bar); }
VK_TUNED void sort_run_tuned(sort_job &J, int t, int T, team_barrier &bar) { J.run(t, T, bar); }
void sort_run_plain(sort_job &J, int t, int T, team_barrier &bar) { J.run(t, T, bar); }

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

/* The raster is worth it when the padded image has at most this many pixels per point. */
constexpr u64 raster_pixels_per_point = 16;

/*
 * Statistics from the labels, in input order, so that the first point a
 * group meets is its lowest. The records go where the work arrays were when
 * they fit there (the arrays are dead once the labels are out).
 */
bool fill_stats(vk_engine *engine, const layout &L, int32_t G)
{
    const size_t bytes = sizeof(vk_group_stats) * static_cast<size_t>(G);
    vk_group_stats *rec;
    if (bytes <= engine->work.bytes) {
        rec = reinterpret_cast<vk_group_stats *>(engine->work.base);
    } else {
        if (!engine->stats.reserve(bytes))
            return false;
        rec = reinterpret_cast<vk_group_stats *>(engine->stats.base);
    }
    for (int32_t g = 0; g < G; ++g)
        stats_init(rec[g]);
    const int32_t *groups = L.groups;
    const xy_pt *pts = L.pts;
    /* Runs of points of one group (raster order, sorted input) build up in registers. */
    vk_group_stats acc{};
    int32_t cur = 0;
    for (int32_t i = 0; i < L.n; ++i) {
        const int32_t g = groups[i];
        if (g == 0)
            continue;
        if (g != cur) {
            if (cur != 0)
                rec[cur - 1] = acc;
            cur = g;
            acc = rec[g - 1];
        }
        const xy_pt p = pts[i];
        acc.first = acc.count++ == 0 ? i : acc.first;
        acc.x_min = std::min(acc.x_min, p.x);
        acc.y_min = std::min(acc.y_min, p.y);
        acc.x_max = std::max(acc.x_max, p.x);
        acc.y_max = std::max(acc.y_max, p.y);
        acc.sum_x += p.x;
        acc.sum_y += p.y;
    }
    if (cur != 0)
        rec[cur - 1] = acc;
    engine->stats_rec = rec;
    engine->stats_num = G;
    return true;
}

int32_t group_labels(vk_engine *engine, const layout &L, int threads, bool want_stats, bool &stats_done)
{
    const size_t n = static_cast<size_t>(L.n);
    int32_t *groups = L.groups;

    /* One cell holds every point: one group. */
    if (L.span_x < static_cast<u64>(L.eps) && L.span_y < static_cast<u64>(L.eps)) {
        for (size_t i = 0; i < n; ++i)
            groups[i] = 1;
        return 1;
    }

    /* A thread is worth its start-up only with enough points. */
    const size_t per_thread_min = 4096;
    int want = threads;
    if (static_cast<size_t>(want) > n / per_thread_min)
        want = static_cast<int>(std::max<size_t>(1, n / per_thread_min));
    const bool tuned = cpu_tuned();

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
            /* A band needs rows; a seam costs two rows. */
            R.threads = static_cast<int>(std::min<u64>(static_cast<u64>(want), R.height / 8 + 1));
            if (!engine->work.reserve(R.image_bytes()))
                return VK_ENOMEM;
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
            if (!engine->aux.reserve(R.run_bytes()))
                return VK_ENOMEM;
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
            if (R.stats_failed)
                return VK_ENOMEM;
            if (R.rec != nullptr) {
                engine->stats_rec = R.rec;
                engine->stats_num = R.num_groups;
                stats_done = true;
            }
            return R.num_groups;
        }
    }

    sort_job J;
    J.L = L;
    J.plan();
    J.threads = want;
    J.plan_msd();
    if (!engine->work.reserve(J.bytes_needed()))
        return VK_ENOMEM;
    J.place(engine->work.base);
    run_team(want, engine->bar, [&](int t, int T) {
        if (tuned)
            sort_run_tuned(J, t, T, engine->bar);
        else
            sort_run_plain(J, t, T, engine->bar);
    });
    return J.num_groups;
}

int32_t group_all(vk_engine *engine, const layout &L, int threads, bool want_stats)
{
    bool stats_done = false;
    int32_t G = group_labels(engine, L, threads, want_stats, stats_done);
    if (G > 0 && want_stats && !stats_done && !fill_stats(engine, L, G))
        return VK_ENOMEM;
    return G;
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
    vk_density_free(engine->density);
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
    int32_t b[4];
    if (cpu_tuned())
        bounds_tuned(points, n, b);
    else
        bounds_plain(points, n, b);
    const int32_t x0 = b[0], x1 = b[1], y0 = b[2], y1 = b[3];
    L.x_min = x0;
    L.x_max = x1;
    L.y_min = y0;
    L.y_max = y1;
    L.span_x = static_cast<u64>(i64{x1} - x0);
    L.span_y = static_cast<u64>(i64{y1} - y0);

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
    return engine != nullptr && engine->stats_num > 0 ? engine->stats_rec : nullptr;
}

int64_t vk_engine_bytes(const vk_engine *engine)
{
    if (engine == nullptr)
        return 0;
    return static_cast<int64_t>(sizeof(vk_engine) + engine->work.bytes + engine->aux.bytes + engine->stats.bytes) +
           vk_density_bytes(engine->density);
}
