/*
 * Runs of set pixels in the rows of a bit image (one bit a pixel, rows
 * padded to whole words), and the 8-connected join of two adjacent rows'
 * runs: the one copy the raster path (points painted as pixels) and the
 * mask path (a mask's bytes packed to bits) share.
 *
 *     a0 ...... a1           [a0, a1] in one row meets [c0, c1] in the
 *   c0 .......... c1         next when c0 <= a1 + 1 and a0 <= c1 + 1
 *                            (space<2>::runs_meet)
 */
#ifndef VARKEL_ENGINE_ROW_RUNS_H
#define VARKEL_ENGINE_ROW_RUNS_H

#include "engine/internal.h"
#include "engine/relation.h"

#include <bit>
#include <cassert>

namespace vk {

/* start(column) for the first pixel of each run of the row, end(column) for its last, both in order. */
template <typename Start, typename End> VK_INLINE void each_run(const u64 *row, u64 row_words, Start &&start, End &&end)
{
    u64 carry = 0;
    for (u64 w = 0; w < row_words; ++w) {
        const u64 v = row[w];
        if (v == 0) {
            carry = 0;
            continue;
        }
        const u64 next = w + 1 < row_words ? row[w + 1] : 0;
        u64 s = v & ~((v << 1) | carry);
        u64 e = v & ~((v >> 1) | (next << 63));
        carry = v >> 63;
        const u32 base = static_cast<u32>(w * 64);
        for (; s != 0; s &= s - 1)
            start(base + static_cast<u32>(std::countr_zero(s)));
        for (; e != 0; e &= e - 1)
            end(base + static_cast<u32>(std::countr_zero(e)));
    }
}

/*
 * meet(i, j) for every run i in [i, i_end) of one row and run j in
 * [j, j_end) of the next that meet (first and last columns in order, the
 * two rows' runs in the same arrays or not); both lists are walked once.
 */
template <typename Meet>
VK_INLINE void meet_runs(const u32 *a_first, const u32 *a_last, u32 i, u32 i_end, const u32 *c_first,
                         const u32 *c_last, u32 j, u32 j_end, Meet &&meet)
{
    while (i < i_end && j < j_end) {
        if (a_last[i] + 1 < c_first[j]) {
            ++i;
            continue;
        }
        if (c_last[j] + 1 < a_first[i]) {
            ++j;
            continue;
        }
        assert(space<2>::runs_meet(a_first[i], a_last[i], c_first[j], c_last[j]));
        meet(i, j);
        if (a_last[i] < c_last[j])
            ++i;
        else
            ++j;
    }
}

} // namespace vk

#endif
