// Fuzz target: bytes become a metric, min_samples, eps and points in three
// dimensions (small integers full of ties, full 32-bit integers, or raw
// doubles); both entries must give the labels and core flags of an all-pairs
// reference kept here, and statistics that agree with them, on 1 to 4 threads.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "varkel_engine.h"

namespace {

// Builds a double from two 32-bit reads, low half first. Infinities and NaNs become 0, so every
// coordinate and eps taken here is finite; exhausted input reads as zero bytes and also gives 0.
double take_double(const uint8_t *&data, size_t &size)
{
    uint64_t lo = static_cast<uint32_t>(take32(data, size));
    uint64_t hi = static_cast<uint32_t>(take32(data, size));
    double v;
    const uint64_t bits = hi << 32 | lo;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? v : 0.0;
}

// The bound is inclusive: a pair exactly eps apart is close, and each point is close to itself.
bool close(const double *a, const double *b, double eps, int metric)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    if (metric == VK_EUCLIDEAN) {
        // Adds x and y first, then z, each step rounded on its own because contraction is off
        // above; a fused multiply-add could flip a pair lying right at eps. If eps * eps overflows
        // to infinity, every pair passes.
        const double s = dx * dx + dy * dy;
        return s + dz * dz <= eps * eps;
    }
    if (metric == VK_CHEBYSHEV)
        return std::max(std::max(std::fabs(dx), std::fabs(dy)), std::fabs(dz)) <= eps;
    return std::fabs(dx) + std::fabs(dy) + std::fabs(dz) <= eps;
}

// Core by count, clusters grown from core points in input order, borders to the lowest cluster near.
int32_t reference(const std::vector<double> &xyz, double eps, int32_t ms, int metric, std::vector<int32_t> &labels,
                  std::vector<uint8_t> &core)
{
    const size_t n = xyz.size() / 3;
    labels.assign(n, 0);
    core.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        // The count includes the point itself, so with ms 1 every point is core.
        size_t c = 0;
        for (size_t j = 0; j < n; j++)
            c += close(&xyz[3 * i], &xyz[3 * j], eps, metric);
        core[i] = c >= static_cast<size_t>(ms);
    }
    int32_t g = 0;
    std::vector<size_t> todo;
    // Label 0 means not reached yet. Scanning in input order numbers the clusters from 1 by their
    // lowest-index core point.
    for (size_t i = 0; i < n; i++) {
        if (!core[i] || labels[i] != 0)
            continue;
        labels[i] = ++g;
        todo.push_back(i);
        while (!todo.empty()) {
            const size_t p = todo.back();
            todo.pop_back();
            for (size_t q = 0; q < n; q++)
                if (core[q] && labels[q] == 0 && close(&xyz[3 * p], &xyz[3 * q], eps, metric)) {
                    // Labelled before it is pushed, so no point enters the stack twice.
                    labels[q] = g;
                    todo.push_back(q);
                }
        }
    }
    // Runs once all core labels are final. Only core labels are read, so borders never pass a
    // cluster on: one near cores of clusters 3 and 1 gets 1, one near none keeps 0 as noise.
    for (size_t i = 0; i < n; i++) {
        if (core[i])
            continue;
        for (size_t q = 0; q < n; q++)
            if (core[q] && close(&xyz[3 * i], &xyz[3 * q], eps, metric) && (labels[i] == 0 || labels[q] < labels[i]))
                labels[i] = labels[q];
    }
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vk_engine *engine = nullptr; // reused, as callers do
    if (engine == nullptr && vk_engine_create(&engine) != 0)
        abort();
    if (size < 4)
        return 0;
    const uint8_t mode = data[0], shape = data[1];
    data += 2;
    size -= 2;
    // For example, mode 165 gives metric 0, kind 1 (165 / 3 = 55, 55 % 3) and min_samples 8 (165
    // >> 5 = 5).
    const int metric = mode % 3;
    const int kind = (mode / 3) % 3; // 0 small integers, 1 any int32, 2 doubles
    const int32_t ms_choices[] = {1, 2, 3, 4, 5, 8, 20, 1000};
    const int32_t min_samples = ms_choices[(mode >> 5) & 7];
    const int threads = 1 + (shape & 3);
    double eps;
    switch ((shape >> 2) & 3) {
    // Quarter steps from 0.25 to 10, on the scale of the small coordinates, which run from -8 to
    // 7.
    case 0: eps = 0.25 * (1 + static_cast<uint32_t>(take32(data, size)) % 40); break;
    case 1: eps = static_cast<double>(static_cast<uint32_t>(take32(data, size))) + 0.5; break;
    default: eps = std::fabs(take_double(data, size)); break;
    }
    // Reached when the raw double is zero, as when the input has run out.
    if (!(eps > 0))
        eps = 1;
    std::vector<xyz_pt> pts;
    std::vector<double> xyz;
    // The cap of 200 points bounds the quadratic reference. Three bytes must remain because the
    // small-integer branch indexes them directly; take32 pads a short tail.
    while (size >= 3 && xyz.size() < 3 * 200) {
        if (kind == 0) {
            pts.push_back({static_cast<int8_t>(data[0]) / 16, static_cast<int8_t>(data[1]) / 16,
                           static_cast<int8_t>(data[2]) / 16});
            data += 3;
            size -= 3;
        } else if (kind == 1) {
            const int32_t x = take32(data, size), y = take32(data, size);
            pts.push_back({x, y, take32(data, size)});
        } else {
            for (int a = 0; a < 3; a++)
                xyz.push_back(take_double(data, size));
            continue;
        }
        // Every int32 is exact as a double, so both entries see the same points.
        xyz.push_back(pts.back().x);
        xyz.push_back(pts.back().y);
        xyz.push_back(pts.back().z);
    }
    const int32_t n = static_cast<int32_t>(xyz.size() / 3);
    std::vector<int32_t> want_labels;
    std::vector<uint8_t> want_core;
    const int32_t want = reference(xyz, eps, min_samples, metric, want_labels, want_core);
    std::vector<int32_t> labels(static_cast<size_t>(n));
    std::vector<uint8_t> core(static_cast<size_t>(n));
    vk_density_options opt{threads, (shape & 16) ? 1 : 0, min_samples, metric};
    for (int entry = 0; entry < 2; entry++) {
        // Raw doubles leave pts empty, so only the float entry can run.
        if (entry == 0 && kind == 2)
            continue;
        const int32_t g = entry == 0 ? vk_density3_i32(engine, n, pts.data(), eps, &opt, labels.data(), core.data())
                                     : vk_density3_f64(engine, n, xyz.data(), eps, &opt, labels.data(), core.data());
        if (g != want || labels != want_labels || core != want_core)
            abort();
        const vk_cluster3_stats *s = vk_cluster3_stats_get(engine);
        if (opt.stats && g > 0 && s == nullptr)
            abort();
        // Record k describes label k + 1, and its first must be a core point of that cluster. The
        // negated bounds test also rejects NaN.
        for (int32_t k = 0; opt.stats && k < g; k++)
            if (s[k].count < s[k].core_count || s[k].core_count < 1 ||
                want_labels[static_cast<size_t>(s[k].first)] != k + 1 || !want_core[static_cast<size_t>(s[k].first)] ||
                !(s[k].x_min <= s[k].x_max && s[k].y_min <= s[k].y_max && s[k].z_min <= s[k].z_max))
                abort();
    }
    return 0;
}
