// Fuzz target: bytes become a mask (any width, padded rows, any byte values),
// a threshold and a thread count; vk_label_mask must give the labels of an
// all-pairs union of the set pixels, numbered by first pixel, and records
// equal to a recomputation from them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

int64_t chebyshev(int64_t ax, int64_t ay, int64_t bx, int64_t by) { return std::max(std::abs(ax - bx), std::abs(ay - by)); }

size_t root(std::vector<size_t> &parent, size_t x)
{
    while (parent[x] != x)
        x = parent[x] = parent[parent[x]];
    return x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Bands of a few rows on the small masks a fuzzer makes. */
    varkel_engine_points_per_thread = 16;
    static vk_engine *engine = nullptr; // reused, as callers do
    if (engine == nullptr && vk_engine_create(&engine) != 0)
        abort();
    if (size < 4)
        return 0;
    const int32_t eps = pick_eps(data[0], data[1]);
    const int32_t width = 1 + data[2] % 130;
    const int64_t stride = width + (data[3] >> 4);
    const int threads = 1 + (data[3] & 3);
    data += 4;
    size -= 4;
    // At most 2048 pixels: the reference's pairs stay quick.
    const size_t rows = std::min<size_t>(size / static_cast<size_t>(stride), 2048 / static_cast<size_t>(width));
    const int32_t height = static_cast<int32_t>(rows);
    const std::vector<uint8_t> mask(data, data + static_cast<size_t>(height * stride));

    // The reference: every pair of set pixels, in raster order.
    std::vector<int64_t> xs, ys;
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x)
            if (mask[static_cast<size_t>(y * stride + x)] != 0) {
                xs.push_back(x);
                ys.push_back(y);
            }
    const size_t n = xs.size();
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i)
        parent[i] = i;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (chebyshev(xs[i], ys[i], xs[j], ys[j]) < eps) {
                size_t a = root(parent, i), b = root(parent, j);
                parent[std::max(a, b)] = std::min(a, b);
            }
    std::vector<int32_t> want(static_cast<size_t>(height) * static_cast<size_t>(width), 0), number(n, 0);
    int32_t objects = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t r = root(parent, i);
        if (number[r] == 0)
            number[r] = ++objects;
        want[static_cast<size_t>(ys[i] * width + xs[i])] = number[r];
    }

    std::vector<int32_t> got(want.size(), -1);
    const vk_options opt{threads, 1};
    const int32_t g = vk_label_mask(engine, height, width, mask.empty() ? nullptr : mask.data(), stride, eps, &opt,
                                    got.empty() ? nullptr : got.data());
    if (g != objects || got != want)
        abort();
    // The records: the set pixels in raster order meet each object's first pixel first.
    const vk_object_stats *rec = vk_label_stats(engine);
    if ((rec == nullptr) != (objects == 0))
        abort();
    std::vector<vk_object_stats> plain(static_cast<size_t>(objects), vk_object_stats{0, 0, 0, 0, 0, 0, 0, 0});
    for (size_t i = 0; i < n; ++i) {
        vk_object_stats &s = plain[static_cast<size_t>(number[root(parent, i)] - 1)];
        const int32_t x = static_cast<int32_t>(xs[i]), y = static_cast<int32_t>(ys[i]);
        if (s.count++ == 0) {
            s.first = ys[i] * width + xs[i];
            s.x_min = s.x_max = x;
            s.y_min = y;
        }
        s.x_min = std::min(s.x_min, x);
        s.x_max = std::max(s.x_max, x);
        s.y_max = y;
        s.sum_x += x;
        s.sum_y += y;
    }
    for (size_t k = 0; k < plain.size(); ++k)
        if (std::memcmp(&plain[k], &rec[k], sizeof(vk_object_stats)) != 0)
            abort();
    return 0;
}
