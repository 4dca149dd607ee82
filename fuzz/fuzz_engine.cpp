// Fuzz target: bytes become a threshold, a thread count and points with full
// 32-bit coordinates, optionally repeated in shifted copies so that the
// engine's threads and the raster path come into play; the engine must give
// group_points' numbers, and statistics equal to a recomputation from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "plain_stats.h"
#include "varkel.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Threads on the small inputs a fuzzer makes. */
    varkel_engine_points_per_thread = 4096;
    static qrv_t *ctx = nullptr; // reused, as callers do
    static vk_engine *engine = nullptr;
    if (ctx == nullptr && ctx_create(&ctx) != 0)
        abort();
    if (engine == nullptr && vk_engine_create(&engine) != 0)
        abort();
    if (size < 7)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t shape = data[1];
    data += 2;
    size -= 2;
    const int32_t eps = pick_eps(mode, take32(data, size));
    const bool small_coords = (mode & 0x10) != 0;
    const int threads = 1 + (shape & 3);
    const bool stats = (shape & 4) != 0;
    // Copies: 1, or up to 64 copies shifted by a step taken from the input.
    const int copies = (shape & 8) ? 1 + (shape >> 4) * 4 : 1;
    int32_t step_x = 0, step_y = 0;
    if (copies > 1) {
        step_x = small_coords ? static_cast<int8_t>(take32(data, size)) : take32(data, size);
        step_y = small_coords ? static_cast<int8_t>(take32(data, size)) : take32(data, size);
    }
    std::vector<xy_pt> base;
    while (size >= 2 && base.size() < 256) {
        if (small_coords) {
            base.push_back({static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1])});
            data += 2;
            size -= 2;
        } else {
            int32_t x = take32(data, size);
            base.push_back({x, take32(data, size)});
        }
    }
    std::vector<xy_pt> pts;
    for (int c = 0; c < copies; c++)
        for (const xy_pt &p : base)
            pts.push_back({wrap(int64_t{p.x} + int64_t{step_x} * c), wrap(int64_t{p.y} + int64_t{step_y} * c)});
    const int32_t n = static_cast<int32_t>(pts.size());

    std::vector<int32_t> want(pts.size(), -1);
    std::vector<xy_pt> copy = pts;
    const int rc = group_points(ctx, n, copy.data(), want.data(), eps);
    if (rc < 0)
        abort();

    std::vector<int32_t> got(pts.size(), -1);
    const std::vector<xy_pt> before = pts;
    vk_options opt{threads, stats ? 1 : 0};
    const int32_t g = vk_group(engine, n, pts.data(), eps, &opt, got.data());
    if (g != rc || got != want)
        abort();
    if (!pts.empty() && memcmp(before.data(), pts.data(), sizeof(xy_pt) * pts.size()) != 0)
        abort();
    if (!stats || g == 0) {
        if (vk_stats(engine) != nullptr)
            abort();
        return 0;
    }
    const vk_group_stats *s = vk_stats(engine);
    if (s == nullptr)
        abort();
    if (first_stats_difference(plain_stats(pts, want, g), s) != 0)
        abort();
    return 0;
}
