/*
 * Labelled images: the set pixels of a mask (rows of bytes, nonzero set)
 * labelled 1..N in raster order of each object's first pixel, without a list
 * of points in between for eps 1 and 2.
 *
 *   Front:   each row's bytes become bits, 64 at a time through byte compares
 *            and movemasks (AVX2 or SSE2) or a multiply; the row's runs and set
 *            pixels are counted. A prefix over the rows places each row's runs.
 *   Runs:    eps 2: the runs of set bits of each row, each united with the
 *            8-connected runs of the row above. Links always go to the lower
 *            run, so a set's root is its first run in raster order:
 *
 *                  a0 ...... a1         [a0, a1] above meets [c0, c1] when
 *                c0 .......... c1       a0 <= c1 + 1 and c0 <= a1 + 1
 *
 *   Numbers: roots numbered in run order, which is the order of each object's
 *            first pixel; each run painted with its root's number, zeros
 *            between.
 *
 * eps 1 numbers every set pixel in raster order. eps > 2 hands the set
 * pixels, as points in raster order, to vk_group's path inside this call's
 * claim; the groups are numbered by first pixel as they come, a lone pixel
 * taking the next number where it stands.
 *
 * Threads own bands of rows: each converts and counts its rows, then finds
 * and unites the runs of its band; the rows where two bands meet are united
 * after, and the roots of each band numbered from a prefix over the bands.
 * A run whose root lies in a lower band keeps its link until painting. On
 * one thread the numbering and the painting are one pass, row by row.
 *
 * Memory: the bit image (one bit a pixel, rows padded to whole words) and a
 * u32 a row in the work block; for eps 2, three u32 a run (first and last
 * column, parent) in the aux block; for eps > 2, a point, a group and half a
 * number a set pixel in the stats block, which vk_group's path leaves alone
 * when it runs without statistics. The statistics records (one an object,
 * summed from the runs, or the points, after the labels) have a block of
 * their own, so that they outlive any other call.
 */
#include "engine/claim.h"
#include "engine/internal.h"
#include "engine/row_runs.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "engine/union_find.h"
#include "varkel_testing.h"

#include <algorithm>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define VK_MASK_X86 1
#else
#define VK_MASK_X86 0
#endif

namespace vk {
namespace {

/* Bit k set when byte k of the eight at p is nonzero. */
VK_INLINE u64 pack8(const uint8_t *p)
{
    if constexpr (std::endian::native != std::endian::little) {
        u64 bits = 0;
        for (int k = 0; k < 8; ++k)
            bits |= u64{p[k] != 0} << k;
        return bits;
    } else {
        u64 v;
        std::memcpy(&v, p, 8);
        constexpr u64 low7 = 0x7f7f7f7f7f7f7f7fULL;
        const u64 high = (((v & low7) + low7) | v) & ~low7; /* 0x80 in each nonzero byte */
        /* Byte k's bit lands on bit 56 + k; no two products share a bit, so nothing carries. */
        return ((high >> 7) * 0x0102040810204080ULL) >> 56;
    }
}

#if VK_MASK_X86
/* SSE2 is part of every x86-64 processor. */
inline u64 pack64_sse2(const uint8_t *p)
{
    const __m128i zero = _mm_setzero_si128();
    u64 bits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        bits |= u64{static_cast<uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))} << (16 * k);
    }
    return bits;
}

/* Not always_inline: it may be inlined only into callers compiled for AVX2. */
VK_TUNED inline u64 pack64_avx2(const uint8_t *p)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const u64 lo = static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
    const u64 hi = static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
    return lo | hi << 32;
}
#endif

template <bool Avx2> VK_INLINE u64 pack64(const uint8_t *p)
{
#if VK_MASK_X86
    if constexpr (Avx2)
        return pack64_avx2(p);
    else
        return pack64_sse2(p);
#else
    u64 bits = 0;
    for (int k = 0; k < 8; ++k)
        bits |= pack8(p + 8 * k) << (8 * k);
    return bits;
#endif
}

/* Eight copies of v at p, in vector registers where there are some. */
VK_INLINE void store8(int32_t *p, int32_t v)
{
#if VK_MASK_X86
    const __m128i four = _mm_set1_epi32(v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), four);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), four);
#else
    for (int k = 0; k < 8; ++k)
        p[k] = v;
#endif
}

struct mask_job {
    const uint8_t *mask;
    i64 stride;
    u64 height, width, row_words;
    int32_t *labels;
    bool by_runs;   /* eps 2: row_at counts runs; else set pixels */
    u64 *bits;      /* one bit a pixel */
    u32 *row_at;    /* row y's runs (or set pixels) are numbers row_at[y] .. row_at[y + 1] - 1 */
    u32 *first, *last, *parent; /* eps 2: each run's first and last column; the run forest */
    xy_pt *points;  /* eps > 2: the set pixels in raster order */
    cancel_flag cancel;
    u64 band_set[max_threads];
    u32 band_roots[max_threads];

    u64 band_begin(int t, int T) const { return height * static_cast<u64>(t) / static_cast<u64>(T); }

    /* Looks for a cancel at row y when due, then once a stride of words. @return true when cancelled. */
    bool stop_at(u64 y, u64 &look) const
    {
        if (y < look)
            return false;
        look = y + std::max<u64>(1, cancel_stride / row_words);
        return cancel.raised();
    }

    template <bool Avx2> VK_INLINE void row_bits(const uint8_t *src, u64 *out) const
    {
        u64 w = 0;
        for (; (w + 1) * 64 <= width; ++w)
            out[w] = pack64<Avx2>(src + 64 * w);
        if (w == row_words)
            return;
        const uint8_t *tail = src + 64 * w;
        const u64 rest = width - 64 * w;
        u64 v = 0, k = 0;
        for (; k + 8 <= rest; k += 8)
            v |= pack8(tail + k) << k;
        for (; k < rest; ++k)
            v |= u64{tail[k] != 0} << k;
        out[w] = v;
    }

    /* My band's bits, each row's count into row_at[y + 1], my band's set pixels. */
    template <bool Avx2> VK_INLINE void front(int t, int T)
    {
        u64 sets = 0, look = 0;
        for (u64 y = band_begin(t, T); y < band_begin(t + 1, T) && !stop_at(y, look); ++y) {
            u64 *row = bits + y * row_words;
            row_bits<Avx2>(mask + static_cast<i64>(y) * stride, row);
            u64 row_sets = 0, row_runs = 0, carry = 0;
            for (u64 w = 0; w < row_words; ++w) {
                const u64 v = row[w];
                row_sets += static_cast<u64>(std::popcount(v));
                row_runs += static_cast<u64>(std::popcount(v & ~((v << 1) | carry)));
                carry = v >> 63;
            }
            sets += row_sets;
            row_at[y + 1] = static_cast<u32>(by_runs ? row_runs : row_sets);
        }
        band_set[t] = sets;
    }

    /* The runs of row y into first, last and parent (each its own root). */
    VK_INLINE void row_runs(u64 y)
    {
        u32 ns = row_at[y], ne = ns;
        each_run(
            bits + y * row_words, row_words,
            [&](u32 x) {
                parent[ns] = ns;
                first[ns++] = x;
            },
            [&](u32 x) { last[ne++] = x; });
    }

    /* Unites the 8-connected runs of rows y - 1 and y. */
    VK_INLINE void join_rows(u64 y)
    {
        meet_runs(first, last, row_at[y - 1], row_at[y], first, last, row_at[y], row_at[y + 1], [&](u32 i, u32 j) {
            const u32 a = find_root(parent, i);
            if (parent[j] == j) /* j's first meeting: a lower root, and nothing links to j yet */
                parent[j] = a;
            else
                unite_lower(parent, a, j);
        });
    }

    /*
     * Writes v over [from, to), eight at a time where the row has room: the
     * last eight may run past to (never past the row), and the next fill,
     * which starts at to, writes over them.
     */
    VK_INLINE void fill(int32_t *out, u32 from, u32 to, int32_t v) const
    {
        const u32 w = static_cast<u32>(width);
        u32 x = from;
        while (x < to) {
            if (x + 8 > w) {
                for (; x < to; ++x)
                    out[x] = v;
                return;
            }
            store8(out + x, v);
            x += 8;
        }
    }

    VK_INLINE void paint_row(u64 y)
    {
        int32_t *out = labels + y * width;
        u32 x = 0;
        for (u32 r = row_at[y]; r < row_at[y + 1]; ++r) {
            fill(out, x, first[r], 0);
            fill(out, first[r], last[r] + 1, static_cast<int32_t>(number_of(parent, r)));
            x = last[r] + 1;
        }
        fill(out, x, static_cast<u32>(width), 0);
    }

    /* eps 1: every set pixel its own object, numbered in raster order. */
    VK_INLINE void paint_pixels(int t, int T)
    {
        u64 look = 0;
        for (u64 y = band_begin(t, T); y < band_begin(t + 1, T) && !stop_at(y, look); ++y) {
            int32_t *out = labels + y * width;
            std::memset(out, 0, sizeof(int32_t) * width);
            int32_t num = static_cast<int32_t>(row_at[y]);
            const u64 *row = bits + y * row_words;
            for (u64 w = 0; w < row_words; ++w)
                for (u64 v = row[w]; v != 0; v &= v - 1)
                    out[w * 64 + static_cast<u64>(std::countr_zero(v))] = ++num;
        }
    }

    /* eps > 2: the set pixels of my band as points (x the column, y the row). */
    VK_INLINE void put_points(int t, int T)
    {
        u64 look = 0;
        for (u64 y = band_begin(t, T); y < band_begin(t + 1, T) && !stop_at(y, look); ++y) {
            xy_pt *out = points + row_at[y];
            const u64 *row = bits + y * row_words;
            for (u64 w = 0; w < row_words; ++w)
                for (u64 v = row[w]; v != 0; v &= v - 1)
                    *out++ = {static_cast<int32_t>(w * 64 + static_cast<u64>(std::countr_zero(v))),
                              static_cast<int32_t>(y)};
        }
    }

    /* eps 2 after the front: runs, seams, roots, numbers and labels. */
    VK_INLINE void back_runs(int t, int T, team_barrier &bar)
    {
        const u64 y0 = band_begin(t, T), y1 = band_begin(t + 1, T);
        u64 look = 0;
        for (u64 y = y0; y < y1 && !stop_at(y, look); ++y) {
            row_runs(y);
            if (y > y0)
                join_rows(y);
        }
        look = 0;
        number_bands(
            parent, row_at, band_roots, cancel, bar, t, T, y0, y1, height,
            [&] {
                for (int b = 1; b < T; ++b)
                    if (const u64 y = band_begin(b, T); y > band_begin(b - 1, T) && y < height)
                        join_rows(y);
            },
            [&](u64 y) { return stop_at(y, look); }, [&](u64 y) { paint_row(y); });
    }
};

VK_TUNED void front_tuned(mask_job &J, int t, int T) { J.front<true>(t, T); }
void front_plain(mask_job &J, int t, int T) { J.front<false>(t, T); }
VK_TUNED void runs_tuned(mask_job &J, int t, int T, team_barrier &bar) { J.back_runs(t, T, bar); }
void runs_plain(mask_job &J, int t, int T, team_barrier &bar) { J.back_runs(t, T, bar); }

/*
 * The records of the N objects, in the engine's own block: each starts
 * empty, and add(acc) adds every object's pixels to acc.
 * @return false without memory.
 */
template <typename Add> bool object_stats(vk_engine *engine, int32_t N, Add &&add)
{
    if (N == 0)
        return true;
    if (!engine->objects.reserve(sizeof(vk_object_stats) * static_cast<size_t>(N)))
        return false;
    stats_op<vk_object_stats> acc(reinterpret_cast<vk_object_stats *>(engine->objects.base));
    for (int32_t g = 1; g <= N; ++g)
        acc.init(g);
    add(acc);
    acc.finish();
    engine->objects_num = N;
    return true;
}

/* eps > 2 once the points are out: vk_group's path, then numbers by first pixel and the labels. */
int32_t label_points(vk_engine *engine, const mask_job &J, int32_t n, int32_t eps, int threads, bool want_stats,
                     int32_t *groups, int32_t *number)
{
    const vk_options grouping{threads, 0};
    const int32_t G = group_claimed(engine, n, J.points, eps, &grouping, groups);
    if (G < 0)
        return G;
    std::memset(number, 0, sizeof(int32_t) * (static_cast<size_t>(G) + 1));
    int32_t objects = 0;
    const size_t count = static_cast<size_t>(n);
    if (!each_index(J.cancel, 0, count, [&](size_t i) {
            const int32_t g = groups[i];
            groups[i] = g == 0 ? ++objects : number[g] != 0 ? number[g] : (number[g] = ++objects);
        }))
        return VK_ECANCELED;
    std::memset(J.labels, 0, sizeof(int32_t) * static_cast<size_t>(J.height * J.width));
    if (!each_index(J.cancel, 0, count, [&](size_t i) {
            J.labels[static_cast<u64>(J.points[i].y) * J.width + static_cast<u64>(J.points[i].x)] = groups[i];
        }))
        return VK_ECANCELED;
    if (want_stats && !object_stats(engine, objects, [&](stats_op<vk_object_stats> &acc) {
            each_index(J.cancel, 0, count, [&](size_t i) {
                const u64 x = static_cast<u64>(J.points[i].x), y = static_cast<u64>(J.points[i].y);
                acc(groups[i], y, x, x, J.width);
            });
        }))
        return VK_ENOMEM;
    return objects;
}

int32_t label_claimed(vk_engine *engine, int32_t height, int32_t width, const uint8_t *mask, int64_t row_stride,
                      int32_t eps, const vk_options *options, int32_t *labels)
{
    engine->stats_num = 0;
    engine->objects_num = 0;
    if (height == 0 || width == 0)
        return 0;
    const auto [threads, want_stats] = options_of(options);
    mask_job J;
    J.mask = mask;
    J.stride = row_stride;
    J.height = static_cast<u64>(height);
    J.width = static_cast<u64>(width);
    J.row_words = (J.width + 63) / 64;
    J.labels = labels;
    J.by_runs = eps == 2;
    J.cancel = engine->cancel();

    const int want = static_cast<int>(std::min<u64>(team_for(path_id::mask, J.height * J.width, threads), J.height));

    carver cv;
    const size_t bits_at = cv.take<u64>(static_cast<size_t>(J.height * J.row_words));
    const size_t rows_at = cv.take<u32>(static_cast<size_t>(J.height) + 1);
    if (!engine->work.reserve(cv.used))
        return VK_ENOMEM;
    J.bits = reinterpret_cast<u64 *>(engine->work.base + bits_at);
    J.row_at = reinterpret_cast<u32 *>(engine->work.base + rows_at);

    const bool tuned = cpu_tuned();
    int T = run_team(want, engine->bar, [&](int t, int T) {
        if (tuned)
            front_tuned(J, t, T);
        else
            front_plain(J, t, T);
    });
    if (engine->cancelled()) /* the counts may be half made */
        return VK_ECANCELED;
    u64 sets = 0;
    for (int t = 0; t < T; ++t)
        sets += J.band_set[t];
    /* Runs and objects are at most the set pixels: with these, all below 2^31. */
    if (sets > static_cast<u64>(INT32_MAX))
        return VK_EARG;
    J.row_at[0] = 0;
    for (u64 y = 0; y < J.height; ++y)
        J.row_at[y + 1] += J.row_at[y];
    const int32_t n = static_cast<int32_t>(sets);

    if (eps == 1) {
        run_team(want, engine->bar, [&](int t, int T) { J.paint_pixels(t, T); });
        if (engine->cancelled())
            return VK_ECANCELED;
        if (want_stats && !object_stats(engine, n, [&](stats_op<vk_object_stats> &acc) {
                u64 look = 0;
                for (u64 y = 0; y < J.height && !J.stop_at(y, look); ++y) {
                    int32_t g = static_cast<int32_t>(J.row_at[y]);
                    const u64 *row = J.bits + y * J.row_words;
                    for (u64 w = 0; w < J.row_words; ++w)
                        for (u64 v = row[w]; v != 0; v &= v - 1) {
                            const u64 x = w * 64 + static_cast<u64>(std::countr_zero(v));
                            acc(++g, y, x, x, J.width);
                        }
                }
            }))
            return VK_ENOMEM;
        return n;
    }
    if (eps == 2) {
        const size_t runs = J.row_at[J.height];
        if (!engine->aux.reserve(3 * sizeof(u32) * std::max<size_t>(runs, 1)))
            return VK_ENOMEM;
        J.first = reinterpret_cast<u32 *>(engine->aux.base);
        J.last = J.first + runs;
        J.parent = J.last + runs;
        T = run_team(want, engine->bar, [&](int t, int T) {
            if (tuned)
                runs_tuned(J, t, T, engine->bar);
            else
                runs_plain(J, t, T, engine->bar);
        });
        if (engine->cancelled()) /* the links may be half made */
            return VK_ECANCELED;
        u32 objects = 0;
        for (int t = 0; t < T; ++t)
            objects += J.band_roots[t];
        /* From the runs, in raster order: one record update a run, not a pixel. */
        if (want_stats && !object_stats(engine, static_cast<int32_t>(objects), [&](stats_op<vk_object_stats> &acc) {
                u64 look = 0;
                for (u64 y = 0; y < J.height && !J.stop_at(y, look); ++y)
                    for (u32 r = J.row_at[y]; r < J.row_at[y + 1]; ++r) {
                        acc(static_cast<int32_t>(number_of(J.parent, r)), y, u64{J.first[r]}, u64{J.last[r]}, J.width);
                    }
            }))
            return VK_ENOMEM;
        return static_cast<int32_t>(objects);
    }
    /* A group has two points or more: at most n / 2 of them, and the numbers of 0..G. */
    const size_t count = static_cast<size_t>(n);
    carver pc;
    const size_t points_at = pc.take<xy_pt>(count);
    const size_t groups_at = pc.take<int32_t>(count);
    const size_t number_at = pc.take<int32_t>(count / 2 + 1);
    if (!engine->stats.reserve(pc.used))
        return VK_ENOMEM;
    J.points = reinterpret_cast<xy_pt *>(engine->stats.base + points_at);
    run_team(want, engine->bar, [&](int t, int T) { J.put_points(t, T); });
    if (engine->cancelled())
        return VK_ECANCELED;
    return label_points(engine, J, n, eps, threads, want_stats,
                        reinterpret_cast<int32_t *>(engine->stats.base + groups_at),
                        reinterpret_cast<int32_t *>(engine->stats.base + number_at));
}

} // namespace
} // namespace vk

using namespace vk;

int32_t vk_label_mask(vk_engine *engine, int32_t height, int32_t width, const uint8_t *mask, int64_t row_stride,
                      int32_t eps, const vk_options *options, int32_t *labels)
{
    const bool empty = height == 0 || width == 0;
    const bool args_ok =
        engine != nullptr && height >= 0 && width >= 0 && row_stride >= width && eps >= 1 &&
        (empty || (mask != nullptr && labels != nullptr)) && (options == nullptr || options->threads >= 0) &&
        /* The last row must lie within the address space. */
        !(height > 1 && row_stride > 0 && height - 1 > (INT64_MAX - width) / row_stride);
    const output out{labels, height > 0 && width > 0
                                 ? sizeof(int32_t) * static_cast<size_t>(height) * static_cast<size_t>(width)
                                 : 0};
    return claimed_call(
        engine, args_ok, {out},
        [&] { return label_claimed(engine, height, width, mask, row_stride, eps, options, labels); },
        [&] {
            engine->stats_num = 0;
            engine->objects_num = 0;
        });
}

const vk_object_stats *vk_label_stats(const vk_engine *engine)
{
    return engine != nullptr && engine->objects_num > 0 ? reinterpret_cast<const vk_object_stats *>(engine->objects.base)
                                                        : nullptr;
}
