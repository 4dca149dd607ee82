/*
 * engine_sweeps: two sweeps of the fast engine alone, each contender timed
 * in turns run by run so that a disturbance falls on all alike.
 *
 *   --sweep=threads  every path on the benchmark's workloads (uniform,
 *                    clustered, dense image, checkerboard, diagonal, pairs;
 *                    density grouping; masks) at 10^4 to 10^6 points, and
 *                    uniform eps 5 from 10^2: threads 1, 2 and 0 (all cores),
 *                    warm, each on an engine of its own, and the first call on
 *                    a fresh engine with threads 0. Ratios over threads 1:
 *                    above 1 is slower. A row whose threads 0 ratio is above
 *                    1 is a call the thread table (lib/engine/threads.h)
 *                    should keep on one thread.
 *   --sweep=eps      eps 2 to 2^20 at 10^6 and 10^7 points (uniform over a
 *                    square sized for two neighbours a point), one thread,
 *                    warm and first call. Ratios over the smallest eps.
 *
 * Every vk_group result is compared with group_points on the same points
 * outside the timed interval, every other result with one thread's; a
 * difference prints WRONG and the program exits with 1. The load average is
 * printed before and after: read the ratios.
 *
 *   --only=WORKLOAD  one warm-up and one call of that workload at the first
 *                    of --sizes, --threads threads, untimed and unchecked:
 *                    for valgrind --tool=callgrind --toggle-collect=vk_group
 *                    (or vk_label_mask, vk_density_f64, vk_density3_f64).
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
    std::string only;                 // one workload, one call, untimed (for callgrind)
    int threads = 1;                  // with --only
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
    uint64_t below(uint64_t m) { return next() % m; }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double normal() { return std::sqrt(-2 * std::log(1 - uniform())) * std::cos(6.283185307179586 * uniform()); }
};

template <typename T> void shuffle(std::vector<T> &v, rng_t &rng)
{
    for (size_t i = v.size(); i > 1; i--)
        std::swap(v[i - 1], v[rng.below(i)]);
}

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

// About n pixels of a square image, each set with probability p, in raster order.
std::vector<xy_pt> bit_image(int64_t n, double p, rng_t &rng)
{
    const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n) / p)));
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t y = 0; y < side && static_cast<int64_t>(pts.size()) < n; y++)
        for (int64_t x = 0; x < side && static_cast<int64_t>(pts.size()) < n; x++)
            if (rng.uniform() < p)
                pts.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y)});
    return pts;
}

// Gaussian blobs of `size` points whose centres lie about 10 sigma apart.
std::vector<xy_pt> blobs(int64_t n, int64_t size, double sigma, rng_t &rng)
{
    const int64_t count = std::max<int64_t>(1, (n + size - 1) / size);
    const double side = 10.0 * sigma * std::sqrt(static_cast<double>(count));
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    double cx = 0, cy = 0;
    for (int64_t i = 0; i < n; i++) {
        if (i % size == 0) {
            cx = rng.uniform() * side;
            cy = rng.uniform() * side;
        }
        pts.push_back({static_cast<int32_t>(std::lround(cx + sigma * rng.normal())),
                       static_cast<int32_t>(std::lround(cy + sigma * rng.normal()))});
    }
    shuffle(pts, rng);
    return pts;
}

// Two-point boxes on diagonal lines of cells, each diagonally next to the next, never touching.
std::vector<xy_pt> diagonal_boxes(int64_t n, int32_t eps, rng_t &rng)
{
    const int64_t boxes = (n + 1) / 2, line = std::min<int64_t>(boxes, 250'000);
    const int64_t jitter = eps / 8 + 1;
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t b = 0; static_cast<int64_t>(pts.size()) < n; b++) {
        const int64_t xi = b % line, yi = b % line + 3 * (b / line);
        const int64_t x = xi * eps + INT32_MIN, y = yi * eps + INT32_MIN;
        const int64_t up = b == 0 ? 0 : static_cast<int64_t>(rng.below(static_cast<uint64_t>(jitter)));
        const int64_t down = b == 0 ? 0 : static_cast<int64_t>(rng.below(static_cast<uint64_t>(jitter)));
        pts.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y + eps - 1 - up)});
        if (static_cast<int64_t>(pts.size()) < n)
            pts.push_back({static_cast<int32_t>(x + eps - 1), static_cast<int32_t>(y + down)});
    }
    shuffle(pts, rng);
    return pts;
}

// Two points in every other cell of a square, each cell's four diagonal neighbours exactly eps away in x.
std::vector<xy_pt> checkerboard(int64_t n, int32_t eps, rng_t &rng)
{
    const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t c = 0; static_cast<int64_t>(pts.size()) < n; c++) {
        const int64_t yi = c / (side / 2 + 1), xi = 2 * (c % (side / 2 + 1)) + yi % 2;
        for (int k = 0; k < 2 && static_cast<int64_t>(pts.size()) < n; k++)
            pts.push_back({static_cast<int32_t>(xi * eps + eps / 2),
                           static_cast<int32_t>(yi * eps + (c == 0 && k == 0 ? 0
                                                                             : static_cast<int64_t>(rng.below(
                                                                                   static_cast<uint64_t>(eps)))))});
    }
    shuffle(pts, rng);
    return pts;
}

// Pairs of points side by side, 15 apart on a grid: n / 2 groups.
std::vector<xy_pt> pairs(int64_t n, rng_t &rng)
{
    const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n) / 2)));
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t c = 0; static_cast<int64_t>(pts.size()) < n; c++) {
        const int32_t x = static_cast<int32_t>(15 * (c % side) + static_cast<int64_t>(rng.below(9)));
        const int32_t y = static_cast<int32_t>(15 * (c / side) + static_cast<int64_t>(rng.below(9)));
        pts.push_back({x, y});
        if (static_cast<int64_t>(pts.size()) < n)
            pts.push_back({x + 1, y});
    }
    shuffle(pts, rng);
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

// What one call is given: points for vk_group and vk_density_i32, doubles for vk_density_f64 (and
// vk_density3_f64, three a point), or a mask.
enum class entry { group, density_i32, density_f64, density3_f64, mask };
struct input {
    entry kind = entry::group;
    int32_t eps = 1;
    double density_eps = 1;
    int32_t min_samples = 1, metric = VK_EUCLIDEAN;
    std::vector<xy_pt> pts;
    std::vector<double> xy;
    std::vector<uint8_t> mask;
    int32_t side = 0; // the mask is side x side
    // Items a call labels: points or pixels.
    int64_t items() const { return kind == entry::mask ? int64_t{side} * side : kind == entry::density_f64 ? static_cast<int64_t>(xy.size() / 2) : kind == entry::density3_f64 ? static_cast<int64_t>(xy.size() / 3) : static_cast<int64_t>(pts.size()); }
};

int32_t call(vk_engine *e, const input &in, int threads, int32_t *out)
{
    switch (in.kind) {
    case entry::group: {
        vk_options o{threads, 0};
        return vk_group(e, static_cast<int32_t>(in.pts.size()), in.pts.data(), in.eps, &o, out);
    }
    case entry::mask: {
        vk_options o{threads, 0};
        return vk_label_mask(e, in.side, in.side, in.mask.data(), in.side, in.eps, &o, out);
    }
    case entry::density_i32: {
        vk_density_options o{threads, 0, in.min_samples, in.metric};
        return vk_density_i32(e, static_cast<int32_t>(in.pts.size()), in.pts.data(), in.density_eps, &o, out,
                              nullptr);
    }
    case entry::density3_f64: {
        vk_density_options o{threads, 0, in.min_samples, in.metric};
        return vk_density3_f64(e, static_cast<int32_t>(in.xy.size() / 3), in.xy.data(), in.density_eps, &o, out,
                               nullptr);
    }
    default: {
        vk_density_options o{threads, 0, in.min_samples, in.metric};
        return vk_density_f64(e, static_cast<int32_t>(in.xy.size() / 2), in.xy.data(), in.density_eps, &o, out,
                              nullptr);
    }
    }
}

struct workload {
    const char *name;
    const char *path; // the path the engine takes for it
    input (*make)(int64_t n, uint64_t seed);
};

input points(int32_t eps, std::vector<xy_pt> pts)
{
    input in;
    in.eps = eps;
    in.pts = std::move(pts);
    return in;
}

input square_mask(int64_t n, double p, int32_t eps, uint64_t seed)
{
    input in;
    in.kind = entry::mask;
    in.eps = eps;
    in.side = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    in.mask.resize(static_cast<size_t>(in.side) * static_cast<size_t>(in.side));
    rng_t rng{seed};
    for (uint8_t &b : in.mask)
        b = rng.uniform() < p ? 1 : 0;
    return in;
}

// Density: about six points within eps 1 of each, over a square of doubles.
input density_uniform(int64_t n, uint64_t seed)
{
    input in;
    in.kind = entry::density_f64;
    in.min_samples = 5;
    in.density_eps = 1.0;
    const double side = std::sqrt(static_cast<double>(n) * 3.141592653589793 / 6.0);
    rng_t rng{seed};
    in.xy.resize(2 * static_cast<size_t>(n));
    for (double &v : in.xy)
        v = rng.uniform() * side;
    return in;
}

// Density in space: 300 gaussian blobs (sigma 2) in a cube of side 100 and 10% uniform noise, eps 0.5,
// min_samples 5: about a dozen points within eps of a blob's centre, the noise alone.
input density3_blobs(int64_t n, uint64_t seed)
{
    input in;
    in.kind = entry::density3_f64;
    in.min_samples = 5;
    in.density_eps = 0.5;
    rng_t rng{seed};
    std::vector<double> centres(3 * 300);
    for (double &c : centres)
        c = rng.uniform() * 100.0;
    in.xy.resize(3 * static_cast<size_t>(n));
    for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        const bool noise = rng.uniform() < 0.1;
        const size_t b = static_cast<size_t>(rng.below(300));
        for (size_t a = 0; a < 3; a++)
            in.xy[3 * i + a] = noise ? rng.uniform() * 100.0 : centres[3 * b + a] + 2.0 * rng.normal();
    }
    return in;
}

const workload all_workloads[] = {
    {"uniform_eps5", "sort", [](int64_t n, uint64_t s) { return points(5, uniform(n, 5, s)); }},
    {"uniform_eps2", "raster", [](int64_t n, uint64_t s) { return points(2, uniform(n, 2, s)); }},
    {"blobs_eps10", "sort", [](int64_t n, uint64_t s) { rng_t r{s}; return points(10, blobs(n, 100, 10.0, r)); }},
    {"dense_raster", "raster", [](int64_t n, uint64_t s) { rng_t r{s}; return points(2, bit_image(n, 0.5, r)); }},
    {"dense_shuffled", "raster",
     [](int64_t n, uint64_t s) {
         rng_t r{s};
         std::vector<xy_pt> p = bit_image(n, 0.5, r);
         shuffle(p, r);
         return points(2, std::move(p));
     }},
    {"checker_eps2", "sort", [](int64_t n, uint64_t s) { rng_t r{s}; return points(2, checkerboard(n, 2, r)); }},
    {"checker_eps4095", "sort",
     [](int64_t n, uint64_t s) { rng_t r{s}; return points(4095, checkerboard(n, 4095, r)); }},
    {"diagonal_eps2", "sort", [](int64_t n, uint64_t s) { rng_t r{s}; return points(2, diagonal_boxes(n, 2, r)); }},
    {"diagonal_eps4095", "sort",
     [](int64_t n, uint64_t s) { rng_t r{s}; return points(4095, diagonal_boxes(n, 4095, r)); }},
    {"pairs_eps5", "sort", [](int64_t n, uint64_t s) { rng_t r{s}; return points(5, pairs(n, r)); }},
    {"wide_eps2", "sort (wide keys)",
     [](int64_t n, uint64_t s) {
         rng_t r{s};
         std::vector<xy_pt> p(static_cast<size_t>(n));
         for (xy_pt &q : p)
             q = {static_cast<int32_t>(static_cast<uint32_t>(r.next())), static_cast<int32_t>(static_cast<uint32_t>(r.next()))};
         return points(2, std::move(p));
     }},
    {"density_f64", "density grid", density_uniform},
    {"density3_blobs", "density grid in space", density3_blobs},
    {"density_i32_ms2", "density by vk_group",
     [](int64_t n, uint64_t s) {
         input in = points(5, uniform(n, 5, s));
         in.kind = entry::density_i32;
         in.metric = VK_CHEBYSHEV;
         in.min_samples = 2;
         in.density_eps = 4.0;
         return in;
     }},
    {"mask_eps2", "mask runs", [](int64_t n, uint64_t s) { return square_mask(n, 0.5, 2, s); }},
    {"mask_eps1", "mask pixels", [](int64_t n, uint64_t s) { return square_mask(n, 0.1, 1, s); }},
    {"mask_eps3", "mask points", [](int64_t n, uint64_t s) { return square_mask(n, 0.1, 3, s); }},
};

std::vector<int32_t> reference(const input &in)
{
    if (in.kind != entry::group)
        return {};
    qrv_t *ctx = nullptr;
    std::vector<int32_t> groups(in.pts.size());
    if (ctx_create(&ctx) != 0)
        return {};
    std::vector<xy_pt> copy = in.pts;
    group_points(ctx, static_cast<int32_t>(copy.size()), copy.data(), groups.data(), in.eps);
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

bool same(const std::vector<int32_t> &want, const std::vector<int32_t> &got, const char *who, const char *what,
          int64_t n)
{
    if (want.empty() || want == got)
        return true;
    fprintf(stderr, "WRONG %s %s n=%lld\n", who, what, static_cast<long long>(n));
    return false;
}

// @return false on a wrong result. Times in ns an item (point or pixel) into each runner and first_ns.
bool measure(const sweep_params &sp, const input &in, const char *what, std::vector<runner> &rs, double &first_ns)
{
    const int64_t n = in.items();
    const int reps = static_cast<int>(std::max<int64_t>(1, sp.points_per_round / std::max<int64_t>(1, n)));
    std::vector<int32_t> want = sp.check ? reference(in) : std::vector<int32_t>{};
    std::vector<int32_t> got(static_cast<size_t>(n));
    bool ok = true;
    for (runner &r : rs) {
        vk_engine_create(&r.engine);
        if (call(r.engine, in, r.threads, got.data()) < 0) { // warm-up
            fprintf(stderr, "FAILED %s %s n=%lld\n", r.name, what, static_cast<long long>(n));
            ok = false;
        }
        if (want.empty() && sp.check)
            want = got; // the first runner (one thread) is the reference
        ok = same(want, got, r.name, what, n) && ok;
    }
    std::vector<double> firsts;
    for (int round = 0; round < std::max(sp.rounds, sp.firsts); ++round) {
        for (runner &r : rs) {
            if (round >= sp.rounds)
                break;
            const double t0 = now_s();
            for (int k = 0; k < reps; ++k)
                call(r.engine, in, r.threads, got.data());
            r.times.push_back((now_s() - t0) / reps / static_cast<double>(n) * 1e9);
            ok = same(want, got, r.name, what, n) && ok;
        }
        if (round < sp.firsts) {
            const double t0 = now_s();
            vk_engine *e = nullptr;
            vk_engine_create(&e);
            call(e, in, rs.back().threads, got.data());
            vk_engine_destroy(e);
            firsts.push_back((now_s() - t0) / static_cast<double>(n) * 1e9);
            ok = same(want, got, "first", what, n) && ok;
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
    printf("%-17s %-20s %9s | %8s %8s %8s %8s | %6s %6s %7s\n", "workload", "path", "n", "1 thr", "2 thr", "all",
           "first", "2/1", "all/1", "first/w");
    bool ok = true;
    for (const workload &w : all_workloads) {
        std::vector<int64_t> sizes = sp.sizes;
        if (sizes.empty() && std::strcmp(w.name, "uniform_eps5") == 0)
            sizes = {100, 1000, 10'000, 100'000, 1'000'000};
        else if (sizes.empty())
            sizes = {10'000, 100'000, 1'000'000};
        for (int64_t n : sizes) {
            const input in = w.make(n, 7 + static_cast<uint64_t>(n));
            std::vector<runner> rs = {{"threads 1", 1}, {"threads 2", 2}, {"threads 0", 0}};
            double first = 0;
            ok = measure(sp, in, w.name, rs, first) && ok;
            const double t1 = median(rs[0].times), t2 = median(rs[1].times), t0 = median(rs[2].times);
            printf("%-17s %-20s %9lld | %8.1f %8.1f %8.1f %8.1f | %6.2f %6.2f %7.2f\n", w.name, w.path,
                   static_cast<long long>(in.items()), t1, t2, t0, first, t2 / t1, t0 / t1, first / t0);
            fflush(stdout);
        }
    }
    return ok;
}

// One warm-up and one call of a workload, for instruction counts.
int run_only(const sweep_params &sp)
{
    for (const workload &w : all_workloads) {
        if (sp.only != w.name)
            continue;
        const int64_t n = sp.sizes.empty() ? 1'000'000 : sp.sizes[0];
        const input in = w.make(n, 7 + static_cast<uint64_t>(n));
        std::vector<int32_t> out(static_cast<size_t>(in.items()));
        vk_engine *e = nullptr;
        vk_engine_create(&e);
        call(e, in, sp.threads, out.data());
        const int32_t g = call(e, in, sp.threads, out.data());
        vk_engine_destroy(e);
        printf("%s n=%lld threads=%d: %d\n", w.name, static_cast<long long>(in.items()), sp.threads, g);
        return g < 0 ? 1 : 0;
    }
    fprintf(stderr, "no workload %s; the workloads:", sp.only.c_str());
    for (const workload &w : all_workloads)
        fprintf(stderr, " %s", w.name);
    fprintf(stderr, "\n");
    return 2;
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
            const input in = points(eps, uniform(n, eps, 11 + static_cast<uint64_t>(eps)));
            if (in.pts.empty()) {
                printf("%9lld %8d | %9s (the square would not fit in int32)\n", static_cast<long long>(n), eps, "-");
                continue;
            }
            std::vector<runner> rs = {{"threads 1", 1}};
            double first = 0;
            ok = measure(sp, in, "uniform", rs, first) && ok;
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
        else if (arg.rfind("--only=", 0) == 0)
            sp.only = arg.substr(7);
        else if (arg.rfind("--threads=", 0) == 0)
            sp.threads = std::max(0, std::atoi(arg.c_str() + 10));
        else {
            printf("usage: %s [--sweep=threads|eps] [--sizes=1e2,1e3] [--rounds=N] [--firsts=N]\n"
                   "          [--eps-max-log=K] [--no-check] [--only=WORKLOAD [--threads=N]]\n",
                   argv[0]);
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!sp.only.empty())
        return run_only(sp);
    printf("# load average before: %s\n# ns per point, medians of %d interleaved rounds\n", loadavg().c_str(),
           sp.rounds);
    bool ok = sp.sweep == "eps" ? eps_sweep(sp) : threads_sweep(sp);
    printf("# load average after: %s\n", loadavg().c_str());
    if (!ok)
        fprintf(stderr, "some results were WRONG\n");
    return ok ? 0 : 1;
}
