/*
 * The engine's one radix sort: 64-bit keys, stable, with an optional u32
 * payload moved along (an input index, offsets). Inlined into the passes
 * that call it, so that both clones of the hot loops hold it: a call
 * between files costs a percent of the instructions.
 *
 *   digit_offsets   where thread t's keys of each digit go: the keys of
 *                   lower digits, then the lower threads' keys of this one
 *   scatter_digit   one pass over a share of the keys, by one digit
 *   sort_pairs      one thread over [b, e): LSD passes over the digits in
 *                   which the keys differ; insertion for a few keys
 *   team_sort       a team over all keys: each pass counts every thread's
 *                   share, and the shares are placed in thread order, so the
 *                   sort stays stable
 *
 * The sort path sorts its words with these (sort_words.h); a digit width is
 * a template parameter, so that the counters fit the stack and the caches.
 */
#ifndef VARKEL_ENGINE_RADIX_SORT_H
#define VARKEL_ENGINE_RADIX_SORT_H

#include "engine/internal.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vk {

/* Keys and their payloads; ix null: keys alone. */
struct key_arrays {
    u64 *k;
    u32 *ix;
};

/*
 * off[v] for v < dsize: the first position of thread t's keys of digit v.
 * count(s, v): thread s's keys of digit v.
 */
template <typename Count> VK_INLINE void digit_offsets(u32 *off, size_t dsize, int t, int T, Count &&count)
{
    u32 run = 0;
    for (size_t v = 0; v < dsize; ++v) {
        u32 mine = 0, all = 0;
        for (int s = 0; s < T; ++s) {
            const u32 c = count(s, v);
            mine += s < t ? c : 0;
            all += c;
        }
        off[v] = run + mine;
        run += all;
    }
}

/* Keys [b, e) of src to dst by the digit at shift, from the offsets off (advanced); a cancel ends it early. */
template <bool Payload>
VK_INLINE void scatter_digit(key_arrays src, key_arrays dst, size_t b, size_t e, int shift, u64 dmask, u32 *off,
                             cancel_flag cancel)
{
    for (size_t s = b; s < e && !cancel.raised(); s = stride_end(s, e))
        for (size_t k = s, m = stride_end(s, e); k < m; ++k) {
            const u64 w = src.k[k];
            const u32 at = off[(w >> shift) & dmask]++;
            dst.k[at] = w;
            if constexpr (Payload)
                dst.ix[at] = src.ix[k];
        }
}

/* Bits in which some of the keys [b, e) differ. */
VK_INLINE u64 differing_bits(const u64 *k, size_t b, size_t e)
{
    u64 all_and = ~u64{0}, all_or = 0;
    for (size_t i = b; i < e; ++i) {
        all_and &= k[i];
        all_or |= k[i];
    }
    return all_and ^ all_or;
}

/*
 * Sorts [b, e) of a by key, stably, with spare as the other half; a few keys
 * by insertion in a. Watch: a look for a cancel once a stride (large ranges).
 * @return the arrays that hold the sorted range (a or spare), and done
 * false when a cancel cut the sort short.
 */
struct sorted_keys {
    key_arrays at;
    bool done;
};
template <int DigitBits, bool Watch = false>
VK_INLINE sorted_keys sort_pairs(key_arrays a, key_arrays spare, size_t b, size_t e, cancel_flag cancel = {})
{
    constexpr size_t radix = size_t{1} << DigitBits;
    constexpr u64 dmask = radix - 1;
    if (e - b <= 40) {
        for (size_t k = b + 1; k < e; ++k) {
            const u64 key = a.k[k];
            const u32 ix = a.ix[k];
            size_t q = k;
            for (; q > b && a.k[q - 1] > key; --q) {
                a.k[q] = a.k[q - 1];
                a.ix[q] = a.ix[q - 1];
            }
            a.k[q] = key;
            a.ix[q] = ix;
        }
        return {a, true};
    }
    const u64 differ = differing_bits(a.k, b, e);
    key_arrays src = a, dst = spare;
    for (int shift = 0; shift < 64; shift += DigitBits) {
        if (((differ >> shift) & dmask) == 0)
            continue;
        if constexpr (Watch)
            if (cancel.raised())
                return {src, false};
        u32 count[radix] = {};
        for (size_t k = b; k < e; ++k)
            ++count[(src.k[k] >> shift) & dmask];
        u32 at = static_cast<u32>(b);
        for (u32 &c : count) {
            const u32 here = c;
            c = at;
            at += here;
        }
        if constexpr (Watch)
            scatter_digit<true>(src, dst, b, e, shift, dmask, count, cancel);
        else
            for (size_t k = b; k < e; ++k) {
                const u32 to = count[(src.k[k] >> shift) & dmask]++;
                dst.k[to] = src.k[k];
                dst.ix[to] = src.ix[k];
            }
        std::swap(src, dst);
    }
    if constexpr (Watch)
        if (cancel.raised())
            return {src, false};
    return {src, true};
}

/*
 * The sort on a team: keys and payloads of a, sorted into a, with spare as
 * the other half; hist holds radix counters a thread. Threads run run(t, T,
 * bar) together; one thread sorts alone.
 */
template <int DigitBits> struct team_sort {
    static constexpr size_t radix = size_t{1} << DigitBits;
    key_arrays a, spare;
    size_t n;
    u32 *hist; /* radix a thread */
    cancel_flag cancel;
    u64 any[max_threads], all[max_threads];

    /* @return false, on every thread, when the call was cancelled. */
    bool run(int t, int T, team_barrier &bar)
    {
        if (T == 1) {
            const sorted_keys got = sort_pairs<DigitBits, true>(a, spare, 0, n, cancel);
            if (!got.done)
                return false;
            if (got.at.k != a.k && n != 0) {
                std::memcpy(a.k, got.at.k, n * sizeof(u64));
                std::memcpy(a.ix, got.at.ix, n * sizeof(u32));
            }
            return true;
        }
        const size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
        u64 o = 0, x = ~u64{0};
        for (size_t i = b; i < e; ++i) {
            o |= a.k[i];
            x &= a.k[i];
        }
        any[t] = o;
        all[t] = x;
        if (bar.wait())
            return false;
        o = 0;
        x = ~u64{0};
        for (int s = 0; s < T; ++s) {
            o |= any[s];
            x &= all[s];
        }
        const u64 differ = o ^ x;
        key_arrays src = a, dst = spare;
        u32 *h = hist + static_cast<size_t>(t) * radix;
        u32 off[radix];
        for (int shift = 0; shift < 64; shift += DigitBits) {
            if (((differ >> shift) & (radix - 1)) == 0)
                continue;
            std::fill(h, h + radix, 0u);
            for (size_t s = b; s < e && !cancel.raised(); s = stride_end(s, e))
                for (size_t i = s, m = stride_end(s, e); i < m; ++i)
                    ++h[(src.k[i] >> shift) & (radix - 1)];
            if (bar.wait())
                return false;
            /* Every thread reads the counters here, before the barrier after the scatter. */
            digit_offsets(off, radix, t, T, [&](int s, size_t v) { return hist[static_cast<size_t>(s) * radix + v]; });
            scatter_digit<true>(src, dst, b, e, shift, radix - 1, off, cancel);
            if (bar.wait())
                return false;
            std::swap(src, dst);
        }
        if (src.k != a.k) {
            std::memcpy(a.k + b, src.k + b, (e - b) * sizeof(u64));
            std::memcpy(a.ix + b, src.ix + b, (e - b) * sizeof(u32));
        }
        return !bar.wait();
    }
};

} // namespace vk

#endif
