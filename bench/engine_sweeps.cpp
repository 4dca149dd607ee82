/*
 * engine_sweeps: two sweeps of the fast engine alone, each contender timed
 * in turns run by run so that a disturbance falls on all alike.
 *
 *   --sweep=threads  10^2 to 10^5 points (uniform, two neighbours a point,
 *                    eps 5): threads 1, 2 and 0 (all cores), warm, each on an
 *                    engine of its own, and the first call on a fresh engine
 *                    with threads 0. Ratios over threads 1: above 1 is slower.
 *   --sweep=eps      eps 2 to 2^20 at 10^6 and 10^7 points (uniform over a
 *                    square sized for two neighbours a point), one thread,
 *                    warm and first call. Ratios over the smallest eps.
 *
 * Every result is compared with group_points on the same points outside the
 * timed interval; a difference prints WRONG and the program exits with 1.
 * The load average is printed before and after: read the ratios.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "varkel.h"
#include "varkel_engine.h"

namespace {

struct sweep_params {
    std::string sweep = "threads";
    std::vector<int64_t> sizes;       // empty: the sweep's own
    int64_t points_per_round = 400'000; // small calls are repeated within a timed run up to this
    int rounds = 9;                   // timed rounds; the median is reported
    int firsts = 3;                   // first calls on fresh engines
    int eps_max_log = 20;
    bool check = true;
};

struct rng_t {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
};

// n points uniform over a square in which a point has two neighbours on average:
// side^2 = n (2 eps - 1)^2 / 2. Empty when the square exceeds the int32 plane.
std::vector<xy_pt> uniform(int64_t n, int32_t eps, uint64_t seed)
{
    const double around = (2.0 * eps - 1) * (2.0 * eps - 1);
    const double side = std::ceil(std::sqrt(static_cast<double>(n) * around / 2.0));
    if (side > 4294967295.0)
        return {};
    const uint64_t s = static_cast<uint64_t>(side);
    rng_t rng{seed};
    std::vector<xy_pt> pts(static_cast<size_t>(n));
    for (xy_pt &p : pts)
        p = {static_cast<int32_t>(INT32_MIN + static_cast<int64_t>(rng.next() % s)),
             static_cast<int32_t>(INT32_MIN + static_cast<int64_t>(rng.next() % s))};
    return pts;
}

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string loadavg()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a.empty() ? "unknown" : a + " " + b + " " + c;
}

std::vector<int32_t> reference(const std::vector<xy_pt> &pts, int32_t eps)
{
    qrv_t *ctx = nullptr;
    std::vector<int32_t> groups(pts.size());
    if (ctx_create(&ctx) != 0)
        return {};
    std::vector<xy_pt> copy = pts;
    group_points(ctx, static_cast<int32_t>(copy.size()), copy.data(), groups.data(), eps);
    ctx_destroy(ctx);
    return groups;
}

// One timed contender: an engine kept warm, or none for first calls.
struct runner {
    runner(const char *name, int threads) : name(name), threads(threads) {}
    const char *name;
    int threads;
    vk_engine *engine = nullptr;
    std::vector<double> times;
};

bool same(const std::vector<int32_t> &want, const std::vector<int32_t> &got, const char *who, int64_t n, int32_t eps)
{
    if (want.empty() || want == got)
        return true;
    fprintf(stderr, "WRONG %s n=%lld eps=%d\n", who, static_cast<long long>(n), eps);
    return false;
}

// @return false on a wrong result. Prints one row: medians in ns a point, then ratios.
bool measure(const sweep_params &sp, const std::vector<xy_pt> &pts, int32_t eps, std::vector<runner> &rs,
             double &first_ns)
{
    const int64_t n = static_cast<int64_t>(pts.size());
    const int32_t count = static_cast<int32_t>(n);
    const int reps = static_cast<int>(std::max<int64_t>(1, sp.points_per_round / n));
    std::vector<int32_t> want = sp.check ? reference(pts, eps) : std::vector<int32_t>{};
    std::vector<int32_t> got(pts.size());
    bool ok = true;
    for (runner &r : rs) {
        vk_engine_create(&r.engine);
        vk_options o{r.threads, 0};
        vk_group(r.engine, count, pts.data(), eps, &o, got.data()); // warm-up
        ok = same(want, got, r.name, n, eps) && ok;
    }
    std::vector<double> firsts;
    for (int round = 0; round < std::max(sp.rounds, sp.firsts); ++round) {
        for (runner &r : rs) {
            if (round >= sp.rounds)
                break;
            vk_options o{r.threads, 0};
            const double t0 = now_s();
            for (int k = 0; k < reps; ++k)
                vk_group(r.engine, count, pts.data(), eps, &o, got.data());
            r.times.push_back((now_s() - t0) / reps / static_cast<double>(n) * 1e9);
            ok = same(want, got, r.name, n, eps) && ok;
        }
        if (round < sp.firsts) {
            vk_options o{rs.back().threads, 0};
            const double t0 = now_s();
            vk_engine *e = nullptr;
            vk_engine_create(&e);
            vk_group(e, count, pts.data(), eps, &o, got.data());
            vk_engine_destroy(e);
            firsts.push_back((now_s() - t0) / static_cast<double>(n) * 1e9);
            ok = same(want, got, "first", n, eps) && ok;
        }
    }
    for (runner &r : rs) {
        vk_engine_destroy(r.engine);
        r.engine = nullptr;
    }
    first_ns = median(firsts);
    return ok;
}

bool threads_sweep(const sweep_params &sp)
{
    std::vector<int64_t> sizes = sp.sizes;
    if (sizes.empty())
        sizes = {100, 300, 1000, 3000, 10'000, 30'000, 100'000};
    printf("%9s | %9s %9s %9s %9s | %7s %7s %7s\n", "n", "1 thr", "2 thr", "all", "first", "2/1", "all/1",
           "first/w");
    bool ok = true;
    for (int64_t n : sizes) {
        std::vector<xy_pt> pts = uniform(n, 5, 7 + static_cast<uint64_t>(n));
        std::vector<runner> rs = {{"threads 1", 1}, {"threads 2", 2}, {"threads 0", 0}};
        double first = 0;
        ok = measure(sp, pts, 5, rs, first) && ok;
        const double t1 = median(rs[0].times), t2 = median(rs[1].times), t0 = median(rs[2].times);
        printf("%9lld | %9.1f %9.1f %9.1f %9.1f | %7.2f %7.2f %7.2f\n", static_cast<long long>(n), t1, t2, t0, first,
               t2 / t1, t0 / t1, first / t0);
        fflush(stdout);
    }
    return ok;
}

bool eps_sweep(const sweep_params &sp)
{
    std::vector<int64_t> sizes = sp.sizes;
    if (sizes.empty())
        sizes = {1'000'000, 10'000'000};
    std::vector<int32_t> eps_list;
    for (int k = 1; k <= sp.eps_max_log; ++k) {
        eps_list.push_back(int32_t{1} << k);
        if (k >= 6 && k < sp.eps_max_log)
            eps_list.push_back((int32_t{1} << k) + 1);
    }
    printf("%9s %8s | %9s %9s | %8s %8s\n", "n", "eps", "warm", "first", "warm/eps2", "first/w");
    bool ok = true;
    for (int64_t n : sizes) {
        double base = 0;
        for (int32_t eps : eps_list) {
            std::vector<xy_pt> pts = uniform(n, eps, 11 + static_cast<uint64_t>(eps));
            if (pts.empty()) {
                printf("%9lld %8d | %9s (the square would not fit in int32)\n", static_cast<long long>(n), eps, "-");
                continue;
            }
            std::vector<runner> rs = {{"threads 1", 1}};
            double first = 0;
            ok = measure(sp, pts, eps, rs, first) && ok;
            const double w = median(rs[0].times);
            if (base == 0)
                base = w;
            printf("%9lld %8d | %9.1f %9.1f | %8.2f %8.2f\n", static_cast<long long>(n), eps, w, first, w / base,
                   first / w);
            fflush(stdout);
        }
    }
    return ok;
}

std::vector<int64_t> split_sizes(const std::string &s)
{
    std::vector<int64_t> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = std::min(s.find(',', at), s.size());
        out.push_back(std::llround(std::strtod(s.substr(at, comma - at).c_str(), nullptr)));
        at = comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    sweep_params sp;
    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        if (arg.rfind("--sweep=", 0) == 0)
            sp.sweep = arg.substr(8);
        else if (arg.rfind("--sizes=", 0) == 0)
            sp.sizes = split_sizes(arg.substr(8));
        else if (arg.rfind("--rounds=", 0) == 0)
            sp.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.rfind("--firsts=", 0) == 0)
            sp.firsts = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.rfind("--eps-max-log=", 0) == 0)
            sp.eps_max_log = std::clamp(std::atoi(arg.c_str() + 14), 1, 30);
        else if (arg == "--no-check")
            sp.check = false;
        else {
            printf("usage: %s [--sweep=threads|eps] [--sizes=1e2,1e3] [--rounds=N] [--firsts=N]\n"
                   "          [--eps-max-log=K] [--no-check]\n",
                   argv[0]);
            return arg == "--help" ? 0 : 2;
        }
    }
    printf("# load average before: %s\n# ns per point, medians of %d interleaved rounds\n", loadavg().c_str(),
           sp.rounds);
    bool ok = sp.sweep == "eps" ? eps_sweep(sp) : threads_sweep(sp);
    printf("# load average after: %s\n", loadavg().c_str());
    if (!ok)
        fprintf(stderr, "some results were WRONG\n");
    return ok ? 0 : 1;
}
