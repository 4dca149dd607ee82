// Fuzz target: bytes become a metric, min_samples, eps and points (small
// integers full of ties, full 32-bit integers, or raw doubles); the density
// entries must give the all-pairs reference's labels and core flags, the
// integer entry the float entry's, on 1 to 4 threads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "density_oracle.h"
#include "fuzz_input.h"
#include "varkel_engine.h"

namespace {

double take_double(const uint8_t *&data, size_t &size)
{
    uint64_t lo = static_cast<uint32_t>(take32(data, size));
    uint64_t hi = static_cast<uint32_t>(take32(data, size));
    double v;
    const uint64_t bits = hi << 32 | lo;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? v : 0.0;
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
    const int metric = mode % 3;
    const int kind = (mode / 3) % 3; // 0 small integers, 1 any int32, 2 doubles
    const int32_t ms_choices[] = {1, 2, 3, 4, 5, 8, 20, 1000};
    const int32_t min_samples = ms_choices[(mode >> 5) & 7];
    const int threads = 1 + (shape & 3);
    // eps: a small step (ties with small integers), a raw 32-bit value, or raw double bits.
    double eps;
    switch ((shape >> 2) & 3) {
    case 0: eps = 0.25 * (1 + static_cast<uint32_t>(take32(data, size)) % 40); break;
    case 1: eps = static_cast<double>(static_cast<uint32_t>(take32(data, size))) + 0.5; break;
    default: eps = std::fabs(take_double(data, size)); break;
    }
    if (!(eps > 0))
        eps = 1;
    std::vector<xy_pt> pts;
    std::vector<double> xy;
    while (size >= 2 && xy.size() < 2 * 200) {
        if (kind == 0) {
            pts.push_back({static_cast<int8_t>(data[0]) / 8, static_cast<int8_t>(data[1]) / 8});
            data += 2;
            size -= 2;
        } else if (kind == 1) {
            const int32_t x = take32(data, size);
            pts.push_back({x, take32(data, size)});
        } else {
            xy.push_back(take_double(data, size));
            xy.push_back(take_double(data, size));
            continue;
        }
        xy.push_back(pts.back().x);
        xy.push_back(pts.back().y);
    }
    const int32_t n = static_cast<int32_t>(xy.size() / 2);
    const oracle::density_result want = oracle::density(xy, eps, min_samples, metric);
    std::vector<int32_t> labels(static_cast<size_t>(n));
    std::vector<uint8_t> core(static_cast<size_t>(n));
    vk_density_options opt{threads, (shape & 16) ? 1 : 0, min_samples, metric};
    for (int entry = 0; entry < 2; entry++) {
        if (entry == 0 && kind == 2)
            continue;
        const int32_t g = entry == 0 ? vk_density_i32(engine, n, pts.data(), eps, &opt, labels.data(), core.data())
                                     : vk_density_f64(engine, n, xy.data(), eps, &opt, labels.data(), core.data());
        if (g != want.clusters || labels != want.labels || core != want.core)
            abort();
        const vk_cluster_stats *s = vk_cluster_stats_get(engine);
        if (opt.stats && g > 0 && s == nullptr)
            abort();
        for (int32_t k = 0; opt.stats && k < g; k++)
            if (s[k].count < s[k].core_count || s[k].core_count < 1 || want.labels[static_cast<size_t>(s[k].first)] != k + 1 ||
                !want.core[static_cast<size_t>(s[k].first)])
                abort();
    }
    return 0;
}
