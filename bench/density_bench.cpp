/*
 * density_bench: times density grouping (vk_density_i32, vk_density_f64)
 * beside vk_group on the same points, on 1 and 2 threads.
 *
 * Workloads (points generated once per size, seeded):
 *   blobs      gaussian blobs with 10% uniform noise, float coordinates,
 *              euclidean, min_samples 5: the grouping users compare with
 *              scikit-learn's DBSCAN;
 *   blobs_int  the same points on an integer grid where eps is 4 units:
 *              vk_group(5) beside the density entries with chebyshev,
 *              min_samples 2 and eps 4 (the same grouping: the integer entry
 *              serves it by vk_group, the float entry by the density grid)
 *              and with euclidean, min_samples 5.
 * eps shrinks as 1/sqrt(n) so that a blob's centre keeps about 50 points
 * within eps at every size.
 *
 * Each contender is timed warm (one engine kept, after a warm-up call;
 * median of the rounds) and first (a fresh engine around one call, its pages
 * included; median). Contenders take turns round by round. Every result is
 * checked outside the timed interval: the vk_group-equivalent contenders
 * against vk_group's labels, the others against their own one-thread result;
 * a mismatch prints WRONG and the program exits with 1. Bytes per point are
 * vk_engine_bytes after one call on a fresh engine, every buffer counted.
 *
 *   density_bench [--sizes=100000,1000000] [--reps=5] [--firsts=3] [--workloads=blobs,blobs_int]
 *                 [--threads=1,2]
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include "varkel_engine.h"

namespace {

constexpr int max_team = 64;

struct bench_params {
    std::vector<int64_t> sizes = {100'000, 1'000'000};
    std::vector<std::string> workloads = {"blobs", "blobs_int"};
    int reps = 5;   // warm rounds timed, after one warm-up
    int firsts = 3; // fresh engines timed
    std::vector<int64_t> threads = {1, 2};
    uint64_t seed = 1;
    int blobs = 20;        // centres uniform in [0, 1000)^2
    double sigma = 10;     // standard deviation of a blob
    double noise = 0.10;   // share of uniform noise points
    double eps_at_1e6 = 0.5;
};

uint64_t splitmix(uint64_t &s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
double uniform(uint64_t &s) { return static_cast<double>(splitmix(s) >> 11) * 0x1p-53; }

std::vector<double> make_blobs(const bench_params &bp, int64_t n, uint64_t seed)
{
    uint64_t s = seed;
    std::vector<double> centres;
    for (int k = 0; k < 2 * bp.blobs; k++)
        centres.push_back(1000 * uniform(s));
    std::vector<double> xy(static_cast<size_t>(2 * n));
    for (int64_t i = 0; i < n; i++) {
        double x, y;
        if (uniform(s) < bp.noise) {
            x = 1000 * uniform(s);
            y = 1000 * uniform(s);
        } else {
            const size_t k = static_cast<size_t>(splitmix(s) % static_cast<uint64_t>(bp.blobs));
            const double r = std::sqrt(-2 * std::log(1 - uniform(s))) * bp.sigma, a = 2 * std::numbers::pi * uniform(s);
            x = centres[2 * k] + r * std::cos(a);
            y = centres[2 * k + 1] + r * std::sin(a);
        }
        xy[static_cast<size_t>(2 * i)] = x;
        xy[static_cast<size_t>(2 * i + 1)] = y;
    }
    return xy;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

struct outcome {
    int32_t g = 0;
    std::vector<int32_t> labels;
};

struct contender {
    std::string name;
    int threads;
    // Runs once on the engine into out (labels sized n): the timed call.
    std::function<int32_t(vk_engine *, int32_t *)> run;
    std::string check; // "group": must equal vk_group's labels; else its own one-thread result
    std::vector<double> warm = {}, first = {};
    double bytes_per_point = 0;
    bool wrong = false;
};

double peak_resident_mb()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return 0;
    return static_cast<double>(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024; // kilobytes on Linux
#endif
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

double load_average()
{
    double l = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1)
            l = -1;
        std::fclose(f);
    }
    return l;
}

bool run_size(const bench_params &bp, const std::string &workload, int64_t n)
{
    const double eps = bp.eps_at_1e6 * std::sqrt(1e6 / static_cast<double>(n));
    const std::vector<double> xy = make_blobs(bp, n, bp.seed + static_cast<uint64_t>(n));
    const int32_t n32 = static_cast<int32_t>(n);
    std::vector<contender> cs;
    std::vector<xy_pt> pts;
    std::vector<double> xy_int;
    const int32_t grid = 5; // vk_group threshold; chebyshev eps 4 gives the same grouping
    for (int64_t t : bp.threads) {
        const int threads = static_cast<int>(t);
        if (workload == "blobs") {
            cs.push_back({"density_f64 euclidean ms5", threads, [&, threads](vk_engine *e, int32_t *out) {
                              vk_density_options o{threads, 1, 5, VK_EUCLIDEAN};
                              return vk_density_f64(e, n32, xy.data(), eps, &o, out, nullptr);
                          }, "self"});
        } else {
            cs.push_back({"vk_group e=5", threads, [&, threads](vk_engine *e, int32_t *out) {
                              vk_options o{threads, 1};
                              return vk_group(e, n32, pts.data(), grid, &o, out);
                          }, "group"});
            cs.push_back({"density_i32 chebyshev ms2", threads, [&, threads](vk_engine *e, int32_t *out) {
                              vk_density_options o{threads, 1, 2, VK_CHEBYSHEV};
                              return vk_density_i32(e, n32, pts.data(), grid - 1, &o, out, nullptr);
                          }, "group"});
            cs.push_back({"density_f64 chebyshev ms2", threads, [&, threads](vk_engine *e, int32_t *out) {
                              vk_density_options o{threads, 1, 2, VK_CHEBYSHEV};
                              return vk_density_f64(e, n32, xy_int.data(), grid - 1, &o, out, nullptr);
                          }, "group"});
            cs.push_back({"density_i32 euclidean ms5", threads, [&, threads](vk_engine *e, int32_t *out) {
                              vk_density_options o{threads, 1, 5, VK_EUCLIDEAN};
                              return vk_density_i32(e, n32, pts.data(), grid - 1, &o, out, nullptr);
                          }, "self"});
        }
    }
    if (workload == "blobs_int") {
        const double scale = 4 / eps; // eps becomes 4 grid units
        pts.resize(static_cast<size_t>(n));
        xy_int.resize(static_cast<size_t>(2 * n));
        for (size_t i = 0; i < pts.size(); i++) {
            pts[i] = {static_cast<int32_t>(std::lround(xy[2 * i] * scale)), static_cast<int32_t>(std::lround(xy[2 * i + 1] * scale))};
            xy_int[2 * i] = pts[i].x;
            xy_int[2 * i + 1] = pts[i].y;
        }
    }

    // The references: vk_group's labels, and each contender's own one-thread result.
    std::vector<int32_t> out(static_cast<size_t>(n));
    std::vector<int32_t> group_ref;
    std::vector<std::vector<int32_t>> self_ref(cs.size());
    if (workload == "blobs_int") {
        vk_engine *e;
        if (vk_engine_create(&e) != 0)
            return false;
        vk_options o{1, 0};
        group_ref.resize(static_cast<size_t>(n));
        vk_group(e, n32, pts.data(), grid, &o, group_ref.data());
        vk_engine_destroy(e);
    }
    auto verify = [&](size_t k, int32_t g) {
        contender &c = cs[k];
        if (g < 0) {
            c.wrong = true;
            return;
        }
        if (c.check == "group") {
            if (out != group_ref)
                c.wrong = true;
            return;
        }
        // Own one-thread result: the first contender of this name with one thread.
        size_t base = k;
        for (size_t j = 0; j < cs.size(); j++)
            if (cs[j].name == c.name && cs[j].threads == 1)
                base = j;
        if (self_ref[base].empty())
            self_ref[base] = out;
        else if (out != self_ref[base])
            c.wrong = true;
    };

    std::vector<vk_engine *> warm_engines(cs.size());
    for (auto &e : warm_engines)
        if (vk_engine_create(&e) != 0)
            return false;
    for (int round = -1; round < std::max(bp.reps, bp.firsts); round++) {
        for (size_t k = 0; k < cs.size(); k++) {
            if (round < bp.reps) {
                double t0 = now();
                int32_t g = cs[k].run(warm_engines[k], out.data());
                double t1 = now();
                if (round >= 0)
                    cs[k].warm.push_back((t1 - t0) * 1e9 / static_cast<double>(n));
                verify(k, g);
            }
            if (round >= 0 && round < bp.firsts) {
                double t0 = now();
                vk_engine *e;
                if (vk_engine_create(&e) != 0)
                    return false;
                int32_t g = cs[k].run(e, out.data());
                double t1 = now();
                cs[k].bytes_per_point = static_cast<double>(vk_engine_bytes(e)) / static_cast<double>(n);
                vk_engine_destroy(e);
                cs[k].first.push_back((t1 - t0) * 1e9 / static_cast<double>(n));
                verify(k, g);
            }
        }
    }
    for (auto e : warm_engines)
        vk_engine_destroy(e);

    bool ok = true;
    double group_warm[max_team + 1];
    std::fill(group_warm, group_warm + max_team + 1, NAN);
    for (size_t k = 0; k < cs.size(); k++)
        if (cs[k].name.rfind("vk_group", 0) == 0)
            group_warm[std::clamp(cs[k].threads, 0, max_team)] = median(cs[k].warm);
    std::printf("\n%s n=%lld eps=%.4g (load %.2f)\n", workload.c_str(), static_cast<long long>(n), eps, load_average());
    std::printf("  %-28s %3s %12s %12s %8s %10s %10s\n", "contender", "thr", "warm ns/pt", "first ns/pt", "B/pt",
                "x vk_group", "x 1 thread");
    for (size_t k = 0; k < cs.size(); k++) {
        const contender &c = cs[k];
        const double w = median(c.warm), f = median(c.first);
        double single = NAN;
        for (size_t j = 0; j < cs.size(); j++)
            if (cs[j].name == c.name && cs[j].threads == 1)
                single = median(cs[j].warm);
        std::printf("  %-28s %3d %12.1f %12.1f %8.1f %10.2f %10.2f%s\n", c.name.c_str(), c.threads, w, f,
                    c.bytes_per_point, w / group_warm[std::clamp(c.threads, 0, max_team)], single / w, c.wrong ? "  WRONG" : "");
        ok = ok && !c.wrong;
    }
    return ok;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos)
            comma = s.size();
        if (comma > at)
            out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    bench_params bp;
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        auto value = [&](const char *name) -> const char * {
            const size_t len = std::strlen(name);
            return arg.compare(0, len, name) == 0 ? arg.c_str() + len : nullptr;
        };
        if (const char *v = value("--sizes=")) {
            bp.sizes.clear();
            for (const auto &s : split(v))
                bp.sizes.push_back(std::atoll(s.c_str()));
        } else if (const char *v2 = value("--reps=")) {
            bp.reps = std::atoi(v2);
        } else if (const char *v3 = value("--firsts=")) {
            bp.firsts = std::atoi(v3);
        } else if (const char *v4 = value("--workloads=")) {
            bp.workloads = split(v4);
        } else if (const char *v5 = value("--threads=")) {
            bp.threads.clear();
            for (const auto &s : split(v5))
                bp.threads.push_back(std::atoll(s.c_str()));
        } else {
            std::fprintf(stderr, "usage: density_bench [--sizes=N,...] [--reps=R] [--firsts=F] [--workloads=blobs,blobs_int] [--threads=1,2]\n");
            return 2;
        }
    }
    std::printf("cpu: %s, %u hardware threads\n", cpu_model().c_str(), std::thread::hardware_concurrency());
#if defined(__clang__)
    std::printf("compiler: clang %s\n", __clang_version__);
#else
    std::printf("compiler: g++ %s\n", __VERSION__);
#endif
    bool ok = true;
    for (const auto &w : bp.workloads)
        for (int64_t n : bp.sizes)
            ok = run_size(bp, w, n) && ok;
    std::printf("\npeak resident memory: %.1f MB\n", peak_resident_mb());
    if (!ok)
        std::printf("WRONG results above\n");
    return ok ? 0 : 1;
}
