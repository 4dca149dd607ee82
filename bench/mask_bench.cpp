// vk_label_mask beside the points route it replaced (the set pixels as points,
// vk_group, the groups painted back and numbered by first pixel) on a square
// random mask, eps 2. Every timed result is checked against the first
// route's labels, so a fast wrong answer never counts.
//
//   mask_bench [--side=4096] [--reps=9] [--firsts=3] [--only=mask|points] [--threads=1]
//
// Warm calls take turns (points, mask, points, ...) so a change of load falls
// on both; first calls run on a fresh engine each. Bytes a pixel: what the
// engine holds after the call plus, for the points route, its points, groups
// and numbering (the label image, 4 bytes a pixel, is the output of both).
// --only runs one route --reps times, untimed, for perf or valgrind --tool=callgrind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varkel_engine.h"

namespace {

struct params {
    int64_t side = 4096; // the mask is side x side
    int reps = 9;        // warm calls of each route, medians reported
    int firsts = 3;      // first calls on a fresh engine, medians reported
    int threads = 1;     // the mask entry's threads (the points route: vk_group's)
    std::string only;    // "mask" or "points": one call of that route, no timing
};

std::vector<uint8_t> make_mask(int64_t side, double density, uint64_t seed)
{
    std::vector<uint8_t> m(static_cast<size_t>(side * side));
    uint64_t s = seed;
    const uint64_t cut = static_cast<uint64_t>(density * 18446744073709551615.0);
    for (auto &b : m) {
        s += 0x9e3779b97f4a7c15ULL;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        b = (z ^ (z >> 31)) < cut ? 1 : 0;
    }
    return m;
}

// The points route as the Python module ran it: points, vk_group, painting in raster order.
struct points_route {
    std::vector<xy_pt> pts;
    std::vector<int32_t> groups, number;
    int32_t run(vk_engine *e, const uint8_t *m, int32_t h, int32_t w, int threads, int32_t *labels)
    {
        pts.clear();
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                if (m[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)])
                    pts.push_back({x, y});
        const int32_t n = static_cast<int32_t>(pts.size());
        groups.resize(pts.size());
        vk_options opt{threads, 0};
        const int32_t G = vk_group(e, n, pts.data(), 2, &opt, groups.data());
        if (G < 0)
            return G;
        number.assign(static_cast<size_t>(G) + 1, 0);
        std::memset(labels, 0, sizeof(int32_t) * static_cast<size_t>(h) * static_cast<size_t>(w));
        int32_t objects = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t g = groups[static_cast<size_t>(i)];
            const int32_t k = g == 0 ? ++objects : number[static_cast<size_t>(g)] != 0 ? number[static_cast<size_t>(g)] : (number[static_cast<size_t>(g)] = ++objects);
            labels[static_cast<size_t>(pts[static_cast<size_t>(i)].y) * static_cast<size_t>(w) + static_cast<size_t>(pts[static_cast<size_t>(i)].x)] = k;
        }
        return objects;
    }
    size_t bytes() const
    {
        return pts.capacity() * sizeof(xy_pt) + (groups.capacity() + number.capacity()) * sizeof(int32_t);
    }
};

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    params P;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&](const char *k) { return a.rfind(k, 0) == 0 ? a.c_str() + std::strlen(k) : nullptr; };
        if (const char *v = val("--side="))
            P.side = std::atoll(v);
        else if (const char *v = val("--reps="))
            P.reps = std::atoi(v);
        else if (const char *v = val("--firsts="))
            P.firsts = std::atoi(v);
        else if (const char *v = val("--threads="))
            P.threads = std::atoi(v);
        else if (const char *v = val("--only="))
            P.only = v;
        else {
            std::fprintf(stderr, "mask_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const int32_t h = static_cast<int32_t>(P.side), w = static_cast<int32_t>(P.side);
    const double pixels = static_cast<double>(P.side * P.side);
    int status = 0;
    for (double density : {0.01, 0.5}) {
        const std::vector<uint8_t> m = make_mask(P.side, density, 1);
        std::vector<int32_t> want(m.size()), got(m.size());
        vk_engine *pe = nullptr, *me = nullptr;
        if (vk_engine_create(&pe) != 0 || vk_engine_create(&me) != 0)
            return 1;
        points_route route;
        vk_options opt{P.threads, 0};
        if (!P.only.empty()) {
            int32_t g = 0;
            for (int r = 0; r < P.reps; ++r)
                g = P.only == "points" ? route.run(pe, m.data(), h, w, P.threads, got.data())
                                       : vk_label_mask(me, h, w, m.data(), w, 2, &opt, got.data());
            std::printf("%s: %d objects at density %g\n", P.only.c_str(), g, density);
            vk_engine_destroy(pe);
            vk_engine_destroy(me);
            continue;
        }
        const int32_t n = route.run(pe, m.data(), h, w, P.threads, want.data());
        std::vector<double> tp, tm;
        for (int r = 0; r < P.reps; ++r) {
            for (int k = 0; k < 2; ++k) {
                const bool mask_turn = (k + r) % 2 == 1;
                std::fill(got.begin(), got.end(), -1);
                const auto t = std::chrono::steady_clock::now();
                const int32_t g = mask_turn ? vk_label_mask(me, h, w, m.data(), w, 2, &opt, got.data())
                                            : route.run(pe, m.data(), h, w, P.threads, got.data());
                (mask_turn ? tm : tp).push_back(ms_since(t));
                if (g != n || got != want) {
                    std::fprintf(stderr, "mask_bench: %s route differs at density %g\n", mask_turn ? "mask" : "points",
                                 density);
                    status = 1;
                }
            }
        }
        const double bytes_points = static_cast<double>(vk_engine_bytes(pe) + static_cast<int64_t>(route.bytes()));
        const double bytes_mask = static_cast<double>(vk_engine_bytes(me));
        vk_engine_destroy(pe);
        vk_engine_destroy(me);
        std::vector<double> fp, fm;
        for (int r = 0; r < P.firsts; ++r) {
            for (int k = 0; k < 2; ++k) {
                vk_engine *e = nullptr;
                if (vk_engine_create(&e) != 0)
                    return 1;
                points_route fresh;
                const auto t = std::chrono::steady_clock::now();
                const int32_t g = k == 1 ? vk_label_mask(e, h, w, m.data(), w, 2, &opt, got.data())
                                         : fresh.run(e, m.data(), h, w, P.threads, got.data());
                (k == 1 ? fm : fp).push_back(ms_since(t));
                if (g != n || got != want)
                    status = 1;
                vk_engine_destroy(e);
            }
        }
        std::printf("%lldx%lld mask, density %g, %d objects, eps 2, %d thread(s)\n", static_cast<long long>(P.side),
                    static_cast<long long>(P.side), density, n, P.threads);
        std::printf("  points route  warm %8.2f ms (%5.2f ns/pixel)  first %8.2f ms  held %5.2f B/pixel\n",
                    median(tp), median(tp) * 1e6 / pixels, median(fp), bytes_points / pixels);
        std::printf("  mask entry    warm %8.2f ms (%5.2f ns/pixel)  first %8.2f ms  held %5.2f B/pixel\n",
                    median(tm), median(tm) * 1e6 / pixels, median(fm), bytes_mask / pixels);
        std::printf("  ratio (points / mask): warm %.2fx, first %.2fx\n", median(tp) / median(tm),
                    median(fp) / median(fm));
    }
    return status;
}
