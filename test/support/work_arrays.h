// The context's work arrays as values a test can compare before and after a call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "varkel.h"

// One 32-bit count per work array, so the blocks compare as arrays.
static_assert(sizeof(qrv_sizes_t) % sizeof(int32_t) == 0);
using Sizes = std::array<int32_t, sizeof(qrv_sizes_t) / sizeof(int32_t)>;

inline Sizes sizes(const qrv_sizes_t &s)
{
    Sizes out;
    std::memcpy(out.data(), &s, sizeof s);
    return out;
}

// The documented work arrays, to see whether a call moved one. Any array has
// its capacity in pmax too, and those are compared whole.
inline std::vector<const void *> blocks(const qrv_t *q)
{
    return {q->def,       q->box,      q->BT_x,       q->BT_y,       q->cmp_lst1, q->cmp_lst2,
            q->sort_work, q->sort_chk, q->new_xy_grp, q->org_xy_grp, q->h_tbl};
}
