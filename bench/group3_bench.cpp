/*
 * group3_bench: vk_group3 beside the plain sort-by-cell union-find
 * (cell_union_find3.h) on points in three dimensions.
 *
 * Workloads (points generated once per size, seeded), eps 5:
 *   uniform3    uniform in a cube sized for about 0.3 points a cell of side eps
 *   clustered3  1000 blobs (sums of uniforms, radius about 30 eps) and 10% uniform noise
 *
 * Each contender is timed warm (its buffers kept, after a warm-up call;
 * median of --reps calls), contenders taking turns call by call: vk_group3
 * on one thread and on all cores, and the baseline. Every result is checked
 * outside the timed interval against the baseline's labels; a mismatch
 * prints WRONG and the program exits with 1. Bytes per point are
 * vk_engine_bytes after one call on a fresh engine.
 *
 *   group3_bench [--sizes=1000000,10000000] [--reps=5] [--csv=FILE]
 *
 * The CSV has varkel_bench's columns: bench/results_file.py csv FILE puts
 * its figures into bench/results.jsonl.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cell_union_find3.h"
#include "varkel_engine.h"

namespace {

constexpr int32_t eps = 5;

struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int32_t below(int64_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
};

std::vector<xyz_pt> make(const std::string &workload, size_t n)
{
    rng r{n * 7 + workload.size()};
    std::vector<xyz_pt> p(n);
    const int64_t side = std::max<int64_t>(eps, static_cast<int64_t>(std::cbrt(static_cast<double>(n) / 0.3)) * eps);
    if (workload == "uniform3") {
        for (auto &q : p)
            q = {r.below(side), r.below(side), r.below(side)};
        return p;
    }
    std::vector<xyz_pt> centre(1000);
    for (auto &c : centre)
        c = {r.below(side), r.below(side), r.below(side)};
    const int64_t radius = 30 * eps;
    auto around = [&](int32_t c) {
        int64_t s = 0;
        for (int k = 0; k < 3; ++k)
            s += r.below(2 * radius + 1) - radius;
        return static_cast<int32_t>(c + s / 3);
    };
    for (size_t i = 0; i < n; ++i) {
        if (r.below(10) == 0) {
            p[i] = {r.below(side), r.below(side), r.below(side)};
            continue;
        }
        const xyz_pt &c = centre[static_cast<size_t>(r.below(1000))];
        p[i] = {around(c.x), around(c.y), around(c.z)};
    }
    return p;
}

double now_ns()
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct row {
    std::string workload;
    size_t n;
    double engine_ns, engine_all_ns, cell_uf_ns, engine_bytes;
    int32_t groups;
    bool wrong;
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<size_t> sizes{1'000'000, 10'000'000};
    int reps = 5;
    std::string csv;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const auto eq = arg.find('=');
        const std::string key = arg.substr(0, eq), val = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (key == "--sizes") {
            sizes.clear();
            for (size_t at = 0; at < val.size();) {
                size_t end = val.find(',', at);
                end = end == std::string::npos ? val.size() : end;
                sizes.push_back(static_cast<size_t>(std::stod(val.substr(at, end - at))));
                at = end + 1;
            }
        } else if (key == "--reps")
            reps = std::max(1, std::atoi(val.c_str()));
        else if (key == "--csv")
            csv = val;
        else {
            std::fprintf(stderr, "usage: group3_bench [--sizes=1000000,10000000] [--reps=5] [--csv=FILE]\n");
            return key == "--help" ? 0 : 2;
        }
    }

    std::vector<row> rows;
    bool any_wrong = false;
    std::printf("%-11s %10s %12s %12s %12s %8s %10s\n", "workload", "n", "vk_group3", "all cores", "cell-uf",
                "B/pt", "groups");
    for (const std::string workload : {"uniform3", "clustered3"})
        for (size_t n : sizes) {
            const std::vector<xyz_pt> p = make(workload, n);
            const int32_t N = static_cast<int32_t>(n);
            std::vector<int32_t> want(n), got(n), all(n);
            cell_union_find3 base;
            vk_engine *e = nullptr;
            if (vk_engine_create(&e) != 0)
                return 1;
            const vk_options one{1, 0}, every{0, 0};
            const int32_t G = base.group(N, p.data(), want.data(), eps);
            vk_group3(e, N, p.data(), eps, &one, got.data());
            const double bytes = static_cast<double>(vk_engine_bytes(e)) / static_cast<double>(n);
            vk_group3(e, N, p.data(), eps, &every, all.data());
            std::vector<double> t1, t0, tb;
            int32_t g1 = 0, g0 = 0;
            for (int k = 0; k < reps; ++k) {
                double t = now_ns();
                g1 = vk_group3(e, N, p.data(), eps, &one, got.data());
                t1.push_back((now_ns() - t) / static_cast<double>(n));
                t = now_ns();
                g0 = vk_group3(e, N, p.data(), eps, &every, all.data());
                t0.push_back((now_ns() - t) / static_cast<double>(n));
                t = now_ns();
                base.group(N, p.data(), want.data(), eps);
                tb.push_back((now_ns() - t) / static_cast<double>(n));
            }
            vk_engine_destroy(e);
            const bool wrong = g1 != G || g0 != G || got != want || all != want;
            any_wrong = any_wrong || wrong;
            rows.push_back({workload, n, median(t1), median(t0), median(tb), bytes, G, wrong});
            const row &r = rows.back();
            std::printf("%-11s %10zu %9.1f ns %9.1f ns %9.1f ns %8.1f %10d%s\n", r.workload.c_str(), r.n,
                        r.engine_ns, r.engine_all_ns, r.cell_uf_ns, r.engine_bytes, r.groups,
                        wrong ? "  WRONG" : "");
        }
    if (!csv.empty()) {
        FILE *f = std::fopen(csv.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", csv.c_str());
            return 1;
        }
        std::fprintf(f, "# group3_bench: vk_group3 beside cell_union_find3, warm, median of %d calls\n", reps);
        std::fprintf(f, "workload,n,eps,engine_ns,engine_all_ns,cell_uf_ns,engine_bytes,groups,wrong\n");
        for (const row &r : rows)
            std::fprintf(f, "%s,%zu,%d,%.2f,%.2f,%.2f,%.2f,%d,%s\n", r.workload.c_str(), r.n, eps, r.engine_ns,
                         r.engine_all_ns, r.cell_uf_ns, r.engine_bytes, r.groups, r.wrong ? "1" : "");
        std::fclose(f);
    }
    if (any_wrong) {
        std::fprintf(stderr, "some results were WRONG\n");
        return 1;
    }
    return 0;
}
