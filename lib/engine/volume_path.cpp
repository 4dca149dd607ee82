/*
 * Labelled volumes: the set voxels of a volume (planes of rows of bytes,
 * nonzero set) labelled 1..N in raster order of each object's first voxel,
 * from the runs of set voxels along each row.
 *
 *   Count:   each row's runs counted, eight bytes at a time; a prefix over
 *            the rows places each row's runs, numbered from 1 (run 0 is
 *            the background). At eps 2 each row's bitmap is made as well.
 *   Runs:    each row's runs (each its own root) united with the runs of
 *            the earlier rows that can touch them. Row * of plane z looks
 *            back at
 *
 *                      plane z - 1     plane z
 *              y - 1      C B C           A
 *              y          B . B ...       *       (B at y, C at y - 1 and y + 1)
 *
 *            with a column of slack or none: two runs meet when
 *            first <= other's last + slack both ways. With a larger eps the
 *            runs of one row within reach of each other are united first.
 *               6:  A and the middle B, no slack (faces)
 *               18: A and the middle B with one column, C without (edges)
 *               26: A, B and C with one column (corners)
 *            A larger eps (26 only) looks back eps - 1 planes and rows, with
 *            eps - 1 columns of slack: the 2-D gap, one dimension up. Links
 *            always go to the lower run, so a set's root is its first run
 *            in raster order.
 *            At eps 2 the runs are never stored: the labels hold each set
 *            voxel's run number (0 between) until painting, and the pairs
 *            that meet come from the two rows' bitmaps, a word at a time:
 *            the first column of each stretch both rows share, and with a
 *            column of slack the corners where one row's run starts just
 *            after, or ends just before, a run of the other. Random fills
 *            make runs of a voxel or two, which a branch a run would
 *            mispredict. A larger eps stores each run's first and last
 *            column and merges the rows' run lists.
 *   Numbers: roots numbered in run order, which is the order of each
 *            object's first voxel; each run painted with its root's number,
 *            zeros between (at eps 2 each voxel's run number replaced by
 *            its object's: a row of many runs a voxel at a time, without
 *            branches, others a run at a time).
 *
 * Threads own bands of planes: each counts its rows, then finds and unites
 * the runs of its band, looking back only within it; the planes where two
 * bands meet are united after, on one thread, and the roots of each band
 * numbered from a prefix over the bands. A run whose root lies in a lower
 * band keeps its link until painting. On one thread the numbering and the
 * painting are one pass, row by row.
 *
 * Memory: a u32 a row in the work block, and at eps 2 the bitmaps (a bit
 * a voxel, rows padded to whole u64 words) beside it; in the aux block a
 * u32 a run (parent), and at a larger eps two more (first and last
 * column); nothing else a voxel but the labels. The
 * statistics records (one an object, summed from the runs after the labels)
 * live in the objects block, with a negative count so that vk_label_stats
 * never reads them as a mask's.
 */
#include "engine/claim.h"
#include "engine/internal.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "engine/union_find.h"

#include <algorithm>
#include <cstring>

namespace vk {
namespace {

/* 0x80 in byte k of the result when byte k of the eight at p (byte 0 first) is nonzero, else 0. */
VK_INLINE u64 set_bytes(const uint8_t *p)
{
    u64 v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    constexpr u64 low7 = 0x7f7f7f7f7f7f7f7fULL;
    return (((v & low7) + low7) | v) & ~low7;
}

/* The last width % 8 bytes of a row, zeros after: a run there ends at the row's end. */
VK_INLINE u64 set_tail(const uint8_t *p, u64 rest)
{
    uint8_t tail[8] = {};
    std::memcpy(tail, p, rest);
    return set_bytes(tail);
}

/* The runs of set bytes in a row of width bytes: emit(first, last) for each, left to right. */
template <typename Emit> VK_INLINE void each_run(const uint8_t *p, u64 width, Emit &&emit)
{
    u64 x = 0, start = 0, before = 0; /* before: 0x80 at bit 7 when the byte before x is set */
    bool open = false;
    auto step = [&](u64 set) {
        /* A start is a set byte after a clear one, an end a clear byte after a set one: they alternate. */
        for (u64 turns = set ^ ((set << 8) | before); turns != 0; turns &= turns - 1) {
            const u64 at = x + static_cast<u64>(std::countr_zero(turns)) / 8;
            if (open)
                emit(start, at - 1);
            else
                start = at;
            open = !open;
        }
        before = set >> 56;
    };
    for (; x + 8 <= width; x += 8)
        step(set_bytes(p + x));
    if (x < width) {
        step(set_tail(p + x, width - x));
        x = width;
    }
    if (open)
        emit(start, width - 1);
}

/* The set bytes of a set_bytes word: a multiply adds the eight flags into the top byte (no popcount instruction is assumed). */
VK_INLINE u64 flags_in(u64 set) { return ((set >> 7) * 0x0101010101010101ULL) >> 56; }

/* The eight flags of a set_bytes word as eight bits, byte k at bit k. */
VK_INLINE u64 flag_bits(u64 set) { return ((set >> 7) * 0x0102040810204080ULL) >> 56; }

/* The runs of a row of width bytes. */
VK_INLINE u64 count_runs(const uint8_t *p, u64 width)
{
    u64 runs = 0, before = 0, x = 0;
    for (; x + 8 <= width; x += 8) {
        const u64 set = set_bytes(p + x);
        runs += flags_in(set & ~((set << 8) | before));
        before = set >> 56;
    }
    if (x < width) {
        const u64 set = set_tail(p + x, width - x);
        runs += flags_in(set & ~((set << 8) | before));
    }
    return runs;
}

/* Looks for a cancel once some cancel_stride items of work have gone by. */
struct pacer {
    u64 done = 0;
    bool stop(cancel_flag cancel, u64 items)
    {
        done += items;
        if (done < cancel_stride)
            return false;
        done = 0;
        return cancel.raised();
    }
};

struct volume_job {
    const uint8_t *volume;
    i64 plane_stride, row_stride;
    u64 depth, height, width;
    int32_t connectivity;
    u64 reach; /* eps - 1: planes and rows looked back at */
    int32_t *labels;
    u32 *row_at; /* row q = z * height + y holds runs row_at[q] .. row_at[q + 1] - 1, from 1 */
    u32 *first, *last, *parent; /* parent[0]: the background, numbered 0 */
    u64 words;                  /* bitmap words a row */
    u64 *bits;                  /* eps 2: every row's bitmap, bit x % 64 of word x / 64 for voxel x */
    cancel_flag cancel;
    u64 band_runs[max_threads];
    u32 band_roots[max_threads];

    u64 band_begin(int t, int T) const { return depth * static_cast<u64>(t) / static_cast<u64>(T); }
    const uint8_t *row_bytes(u64 z, u64 y) const
    {
        return volume + static_cast<i64>(z) * plane_stride + static_cast<i64>(y) * row_stride;
    }
    /* The rows looked back at, an upper bound: the cost of a row's joins beside its width. */
    u64 window() const { return (reach + 1) * (2 * reach + 1); }

    /* My band's rows: each one's runs into row_at[q + 1]. */
    void count(int t, int T)
    {
        u64 runs = 0;
        pacer pace;
        for (u64 z = band_begin(t, T); z < band_begin(t + 1, T); ++z)
            for (u64 y = 0; y < height; ++y) {
                if (pace.stop(cancel, width)) {
                    band_runs[t] = 0;
                    return;
                }
                const u64 r = bits != nullptr ? bitmap_of(row_bytes(z, y), bitmap(z * height + y))
                                              : count_runs(row_bytes(z, y), width);
                row_at[z * height + y + 1] = static_cast<u32>(r);
                runs += r;
            }
        band_runs[t] = runs;
    }

    /*
     * eps 2: the labels hold each set voxel's run, 0 between, until painting;
     * the joins then find their pairs in row bitmaps, so that no run needs
     * its columns stored and short runs cost no branch each.
     */
    u32 *ids(u64 q) const { return reinterpret_cast<u32 *>(labels) + q * width; }
    u64 *bitmap(u64 q) const { return bits + q * words; }

    /* The bitmap of a row of bytes into bm, zeros after the row. @return the row's runs. */
    u64 bitmap_of(const uint8_t *p, u64 *bm) const
    {
        u64 runs = 0, before = 0, x = 0;
        std::fill(bm, bm + words, 0);
        auto group = [&](u64 set) {
            runs += flags_in(set & ~((set << 8) | before));
            before = set >> 56;
            bm[x / 64] |= flag_bits(set) << (x % 64);
        };
        for (; x + 8 <= width; x += 8)
            group(set_bytes(p + x));
        if (x < width)
            group(set_tail(p + x, width - x));
        return runs;
    }

    /* A row with fewer runs than this in eight columns is written a run at a time, else a voxel at a time without branches. */
    bool few_runs(u64 q) const { return u64{row_at[q + 1] - row_at[q]} * 8 <= width; }

    /* The runs of a row's bitmap, emit(first, last) for each, left to right. */
    template <typename Emit> VK_INLINE void bitmap_runs(const u64 *bm, Emit &&emit) const
    {
        u64 carry = 0, start = 0;
        for (u64 w = 0; w < words; ++w) {
            const u64 v = bm[w];
            if (v == 0 && carry == 0)
                continue;
            /* turns: a start after a clear bit, an end after a set one; they alternate */
            for (u64 turns = v ^ ((v << 1) | carry); turns != 0; turns &= turns - 1) {
                const u64 at = w * 64 + static_cast<u64>(std::countr_zero(turns));
                if (v >> (at % 64) & 1)
                    start = at;
                else
                    emit(start, at - 1);
            }
            carry = v >> 63;
        }
        if (carry != 0)
            emit(start, width - 1);
    }

    /* Row q: its runs' numbers into the labels of its set voxels, 0 elsewhere; each run its own root. */
    VK_INLINE void row_ids(u64 q)
    {
        for (u32 r = row_at[q]; r < row_at[q + 1]; ++r)
            parent[r] = r;
        const u64 *bm = bitmap(q);
        u32 *out = ids(q);
        u32 id = row_at[q] - 1; /* a run's first voxel steps it to the run's number */
        if (few_runs(q)) {
            std::fill(out, out + width, 0);
            bitmap_runs(bm, [&](u64 a, u64 b) { std::fill(out + a, out + b + 1, ++id); });
            return;
        }
        u64 carry = 0;
        auto word = [&](u64 w, u64 n) {
            const u64 v = bm[w], starts = v & ~((v << 1) | carry);
            u32 *o = out + w * 64;
            carry = v >> 63;
            for (u64 k = 0; k < n; ++k) {
                id += static_cast<u32>(starts >> k) & 1;
                o[k] = id & (0u - (static_cast<u32>(v >> k) & 1));
            }
        };
        const u64 whole = width / 64;
        for (u64 w = 0; w < whole; ++w)
            word(w, 64);
        if (whole < words)
            word(whole, width % 64);
    }

    /*
     * Unites the runs of row b (bitmap B) with those of the earlier row a
     * (bitmap A) that lie within slack (0 or 1) columns. A pair that shares
     * columns shares one stretch of A & B: its first column is the pair's
     * one meeting. With a column of slack a pair that shares none touches
     * at a corner: b's run starts just after a's ends, or ends just before
     * a's starts.
     */
    VK_INLINE void join_bits(u64 a, u64 b, u32 slack, const u64 *A, const u64 *B)
    {
        const u32 *ia = ids(a), *ib = ids(b);
        u64 carry_m = 0, carry_a = 0, carry_b = 0;
        for (u64 w = 0; w < words; ++w) {
            const u64 av = A[w], bv = B[w], m = av & bv, base = w * 64;
            if (bv != 0) {
                for (u64 e = m & ~((m << 1) | carry_m); e != 0; e &= e - 1) {
                    const u64 x = base + static_cast<u64>(std::countr_zero(e));
                    unite_lower(parent, ia[x], ib[x]);
                }
                if (slack != 0) {
                    const u64 an = w + 1 < words ? A[w + 1] : 0, bn = w + 1 < words ? B[w + 1] : 0;
                    const u64 only_b = bv & ~av;
                    for (u64 e = only_b & ~((bv << 1) | carry_b) & ((av << 1) | carry_a); e != 0; e &= e - 1) {
                        const u64 x = base + static_cast<u64>(std::countr_zero(e));
                        unite_lower(parent, ia[x - 1], ib[x]);
                    }
                    for (u64 e = only_b & ~((bv >> 1) | (bn << 63)) & ((av >> 1) | (an << 63)); e != 0; e &= e - 1) {
                        const u64 x = base + static_cast<u64>(std::countr_zero(e));
                        unite_lower(parent, ia[x + 1], ib[x]);
                    }
                }
            }
            carry_m = m >> 63;
            carry_a = av >> 63;
            carry_b = bv >> 63;
        }
    }

    /* The runs of row (z, y) into first, last and parent (each its own root). */
    VK_INLINE void row_runs(u64 z, u64 y)
    {
        u32 r = row_at[z * height + y];
        each_run(row_bytes(z, y), width, [&](u64 a, u64 b) {
            first[r] = static_cast<u32>(a);
            last[r] = static_cast<u32>(b);
            parent[r] = r;
            ++r;
        });
    }

    /*
     * Unites the runs j of row b with the runs i of the earlier row a that
     * lie within slack columns. Every run of a is below every run of b, so
     * a root j joins the set of i under i's root with one store.
     */
    VK_INLINE void join(u64 a, u64 b, u32 slack)
    {
        u32 i = row_at[a];
        const u32 ie = row_at[a + 1], je = row_at[b + 1];
        for (u32 j = row_at[b]; j < je && i < ie; ++j) {
            while (i < ie && last[i] + slack < first[j])
                ++i;
            for (u32 k = i; k < ie && first[k] <= last[j] + slack; ++k) {
                if (parent[j] == j)
                    parent[j] = find_root(parent, k);
                else
                    unite_lower(parent, k, j);
            }
        }
    }

    /* eps > 2: the runs of row q that lie within reach of the run before them. */
    VK_INLINE void join_along(u64 q)
    {
        for (u32 r = row_at[q] + 1; r < row_at[q + 1]; ++r)
            if (first[r] <= last[r - 1] + reach)
                parent[r] = find_root(parent, r - 1);
    }

    /*
     * Unites row (z, y) with the rows before it that it can touch in planes
     * z - dz_to .. z - dz_from (dz_to within reach and within the volume).
     */
    template <typename Pair> VK_INLINE void join_back(u64 z, u64 y, u64 dz_from, u64 dz_to, Pair &&pair)
    {
        const u64 q = z * height + y;
        if (row_at[q] == row_at[q + 1])
            return;
        const u64 y_low = y >= reach ? y - reach : 0, y_high = std::min(height - 1, y + reach);
        for (u64 dz = dz_from; dz <= dz_to; ++dz) {
            const u64 top = dz == 0 ? y : y_high + 1; /* in my own plane only the rows above */
            for (u64 v = y_low; v < top; ++v) {
                const u64 dy = v < y ? y - v : v - y;
                u32 slack = static_cast<u32>(reach);
                if (connectivity != 26) {
                    const u64 steps = dz + dy; /* 1: across a face, 2: across an edge */
                    if (steps > 2 || (connectivity == 6 && steps == 2))
                        continue;
                    slack = connectivity == 18 && steps == 1 ? 1 : 0;
                }
                pair(z - dz, v, q, slack);
            }
        }
    }

    /* The runs of row (z, y) against the earlier rows (planes z - dz_from .. z - dz_to). */
    VK_INLINE void join_back_runs(u64 z, u64 y, u64 dz_from, u64 dz_to)
    {
        join_back(z, y, dz_from, dz_to,
                  [&](u64 za, u64 v, u64 q, u32 slack) { join(za * height + v, q, slack); });
    }
    VK_INLINE void join_back_bits(u64 z, u64 y, u64 dz_from, u64 dz_to)
    {
        join_back(z, y, dz_from, dz_to, [&](u64 za, u64 v, u64 q, u32 slack) {
            join_bits(za * height + v, q, slack, bitmap(za * height + v), bitmap(q));
        });
    }

    /* The runs of planes z0 .. z1 - 1, each row united with the earlier rows of those planes. @return false when cancelled. */
    bool band_runs_joined(u64 z0, u64 z1, pacer &pace)
    {
        const u64 row_cost = width + window();
        for (u64 z = z0; z < z1; ++z)
            for (u64 y = 0; y < height; ++y) {
                if (pace.stop(cancel, row_cost))
                    return false;
                if (bits != nullptr) {
                    row_ids(z * height + y);
                    join_back_bits(z, y, 0, std::min(reach, z - z0));
                    continue;
                }
                row_runs(z, y);
                if (reach > 1)
                    join_along(z * height + y);
                join_back_runs(z, y, 0, std::min(reach, z - z0));
            }
        return true;
    }

    /* The first planes of each band after the first, united with the planes of the bands before. */
    void seams(int T, pacer &pace)
    {
        const u64 row_cost = width + window();
        for (int b = 1; b < T; ++b) {
            const u64 s = band_begin(b, T), e = std::min(band_begin(b + 1, T), s + reach);
            for (u64 z = s; z < e; ++z)
                for (u64 y = 0; y < height; ++y) {
                    if (pace.stop(cancel, row_cost))
                        return;
                    if (bits != nullptr)
                        join_back_bits(z, y, z - s + 1, std::min(reach, z));
                    else
                        join_back_runs(z, y, z - s + 1, std::min(reach, z));
                }
        }
    }

    VK_INLINE void paint_row(u64 q)
    {
        int32_t *out = labels + q * width;
        u64 x = 0;
        for (u32 r = row_at[q]; r < row_at[q + 1]; ++r) {
            const int32_t v = static_cast<int32_t>(number_of(parent, r));
            std::fill(out + x, out + first[r], 0);
            std::fill(out + first[r], out + last[r] + 1, v);
            x = last[r] + 1;
        }
        std::fill(out + x, out + width, 0);
    }

    /* eps 2: each set voxel's run number to its object's; the background, run 0, stays 0. */
    VK_INLINE void paint_ids(u64 q, bool one_band)
    {
        if (row_at[q] == row_at[q + 1])
            return;
        u32 *out = ids(q);
        if (few_runs(q)) {
            u32 r = row_at[q];
            bitmap_runs(bitmap(q), [&](u64 a, u64 b) { std::fill(out + a, out + b + 1, number_of(parent, r++)); });
            return;
        }
        if (one_band) /* every run of the row numbered straight */
            for (u64 x = 0; x < width; ++x)
                out[x] = parent[out[x]] & ~numbered;
        else
            for (u64 x = 0; x < width; ++x)
                out[x] = number_of(parent, out[x]);
    }

    /* After the counts: runs, seams, roots, numbers and labels. */
    void back(int t, int T, team_barrier &bar)
    {
        const u64 z0 = band_begin(t, T), z1 = band_begin(t + 1, T);
        pacer pace;
        const bool joined = band_runs_joined(z0, z1, pace);
        if (T == 1 && !joined)
            return;
        number_bands(
            parent, row_at, band_roots, cancel, bar, t, T, z0 * height, z1 * height, depth * height,
            [&] { seams(T, pace); }, [&](u64) { return pace.stop(cancel, width); }, [&](u64 q) {
                if (bits != nullptr)
                    paint_ids(q, T == 1);
                else
                    paint_row(q);
            });
    }
};

int32_t label_claimed(vk_engine *engine, const volume_job &shape, const vk_options *options)
{
    engine->stats_num = 0;
    engine->objects_num = 0;
    if (shape.depth == 0 || shape.height == 0 || shape.width == 0)
        return 0;
    const auto [threads, want_stats] = options_of(options);
    volume_job J = shape;
    J.cancel = engine->cancel();
    const u64 rows = J.depth * J.height;
    const u64 voxels = rows * J.width;
    const int want = static_cast<int>(std::min<u64>(team_for(path_id::volume, voxels, threads), J.depth));

    /* eps 2 labels voxel by voxel from row bitmaps; a wider eps keeps the runs' columns */
    const bool by_voxel = J.reach == 1;
    J.words = (J.width + 63) / 64;
    carver cv;
    const size_t row_at_at = cv.take<u32>(rows + 1);
    const size_t bits_at = cv.take<u64>(by_voxel ? rows * J.words : 0);
    if (!engine->work.reserve(cv.used))
        return VK_ENOMEM;
    J.row_at = reinterpret_cast<u32 *>(engine->work.base + row_at_at);
    J.bits = by_voxel ? reinterpret_cast<u64 *>(engine->work.base + bits_at) : nullptr;
    int T = run_team(want, engine->bar, [&](int t, int T) { J.count(t, T); });
    if (engine->cancelled()) /* the counts may be half made */
        return VK_ECANCELED;
    u64 runs = 0;
    for (int t = 0; t < T; ++t)
        runs += J.band_runs[t];
    /* Objects are at most the runs: with these, run and object numbers stay below 2^31. */
    if (runs > static_cast<u64>(INT32_MAX))
        return VK_EARG;
    J.row_at[0] = 1;
    for (u64 q = 0; q < rows; ++q)
        J.row_at[q + 1] += J.row_at[q];

    if (!engine->aux.reserve((by_voxel ? 1 : 3) * sizeof(u32) * (runs + 1)))
        return VK_ENOMEM;
    J.parent = reinterpret_cast<u32 *>(engine->aux.base);
    J.first = by_voxel ? nullptr : J.parent + runs + 1;
    J.last = by_voxel ? nullptr : J.first + runs + 1;
    J.parent[0] = numbered;
    T = run_team(want, engine->bar, [&](int t, int T) { J.back(t, T, engine->bar); });
    if (engine->cancelled()) /* the links may be half made */
        return VK_ECANCELED;
    u32 objects = 0;
    for (int t = 0; t < T; ++t)
        objects += J.band_roots[t];
    if (want_stats && objects > 0) {
        /* From the runs, in raster order: one record update a run, not a voxel. */
        if (!engine->objects.reserve(sizeof(vk_volume_stats) * objects))
            return VK_ENOMEM;
        stats_op<vk_volume_stats> acc(reinterpret_cast<vk_volume_stats *>(engine->objects.base));
        for (u32 g = 1; g <= objects; ++g)
            acc.init(static_cast<int32_t>(g));
        pacer pace;
        for (u64 q = 0; q < rows && !pace.stop(J.cancel, J.width); ++q) {
            if (J.row_at[q] == J.row_at[q + 1])
                continue;
            const u64 z = q / J.height, y = q % J.height;
            const int32_t *row = J.labels + q * J.width;
            auto add = [&](u64 a, u64 b) { acc(row[a], z, y, a, b, J.height, J.width); };
            if (J.bits != nullptr)
                J.bitmap_runs(J.bitmap(q), add);
            else
                each_run(J.row_bytes(z, y), J.width, add);
        }
        acc.finish();
        engine->objects_num = -static_cast<int32_t>(objects);
    }
    return static_cast<int32_t>(objects);
}

/* a * b, or false when it passes limit. */
bool product_within(u64 a, u64 b, u64 limit, u64 &out)
{
    if (a != 0 && b > limit / a)
        return false;
    out = a * b;
    return true;
}

} // namespace
} // namespace vk

using namespace vk;

int32_t vk_label_volume(vk_engine *engine, int32_t depth, int32_t height, int32_t width, const uint8_t *volume,
                        int64_t plane_stride, int64_t row_stride, int32_t connectivity, int32_t eps,
                        const vk_options *options, int32_t *labels)
{
    /* The labels must be addressable as int32: voxels * 4 within the address space. */
    u64 plane = 0, voxels = 0;
    const bool sized = depth >= 0 && height >= 0 && width >= 0 &&
                       product_within(static_cast<u64>(height), static_cast<u64>(width), u64{INT64_MAX} / 4, plane) &&
                       product_within(static_cast<u64>(depth), plane, u64{INT64_MAX} / 4, voxels);
    const bool empty = voxels == 0;
    bool args_ok = engine != nullptr && sized && row_stride >= width && plane_stride >= 0 &&
                   (empty || (volume != nullptr && labels != nullptr)) &&
                   (options == nullptr || options->threads >= 0) && eps >= 2 &&
                   (connectivity == 26 || ((connectivity == 6 || connectivity == 18) && eps == 2));
    if (args_ok && !empty) {
        /* The planes must not overlap, and the last voxel must lie within the address space. */
        const u64 ends = static_cast<u64>(INT64_MAX) - static_cast<u64>(width);
        u64 rows_span = 0, planes_span = 0;
        args_ok = product_within(static_cast<u64>(height - 1), static_cast<u64>(row_stride), ends, rows_span) &&
                  static_cast<u64>(plane_stride) >= rows_span + static_cast<u64>(width) &&
                  product_within(static_cast<u64>(depth - 1), static_cast<u64>(plane_stride), ends - rows_span,
                                 planes_span);
    }
    volume_job shape{};
    shape.volume = volume;
    shape.plane_stride = plane_stride;
    shape.row_stride = row_stride;
    shape.depth = static_cast<u64>(depth);
    shape.height = static_cast<u64>(height);
    shape.width = static_cast<u64>(width);
    shape.connectivity = connectivity;
    shape.reach = eps >= 2 ? static_cast<u64>(eps) - 1 : 1;
    shape.labels = labels;
    const output out{labels, sized ? sizeof(int32_t) * static_cast<size_t>(voxels) : 0};
    return claimed_call(
        engine, args_ok, {out}, [&] { return label_claimed(engine, shape, options); },
        [&] {
            engine->stats_num = 0;
            engine->objects_num = 0;
        });
}

const vk_volume_stats *vk_label_volume_stats(const vk_engine *engine)
{
    return engine != nullptr && engine->objects_num < 0 ? reinterpret_cast<const vk_volume_stats *>(engine->objects.base)
                                                        : nullptr;
}
