/*
 * The sort path's sort of the words by cell key, stable so that each cell
 * keeps its points by ascending index, on the engine's radix sort
 * (radix_sort.h). Inlined into the path's passes (sort_path.cpp, its only
 * includer), so that both clones of the hot loops hold it.
 *
 *   LSD: passes over the key digits of up to digit_bits_max bits, each
 *        scattering every thread's chunk to its own offsets; a digit that
 *        all words share is skipped (the histograms come with the words).
 *   MSD (wide keys): one scatter on the top bits, then each bucket, a few
 *        points on spread input, sorted in cache on its own.
 */
#ifndef VARKEL_ENGINE_SORT_WORDS_H
#define VARKEL_ENGINE_SORT_WORDS_H

#include "engine/radix_sort.h"
#include "engine/sort_job.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vk {

template <word_kind Kind> VK_INLINE u64 *sort_job::sort_keys(int t, int T, team_barrier &bar)
{
    if (msd) {
        if constexpr (is_wide(Kind))
            if (!msd_sort<Kind>(t, T, bar))
                return nullptr;
        return w0;
    }
    const size_t n = static_cast<size_t>(L.n);
    const size_t dsize = size_t{1} << digit_bits;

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
    if (bar.wait())
        return nullptr;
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
            for (size_t s = b; s < e && !cancel.raised(); s = stride_end(s, e))
                for (size_t k = s, m = stride_end(s, e); k < m; ++k)
                    ++h[(src[k] >> shift) & dmask];
            if (bar.wait())
                return nullptr;
        }
        reordered = true;
        sort_pass<Kind>(p, t, T, src, dst, isrc, idst);
        std::swap(src, dst);
        std::swap(isrc, idst);
        if (bar.wait())
            return nullptr;
    }
    assert(src == sorted);
    if (index_beside(Kind) && isrc != i0) { /* the indices ended in the caller's array: bring them home */
        size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        std::memcpy(i0 + b, isrc + b, sizeof(u32) * (e - b));
        if (bar.wait())
            return nullptr;
    }
    return dst;
}

template <word_kind Kind>
VK_INLINE void sort_job::sort_pass(int p, int t, int T, u64 *src, u64 *dst, u32 *isrc, u32 *idst)
{
    const size_t dsize = size_t{1} << digit_bits;
    const size_t n = static_cast<size_t>(L.n);
    u32 off[size_t{1} << digit_bits_max];
    digit_offsets(off, dsize, t, T,
                  [&](int s, size_t v) { return hist[(static_cast<size_t>(s) * passes + p) * dsize + v]; });
    scatter_digit<index_beside(Kind)>({src, isrc}, {dst, idst},
                                      chunk_begin(n, t, T), chunk_begin(n, t + 1, T), key_shift + p * digit_bits,
                                      dsize - 1, off, cancel);
}

/*
 * Sorts the keys and indices of [b, e) of (w1, scratch) by key, stably,
 * leaving the keys in w1 and the indices in i0: insertion when few, else
 * LSD passes over the 8-bit digits whose bits differ in the bucket, with
 * (w0, i0) as the other half.
 */
VK_INLINE void sort_job::sort_bucket(size_t b, size_t e)
{
    const key_arrays got = sort_pairs<8>({w1, scratch}, {w0, i0}, b, e).at;
    if (got.k != w1)
        std::memcpy(w1 + b, got.k + b, sizeof(u64) * (e - b));
    if (got.ix != i0)
        std::memcpy(i0 + b, got.ix + b, sizeof(u32) * (e - b));
}

/* Wide keys: one scatter by the top bits from (w0, i0) to (w1, scratch), then the buckets. */
template <word_kind Kind> VK_INLINE bool sort_job::msd_sort(int t, int T, team_barrier &bar)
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
    if (bar.wait())
        return false;
    scatter_digit<true>({w0, i0}, {w1, scratch}, chunk_begin(n, t, T), chunk_begin(n, t + 1, T), msd_shift,
                        ~u64{0}, hist + static_cast<size_t>(t) * dsize, cancel);
    if (bar.wait())
        return false;
    /* My buckets: those that begin in my share of the positions. */
    const size_t lo = chunk_begin(n, t, T), hi = chunk_begin(n, t + 1, T);
    size_t d = static_cast<size_t>(std::lower_bound(bucket, bucket + dsize, static_cast<u32>(lo)) - bucket);
    for (size_t look = lo; d < dsize && bucket[d] < hi; ++d) {
        const u32 b = bucket[d], e = bucket[d + 1];
        if (b >= look) {
            if (cancel.raised())
                break;
            look = b + cancel_stride;
        }
        if (e - b == 1)
            i0[b] = scratch[b];
        else if (e > b)
            sort_bucket(b, e);
    }
    return !bar.wait();
}

} // namespace vk

#endif
