// Fuzz target: bytes become a volume (any width and height, padded rows and
// planes, any byte values), a connectivity, a threshold and a thread count;
// vk_label_volume must give the labels of an all-pairs union of the set
// voxels, numbered by first voxel, and records equal to a recomputation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

struct voxel {
    int64_t z, y, x;
};

bool neighbours(const voxel &a, const voxel &b, int32_t connectivity, int32_t eps)
{
    const int64_t dz = std::abs(a.z - b.z), dy = std::abs(a.y - b.y), dx = std::abs(a.x - b.x);
    if (std::max({dz, dy, dx}) >= eps)
        return false;
    const int steps = (dz != 0) + (dy != 0) + (dx != 0);
    return connectivity == 26 || (connectivity == 18 && steps <= 2) || steps <= 1;
}

size_t root(std::vector<size_t> &parent, size_t x)
{
    while (parent[x] != x)
        x = parent[x] = parent[parent[x]];
    return x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Bands of a plane or two on the small volumes a fuzzer makes. */
    varkel_engine_points_per_thread = 16;
    static vk_engine *engine = nullptr; // reused, as callers do
    if (engine == nullptr && vk_engine_create(&engine) != 0)
        abort();
    if (size < 5)
        return 0;
    static const int32_t rules[][2] = {{6, 2}, {18, 2}, {26, 2}, {26, 3}, {26, 4}, {26, 7}};
    const int32_t connectivity = rules[data[0] % 6][0], eps = rules[data[0] % 6][1];
    const int32_t width = 1 + data[1] % 40, height = 1 + data[2] % 12;
    const int64_t row_stride = width + (data[3] & 7);
    const int64_t plane_stride = (height - 1) * row_stride + width + (data[3] >> 3 & 7);
    const int threads = 1 + (data[4] & 3);
    data += 5;
    size -= 5;
    // At most 1500 voxels: the reference's pairs stay quick.
    const size_t planes = std::min<size_t>(size / static_cast<size_t>(plane_stride),
                                           1500 / static_cast<size_t>(width * height));
    const int32_t depth = static_cast<int32_t>(planes);
    const std::vector<uint8_t> volume(data, data + planes * static_cast<size_t>(plane_stride));

    // The reference: every pair of set voxels, in raster order.
    std::vector<voxel> vs;
    for (int64_t z = 0; z < depth; ++z)
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x)
                if (volume[static_cast<size_t>(z * plane_stride + y * row_stride + x)] != 0)
                    vs.push_back({z, y, x});
    const size_t n = vs.size();
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i)
        parent[i] = i;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (neighbours(vs[i], vs[j], connectivity, eps)) {
                size_t a = root(parent, i), b = root(parent, j);
                parent[std::max(a, b)] = std::min(a, b);
            }
    const size_t voxels = static_cast<size_t>(depth) * static_cast<size_t>(height) * static_cast<size_t>(width);
    std::vector<int32_t> want(voxels, 0), number(n, 0);
    int32_t objects = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t r = root(parent, i);
        if (number[r] == 0)
            number[r] = ++objects;
        want[static_cast<size_t>((vs[i].z * height + vs[i].y) * width + vs[i].x)] = number[r];
    }

    std::vector<int32_t> got(voxels, -1);
    const vk_options opt{threads, 1};
    const int32_t g = vk_label_volume(engine, depth, height, width, volume.empty() ? nullptr : volume.data(),
                                      plane_stride, row_stride, connectivity, eps, &opt,
                                      got.empty() ? nullptr : got.data());
    if (g != objects || got != want)
        abort();
    // The records: the set voxels in raster order meet each object's first voxel first.
    const vk_volume_stats *rec = vk_label_volume_stats(engine);
    if ((rec == nullptr) != (objects == 0))
        abort();
    std::vector<vk_volume_stats> plain(static_cast<size_t>(objects), vk_volume_stats{});
    for (size_t i = 0; i < n; ++i) {
        vk_volume_stats &s = plain[static_cast<size_t>(number[root(parent, i)] - 1)];
        const int32_t x = static_cast<int32_t>(vs[i].x), y = static_cast<int32_t>(vs[i].y),
                      z = static_cast<int32_t>(vs[i].z);
        if (s.count++ == 0) {
            s.first = (vs[i].z * height + vs[i].y) * width + vs[i].x;
            s.x_min = s.x_max = x;
            s.y_min = s.y_max = y;
            s.z_min = s.z_max = z;
        }
        s.x_min = std::min(s.x_min, x), s.x_max = std::max(s.x_max, x);
        s.y_min = std::min(s.y_min, y), s.y_max = std::max(s.y_max, y);
        s.z_min = std::min(s.z_min, z), s.z_max = std::max(s.z_max, z);
        s.sum_x += x, s.sum_y += y, s.sum_z += z;
    }
    for (int32_t k = 0; k < objects; ++k) {
        const vk_volume_stats &a = rec[k], &b = plain[static_cast<size_t>(k)];
        if (a.count != b.count || a.first != b.first || a.x_min != b.x_min || a.y_min != b.y_min ||
            a.z_min != b.z_min || a.x_max != b.x_max || a.y_max != b.y_max || a.z_max != b.z_max ||
            a.sum_x != b.sum_x || a.sum_y != b.sum_y || a.sum_z != b.sum_z)
            abort();
    }
    return 0;
}
