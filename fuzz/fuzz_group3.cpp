// Fuzz target: bytes become points in three dimensions (raw 32-bit values,
// or small offsets from earlier points, so that neighbours are common), a
// threshold and a thread count; vk_group3 must give the labels of an
// all-pairs union numbered by lowest index, and records equal to a
// recomputation from them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

bool near(const xyz_pt &a, const xyz_pt &b, int64_t eps)
{
    return std::abs(int64_t{a.x} - b.x) < eps && std::abs(int64_t{a.y} - b.y) < eps &&
           std::abs(int64_t{a.z} - b.z) < eps;
}

size_t root(std::vector<size_t> &parent, size_t x)
{
    while (parent[x] != x)
        x = parent[x] = parent[parent[x]];
    return x;
}

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Teams of a few points on the small sets a fuzzer makes. */
    varkel_engine_points_per_thread = 16;
    static vk_engine *engine = nullptr; // reused, as callers do
    if (engine == nullptr && vk_engine_create(&engine) != 0)
        abort();
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const int threads = 1 + (data[1] & 3);
    data += 2;
    size -= 2;
    const int32_t eps = pick_eps(mode, take32(data, size));
    // A point: a flag byte, then either three raw values or three offset bytes from an earlier point.
    std::vector<xyz_pt> p;
    while (size > 0 && p.size() < 1500) {
        const uint8_t flag = *data++;
        --size;
        if (!p.empty() && (flag & 1)) {
            const xyz_pt &o = p[(flag >> 1) % p.size()];
            auto off = [&] {
                const int8_t b = size > 0 ? static_cast<int8_t>(*data++) : 0;
                size -= size > 0;
                return int64_t{b} * std::max<int64_t>(1, eps / 64);
            };
            const int64_t dx = off(), dy = off(), dz = off();
            p.push_back({clamp32(o.x + dx), clamp32(o.y + dy), clamp32(o.z + dz)});
        } else {
            const int32_t x = take32(data, size), y = take32(data, size), z = take32(data, size);
            p.push_back({x, y, z});
        }
    }
    const size_t n = p.size();

    std::vector<size_t> parent(n);
    std::vector<bool> paired(n, false);
    for (size_t i = 0; i < n; ++i)
        parent[i] = i;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (near(p[i], p[j], eps)) {
                paired[i] = paired[j] = true;
                const size_t a = root(parent, i), b = root(parent, j);
                if (a != b)
                    parent[std::max(a, b)] = std::min(a, b);
            }
    std::vector<int32_t> want(n, 0), number(n, 0);
    int32_t G = 0;
    for (size_t i = 0; i < n; ++i)
        if (paired[i]) {
            const size_t r = root(parent, i);
            if (number[r] == 0)
                number[r] = ++G;
            want[i] = number[r];
        }

    std::vector<int32_t> got(n, -1);
    const vk_options options{threads, 1};
    const int32_t g = vk_group3(engine, static_cast<int32_t>(n), p.data(), eps, &options, got.data());
    if (g != G || got != want)
        abort();
    const vk_group3_stats *s = vk_group3_stats_get(engine);
    if ((G > 0) != (s != nullptr))
        abort();
    std::vector<vk_group3_stats> rec(static_cast<size_t>(G), vk_group3_stats{0, -1, INT32_MAX, INT32_MAX, INT32_MAX,
                                                                             INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, 0});
    for (size_t i = 0; i < n; ++i) {
        if (want[i] == 0)
            continue;
        vk_group3_stats &r = rec[static_cast<size_t>(want[i] - 1)];
        if (r.count++ == 0)
            r.first = static_cast<int32_t>(i);
        r.x_min = std::min(r.x_min, p[i].x);
        r.y_min = std::min(r.y_min, p[i].y);
        r.z_min = std::min(r.z_min, p[i].z);
        r.x_max = std::max(r.x_max, p[i].x);
        r.y_max = std::max(r.y_max, p[i].y);
        r.z_max = std::max(r.z_max, p[i].z);
        r.sum_x += p[i].x;
        r.sum_y += p[i].y;
        r.sum_z += p[i].z;
    }
    for (int32_t k = 0; k < G; ++k) {
        const vk_group3_stats &a = s[k], &b = rec[static_cast<size_t>(k)];
        if (a.count != b.count || a.first != b.first || a.x_min != b.x_min || a.y_min != b.y_min ||
            a.z_min != b.z_min || a.x_max != b.x_max || a.y_max != b.y_max || a.z_max != b.z_max ||
            a.sum_x != b.sum_x || a.sum_y != b.sum_y || a.sum_z != b.sum_z)
            abort();
    }
    return 0;
}
