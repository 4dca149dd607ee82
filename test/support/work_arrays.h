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

// Every work array's block, to see whether a call moved one.
inline std::vector<const void *> blocks(const qrv_t *q)
{
#define VARKEL_TEST_BLOCK(field, type) q->field,
    return {VARKEL_WORK_ARRAYS(VARKEL_TEST_BLOCK)};
#undef VARKEL_TEST_BLOCK
}
