// How the grouping fuzz targets read their bytes: 32-bit values, and a
// threshold picked from a mode byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The next 4 bytes (fewer at the end, the rest 0) as a signed value.
inline int32_t take32(const uint8_t *&data, size_t &size)
{
    uint32_t v = 0;
    size_t k = size < 4 ? size : 4;
    memcpy(&v, data, k);
    data += k;
    size -= k;
    return static_cast<int32_t>(v);
}

// Small thresholds find the cell borders, raw ones the overflow edges.
inline int32_t pick_eps(uint8_t mode, int32_t raw)
{
    switch (mode % 4) {
    case 0: return 1 + static_cast<int32_t>(static_cast<uint32_t>(raw) % 8);
    case 1: return 1 + static_cast<int32_t>(static_cast<uint32_t>(raw) % 4095);
    case 2: return raw == INT32_MIN ? INT32_MAX : (raw < 0 ? -raw : raw) | 1;
    default: return 2;
    }
}
