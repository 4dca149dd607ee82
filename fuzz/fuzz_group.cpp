// Fuzz target: bytes become a threshold and up to 256 points with full 32-bit
// coordinates; the grouping must equal the brute-force reference and must
// never fail a consistency check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "oracle.h"
#include "varkel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qrv_t *ctx = nullptr; // reused, as callers do
    if (ctx == nullptr && ctx_create(&ctx) != 0)
        abort();
    if (size < 5)
        return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    int32_t eps = pick_eps(mode, take32(data, size));
    bool small_coords = (mode & 0x10) != 0;
    std::vector<xy_pt> pts;
    while (size >= 2 && pts.size() < 256) {
        if (small_coords) {
            pts.push_back({static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1])});
            data += 2;
            size -= 2;
        } else {
            int32_t x = take32(data, size);
            pts.push_back({x, take32(data, size)});
        }
    }
    std::vector<int32_t> groups(pts.size(), -1);
    int32_t before = chk_err_total;
    int rc = group_points(ctx, static_cast<int32_t>(pts.size()), pts.data(), groups.data(), eps);
    std::vector<int32_t> want = oracle::group(pts, eps);
    if (rc != oracle::count(want) || groups != want || chk_err_total != before)
        abort();
    return 0;
}
