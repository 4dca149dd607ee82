/*
 * varkel_bench: times group_points and the fast engine beside the groupings a
 * user would otherwise run, on generated workloads of growing size.
 *
 * For each workload and size the points are generated once. Every contender
 * is then measured twice:
 *   warm   one instance (context, engine, baseline object) kept for all its
 *          runs, after warm-up runs: the cost of a call in a long-lived program;
 *   first  one call on a fresh instance, created and destroyed around it,
 *          several times: what a program that groups once pays.
 * The contenders take turns run by run, so a disturbance of the machine falls
 * on all of them alike. Large blocks are mapped afresh on every allocation
 * (as in a fresh process), so a fresh instance pays its page faults.
 *
 * The sort-by-cell union-find runs first in every round; its first result is
 * the reference. Every result, warm-ups included, is compared with it outside
 * the timed interval (and the engine's statistics with those of the reference
 * groups): a fast wrong answer shows as WRONG and the program exits with 1. A
 * check that fails inside the library counts as wrong too.
 *
 * Memory per point: every work array of the context (capacity, and the part
 * in use), the baseline's buffers, OpenCV's two images, the engine's buffers.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "baselines.h"
#include "plain_stats.h"
#include "varkel.h"
#include "varkel_engine.h"

#ifndef VARKEL_BENCH_BUILD_TYPE
#define VARKEL_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

struct bench_params {
    std::vector<int64_t> sizes = {10'000, 100'000, 1'000'000, 10'000'000};
    std::vector<std::string> workloads; // empty: every workload
    // Untimed warm-up rounds (page faults, growth), then timed rounds. From 10^7
    // points a round takes seconds: one warm-up, three timed.
    int warmups = -1, reps = -1, firsts = -1; // -1: by size, as below
    int small_warmups = 1, small_reps = 5, small_firsts = 5;
    int large_warmups = 1, large_reps = 3, large_firsts = 3;
    int64_t large_from = 10'000'000;
    // Small sizes run more rounds, until the timed rounds group about this many
    // points, so that one scheduler hiccup is not the median.
    int64_t small_points = 500'000;
    int small_reps_max = 51;
    // Rounds stop early once they have taken this long (one at least).
    double max_seconds = 20;
    uint64_t seed = 1;
    std::string csv; // empty: no CSV file
    bool engine = true;
    bool opencv = true;
    int opencv_threads = 1;
    // The bit image and its label image take 5 bytes per pixel of the
    // bounding box; beyond this the OpenCV run is skipped.
    double opencv_max_pixels = 2.0e9;
};

// splitmix64: fixed output for a seed on every standard library, unlike the
// <random> distributions.
struct rng_t {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; } // [0, 1)
    uint64_t below(uint64_t m) { return next() % m; }
    double normal()
    {
        const double u1 = 1.0 - uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

void shuffle(std::vector<xy_pt> &pts, rng_t &rng)
{
    for (size_t i = pts.size(); i > 1; i--)
        std::swap(pts[i - 1], pts[rng.below(i)]);
}

// Exactly n distinct pixels of a square about sqrt(n / p) wide, each pixel set
// with probability p, in raster order: geometric gaps stand for the per-pixel
// draws, so sparse images cost O(n) and not O(area).
std::vector<xy_pt> bernoulli_square(int64_t n, double p, rng_t &rng)
{
    const int64_t width = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n) / p)));
    const double log_miss = std::log1p(-p);
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    int64_t pos = -1;
    while (static_cast<int64_t>(pts.size()) < n) {
        pos += 1 + static_cast<int64_t>(std::log1p(-rng.uniform()) / log_miss);
        pts.push_back({static_cast<int32_t>(pos % width), static_cast<int32_t>(pos / width)});
    }
    return pts;
}

// Probability per pixel that gives each point two neighbours on average:
// a point has (2 eps - 1)^2 - 1 neighbouring pixels.
double two_neighbours(int32_t eps)
{
    const double around = (2.0 * eps - 1) * (2.0 * eps - 1) - 1;
    return 2.0 / around;
}

std::vector<xy_pt> shuffled(std::vector<xy_pt> pts, rng_t &rng)
{
    shuffle(pts, rng);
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
    return shuffled(std::move(pts), rng);
}

int32_t any_int32(rng_t &rng) { return static_cast<int32_t>(static_cast<uint32_t>(rng.next())); }

// Boxes of two points on diagonal lines of cells, each box diagonally next to
// the next one, never touching it: one point near the top-left corner of its
// cell, one near the bottom-right, so every diagonal test sorts boxes whose
// points lie about eps rows apart. Lines run three rows apart.
std::vector<xy_pt> diagonal_boxes(int64_t n, int32_t eps, rng_t &rng)
{
    const int64_t boxes = (n + 1) / 2, line = std::min<int64_t>(boxes, 250'000);
    const int64_t jitter = eps / 8 + 1;
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t b = 0; static_cast<int64_t>(pts.size()) < n; b++) {
        const int64_t xi = b % line, yi = b % line + 3 * (b / line);
        const int64_t x = xi * eps + INT32_MIN, y = yi * eps + INT32_MIN;
        // the first box anchors the grid at INT32_MIN, so each box is one cell
        const int64_t up = b == 0 ? 0 : static_cast<int64_t>(rng.below(jitter));
        const int64_t down = b == 0 ? 0 : static_cast<int64_t>(rng.below(jitter));
        pts.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y + eps - 1 - up)});
        if (static_cast<int64_t>(pts.size()) < n)
            pts.push_back({static_cast<int32_t>(x + eps - 1), static_cast<int32_t>(y + down)});
    }
    return shuffled(std::move(pts), rng);
}

// Every other cell of a square, like the black squares of a checkerboard, with
// two points each on one vertical line through every cell, at random rows:
// every box has four diagonal neighbours, exactly eps away in x.
std::vector<xy_pt> checkerboard(int64_t n, int32_t eps, rng_t &rng)
{
    const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    std::vector<xy_pt> pts;
    pts.reserve(static_cast<size_t>(n));
    for (int64_t c = 0; static_cast<int64_t>(pts.size()) < n; c++) {
        const int64_t yi = c / (side / 2 + 1), xi = 2 * (c % (side / 2 + 1)) + yi % 2;
        // the first point anchors the grid's rows at 0, so each cell is one box
        for (int k = 0; k < 2 && static_cast<int64_t>(pts.size()) < n; k++)
            pts.push_back({static_cast<int32_t>(xi * eps + eps / 2),
                           static_cast<int32_t>(yi * eps + (c == 0 && k == 0 ? 0 : static_cast<int64_t>(rng.below(
                                                               static_cast<uint64_t>(eps)))))});
    }
    return shuffled(std::move(pts), rng);
}

struct workload {
    const char *name;
    int32_t eps;
    const char *what; // for --help
    std::function<std::vector<xy_pt>(int64_t n, rng_t &rng)> make;
};

const std::vector<workload> all_workloads = {
    {"sparse", 2, "1% bit image, random order",
     [](int64_t n, rng_t &rng) { return shuffled(bernoulli_square(n, 0.01, rng), rng); }},
    {"dense_raster", 2, "50% bit image, row by row",
     [](int64_t n, rng_t &rng) { return bernoulli_square(n, 0.5, rng); }},
    {"dense_shuffled", 2, "50% bit image, random order",
     [](int64_t n, rng_t &rng) { return shuffled(bernoulli_square(n, 0.5, rng), rng); }},
    {"uniform_eps5", 5, "uniform, two neighbours a point on average",
     [](int64_t n, rng_t &rng) { return shuffled(bernoulli_square(n, two_neighbours(5), rng), rng); }},
    {"uniform_eps100", 100, "uniform, two neighbours a point on average",
     [](int64_t n, rng_t &rng) {
         return shuffled(bernoulli_square(n, two_neighbours(100), rng), rng);
     }},
    {"uniform_eps10000", 10000, "uniform, two neighbours a point on average (cells taller than 4096)",
     [](int64_t n, rng_t &rng) {
         return shuffled(bernoulli_square(n, two_neighbours(10000), rng), rng);
     }},
    {"blobs_eps10", 10, "Gaussian blobs of 100 points, sigma 10",
     [](int64_t n, rng_t &rng) { return blobs(n, 100, 10.0, rng); }},
    {"blobs_eps3", 3, "Gaussian blobs of 1000 points, sigma 15",
     [](int64_t n, rng_t &rng) { return blobs(n, 1000, 15.0, rng); }},
    {"wide_eps2", 2, "uniform over the whole int32 range",
     [](int64_t n, rng_t &rng) {
         std::vector<xy_pt> pts(static_cast<size_t>(n));
         for (xy_pt &p : pts)
             p = {any_int32(rng), any_int32(rng)};
         return pts;
     }},
    {"clusters_wide", 4, "clusters of 10 points in 9 x 9 squares over the whole int32 range",
     [](int64_t n, rng_t &rng) {
         std::vector<xy_pt> pts(static_cast<size_t>(n));
         int64_t cx = 0, cy = 0;
         for (size_t i = 0; i < pts.size(); i++) {
             if (i % 10 == 0) {
                 cx = std::clamp<int64_t>(any_int32(rng), INT32_MIN + 4, INT32_MAX - 4);
                 cy = std::clamp<int64_t>(any_int32(rng), INT32_MIN + 4, INT32_MAX - 4);
             }
             pts[i] = {static_cast<int32_t>(cx + static_cast<int64_t>(rng.below(9)) - 4),
                       static_cast<int32_t>(cy + static_cast<int64_t>(rng.below(9)) - 4)};
         }
         return shuffled(std::move(pts), rng);
     }},
    {"diagonal_eps2", 2, "two-point boxes on diagonal lines, never touching",
     [](int64_t n, rng_t &rng) { return diagonal_boxes(n, 2, rng); }},
    {"diagonal_eps4095", 4095, "two-point boxes on diagonal lines, never touching",
     [](int64_t n, rng_t &rng) { return diagonal_boxes(n, 4095, rng); }},
    {"checker_eps2", 2, "two points in every other cell, never touching",
     [](int64_t n, rng_t &rng) { return checkerboard(n, 2, rng); }},
    {"checker_eps4095", 4095, "two points in every other cell, never touching",
     [](int64_t n, rng_t &rng) { return checkerboard(n, 4095, rng); }},
    {"pairs_eps5", 5, "pairs of points side by side, 15 apart on a grid: n / 2 groups",
     [](int64_t n, rng_t &rng) {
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
         return shuffled(std::move(pts), rng);
     }},
};

int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Bytes of the context's work arrays, each counted by capacity and by the part in use.
double context_bytes(const qrv_t *ctx) { return static_cast<double>(ctx_bytes(ctx)); }
double context_bytes_in_use(const qrv_t *ctx)
{
    double bytes = 0;
#define VARKEL_BENCH_IN_USE(field, type) bytes += double(ctx->pn.field) * sizeof(type);
    VARKEL_WORK_ARRAYS(VARKEL_BENCH_IN_USE)
#undef VARKEL_BENCH_IN_USE
    return bytes;
}

// The measured numbers of one workload and size. NaN: not measured.
struct row {
    std::string workload;
    int32_t eps = 0;
    int64_t n = 0;
    int32_t groups = 0;
    int runs = INT32_MAX, firsts = INT32_MAX; // fewest timed runs behind a median
    // ns per point: warm and first call
    double varkel = NAN, varkel_first = NAN, cell_uf = NAN, cell_uf_first = NAN;
    double opencv = NAN, opencv_first = NAN;
    double engine = NAN, engine_all = NAN, engine_stats = NAN, engine_first = NAN;
    // bytes per point
    double varkel_bytes = NAN, varkel_in_use = NAN, cell_uf_bytes = NAN, opencv_bytes = NAN;
    double engine_bytes = NAN;
    std::vector<std::string> wrong; // contenders with a wrong result
};

// One way of grouping: run() groups the points once on the kept instance,
// first() (when set) on a fresh one; check() vets the latest result.
struct contender {
    contender(const char *name, std::function<void()> run, std::function<void()> first,
              std::function<bool()> check, double *warm_out, double *first_out)
        : name(name), run(std::move(run)), first(std::move(first)), check(std::move(check)),
          warm_out(warm_out), first_out(first_out)
    {
    }
    const char *name;
    std::function<void()> run;
    std::function<void()> first;
    std::function<bool()> check;
    double *warm_out, *first_out;
    std::vector<double> warm_times, first_times;
    bool ok = true;
};

// @return true when got equals the reference; else prints the first difference.
bool same_groups(const char *who, const char *wl, int64_t n, const std::vector<int32_t> &ref,
                 int32_t ref_g, const std::vector<int32_t> &got, int32_t got_g,
                 const std::vector<xy_pt> &pts)
{
    if (got_g == ref_g && got == ref)
        return true;
    size_t i = 0;
    while (i < ref.size() && ref[i] == got[i])
        i++;
    fprintf(stderr, "MISMATCH %s on %s n=%lld: %d groups, reference %d", who, wl,
            static_cast<long long>(n), got_g, ref_g);
    if (i < ref.size())
        fprintf(stderr, "; point %zu (%d, %d) in group %d, reference %d", i, pts[i].x, pts[i].y,
                got[i], ref[i]);
    fprintf(stderr, "\n");
    return false;
}

// @return true when the engine's statistics are the recomputed ones; else prints the first difference.
bool stats_agree(const char *wl, int64_t n, const std::vector<vk_group_stats> &want, const vk_group_stats *got)
{
    if (want.empty())
        return true;
    if (got == nullptr) {
        fprintf(stderr, "MISMATCH engine stats on %s n=%lld: none\n", wl, static_cast<long long>(n));
        return false;
    }
    size_t k = first_stats_difference(want, got);
    if (k == 0)
        return true;
    fprintf(stderr, "MISMATCH engine stats on %s n=%lld: group %zu: %s, reference %s\n", wl,
            static_cast<long long>(n), k, describe_stats(got[k - 1]).c_str(), describe_stats(want[k - 1]).c_str());
    return false;
}

struct run_counts {
    int warmups, reps, firsts;
};

run_counts runs_for(const bench_params &bp, int64_t n)
{
    const bool large = n >= bp.large_from;
    const int small_reps = static_cast<int>(
        std::clamp<int64_t>(bp.small_points / n, bp.small_reps, bp.small_reps_max));
    return {bp.warmups >= 0 ? bp.warmups : large ? bp.large_warmups : bp.small_warmups,
            bp.reps >= 1 ? bp.reps : large ? bp.large_reps : small_reps,
            bp.firsts >= 1 ? bp.firsts : large ? bp.large_firsts : bp.small_firsts};
}

// Times one call, vets its result, and keeps the time (ns per point) when asked.
void timed(contender &c, const std::function<void()> &call, int64_t n, std::vector<double> *keep,
           double *spent_ns)
{
    const int64_t t0 = now_ns();
    call();
    const int64_t t1 = now_ns();
    if (c.ok) // one report per measurement
        c.ok = c.check();
    if (keep != nullptr) {
        keep->push_back(static_cast<double>(t1 - t0) / static_cast<double>(n));
        *spent_ns += static_cast<double>(t1 - t0);
    }
}

// Warm rounds, then first-call rounds; the contenders take turns in each round.
void measure(std::vector<contender> &cs, run_counts runs, int64_t n, double max_seconds, row &out)
{
    double spent = 0;
    for (int r = 0; r < runs.warmups + runs.reps; r++) {
        if (r > runs.warmups && spent > max_seconds * 1e9)
            break;
        for (contender &c : cs)
            timed(c, c.run, n, r >= runs.warmups ? &c.warm_times : nullptr, &spent);
    }
    spent = 0;
    for (int r = 0; r < runs.firsts; r++) {
        if (r > 0 && spent > max_seconds * 1e9)
            break;
        for (contender &c : cs)
            if (c.first)
                timed(c, c.first, n, &c.first_times, &spent);
    }
    for (contender &c : cs) {
        *c.warm_out = c.ok ? median(c.warm_times) : NAN;
        out.runs = std::min(out.runs, static_cast<int>(c.warm_times.size()));
        if (c.first) {
            *c.first_out = c.ok ? median(c.first_times) : NAN;
            out.firsts = std::min(out.firsts, static_cast<int>(c.first_times.size()));
        }
        if (!c.ok)
            out.wrong.push_back(c.name);
    }
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    return "unknown";
}

std::string compiler()
{
#if defined(__clang__)
    std::string name = "clang " __clang_version__;
#elif defined(__GNUC__)
    std::string name = "g++ " __VERSION__;
#else
    std::string name = "unknown";
#endif
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

std::vector<std::string> machine_lines(const bench_params &bp)
{
    std::vector<std::string> lines;
    lines.push_back("cpu: " + cpu_model() + ", " +
                    std::to_string(std::thread::hardware_concurrency()) + " threads");
    lines.push_back("compiler: " + compiler() + ", " + VARKEL_BENCH_BUILD_TYPE + " build");
#ifdef VARKEL_BENCH_OPENCV
    if (bp.opencv)
        lines.push_back(std::string("opencv: ") + opencv_labels::version() + ", " +
                        std::to_string(bp.opencv_threads) + " thread(s)");
    else
        lines.push_back("opencv: off (--no-opencv)");
#else
    lines.push_back("opencv: not built (development packages not found)");
#endif
    auto by_size = [&](int set, int small, int large) {
        if (set >= 0)
            return std::to_string(set);
        return std::to_string(small) + " (" + std::to_string(large) + " from " +
               std::to_string(bp.large_from) + " points)";
    };
    std::string runs = "warm: median of ";
    if (bp.reps >= 1)
        runs += std::to_string(bp.reps);
    else
        runs += std::to_string(bp.small_reps) + " timed runs (" + std::to_string(bp.small_points) +
                "/n below " + std::to_string(bp.small_points / bp.small_reps) + " points, at most " +
                std::to_string(bp.small_reps_max) + "; " + std::to_string(bp.large_reps) + " from " +
                std::to_string(bp.large_from) + " points)";
    runs += " after " + by_size(bp.warmups, bp.small_warmups, bp.large_warmups) + " warm-up(s)";
    lines.push_back(runs);
    char budget[96];
    snprintf(budget, sizeof budget, "; fewer once they take %g s; seed %llu", bp.max_seconds,
             static_cast<unsigned long long>(bp.seed));
    lines.push_back("first call: median of " + by_size(bp.firsts, bp.small_firsts, bp.large_firsts) +
                    " calls, each on a fresh instance" + budget);
    return lines;
}

std::string cell(double v, const char *fmt)
{
    if (std::isnan(v))
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

bool is_wrong(const row &r, const char *who)
{
    return std::find(r.wrong.begin(), r.wrong.end(), who) != r.wrong.end();
}

void print_header()
{
    printf("%-17s %5s %9s %8s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s %6s %6s\n",
           "", "", "", "", "varkel", "", "cell-uf", "", "opencv", "", "engine", "", "", "", "B/pt",
           "", "", "", "");
    printf("%-17s %5s %9s %8s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s %6s %6s\n",
           "workload", "eps", "n", "groups", "warm", "first", "warm", "first", "warm", "first",
           "1 thr", "all", "stats", "first", "varkel", "in use", "uf", "opencv", "engine");
}

void print_row(const row &r)
{
    auto t = [&](double v, const char *who) { return is_wrong(r, who) ? "WRONG" : cell(v, "%.1f"); };
    printf("%-17s %5d %9lld %8d | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s %6s %6s\n",
           r.workload.c_str(), r.eps, static_cast<long long>(r.n), r.groups,
           t(r.varkel, "varkel").c_str(), t(r.varkel_first, "varkel").c_str(),
           t(r.cell_uf, "cell-uf").c_str(), t(r.cell_uf_first, "cell-uf").c_str(),
           t(r.opencv, "opencv").c_str(), t(r.opencv_first, "opencv").c_str(),
           t(r.engine, "engine").c_str(), t(r.engine_all, "engine-all").c_str(),
           t(r.engine_stats, "engine-stats").c_str(), t(r.engine_first, "engine").c_str(),
           cell(r.varkel_bytes, "%.1f").c_str(), cell(r.varkel_in_use, "%.1f").c_str(),
           cell(r.cell_uf_bytes, "%.1f").c_str(), cell(r.opencv_bytes, "%.1f").c_str(),
           cell(r.engine_bytes, "%.1f").c_str());
    fflush(stdout);
}

// Column order of the CSV; bench/run.sh and bench/plot.gp read it by name.
const char *const csv_header =
    "workload,eps,n,groups,"
    "varkel_ns,varkel_first_ns,cell_uf_ns,cell_uf_first_ns,opencv_ns,opencv_first_ns,"
    "engine_ns,engine_all_ns,engine_stats_ns,engine_first_ns,"
    "varkel_bytes,varkel_in_use_bytes,cell_uf_bytes,opencv_bytes,engine_bytes,runs,firsts,wrong";

bool write_csv(const bench_params &bp, const std::vector<row> &rows)
{
    FILE *f = fopen(bp.csv.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", bp.csv.c_str());
        return false;
    }
    for (const std::string &l : machine_lines(bp))
        fprintf(f, "# %s\n", l.c_str());
    fprintf(f, "%s\n", csv_header);
    auto num = [](double v) { return std::isnan(v) ? std::string() : cell(v, "%.3f"); };
    for (const row &r : rows) {
        std::string wrong;
        for (const std::string &w : r.wrong)
            wrong += (wrong.empty() ? "" : " ") + w;
        fprintf(f, "%s,%d,%lld,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,%s\n",
                r.workload.c_str(), r.eps, static_cast<long long>(r.n), r.groups,
                num(r.varkel).c_str(), num(r.varkel_first).c_str(), num(r.cell_uf).c_str(),
                num(r.cell_uf_first).c_str(), num(r.opencv).c_str(), num(r.opencv_first).c_str(),
                num(r.engine).c_str(), num(r.engine_all).c_str(), num(r.engine_stats).c_str(),
                num(r.engine_first).c_str(), num(r.varkel_bytes).c_str(),
                num(r.varkel_in_use).c_str(), num(r.cell_uf_bytes).c_str(),
                num(r.opencv_bytes).c_str(), num(r.engine_bytes).c_str(), r.runs, r.firsts,
                wrong.c_str());
    }
    return fclose(f) == 0;
}

struct ctx_deleter {
    void operator()(qrv_t *c) const { ctx_destroy(c); }
};
using ctx_ptr = std::unique_ptr<qrv_t, ctx_deleter>;
struct engine_deleter {
    void operator()(vk_engine *e) const { vk_engine_destroy(e); }
};
using engine_ptr = std::unique_ptr<vk_engine, engine_deleter>;

ctx_ptr new_context()
{
    qrv_t *c = nullptr;
    if (ctx_create(&c) != 0) {
        fprintf(stderr, "ctx_create failed\n");
        exit(1);
    }
    return ctx_ptr(c);
}

engine_ptr new_engine()
{
    vk_engine *e = nullptr;
    if (vk_engine_create(&e) != 0) {
        fprintf(stderr, "vk_engine_create failed\n");
        exit(1);
    }
    return engine_ptr(e);
}

// @return false when a result was wrong or a call failed.
bool run_one(const bench_params &bp, const workload &w, int64_t n, row &out)
{
    rng_t rng{bp.seed * 0x100000001b3u + static_cast<uint64_t>(n)};
    for (const char *c = w.name; *c; c++)
        rng.state = rng.state * 31 + static_cast<unsigned char>(*c);
    const std::vector<xy_pt> pts = w.make(n, rng);
    const int32_t count = static_cast<int32_t>(n);
    out.workload = w.name;
    out.eps = w.eps;
    out.n = n;

    // The reference, from one call of the baseline outside the measurement.
    std::vector<int32_t> ref(pts.size()), got(pts.size());
    int32_t got_g = -1;
    const int32_t ref_g = cell_union_find().group(count, pts.data(), ref.data(), w.eps);
    out.groups = ref_g;
    auto agrees = [&](const char *who) {
        return same_groups(who, w.name, n, ref, ref_g, got, got_g, pts);
    };

    std::vector<contender> cs;
    cell_union_find uf;
    cs.emplace_back("cell-uf", [&] { got_g = uf.group(count, pts.data(), got.data(), w.eps); },
                  [&] { got_g = cell_union_find().group(count, pts.data(), got.data(), w.eps); },
                  [&] { return agrees("cell-uf"); }, &out.cell_uf, &out.cell_uf_first);

    // A copy: the self-checking build of the library may reorder its points.
    std::vector<xy_pt> lib_pts = pts;
    ctx_ptr ctx = new_context();
    const int32_t failed_before = chk_err_total;
    auto lib_call = [&](qrv_t *c) {
        got_g = group_points(c, count, lib_pts.data(), got.data(), w.eps);
    };
    cs.emplace_back("varkel", [&] { lib_call(ctx.get()); }, [&] { lib_call(new_context().get()); },
                  [&] { return agrees("varkel") && chk_err_total == failed_before; }, &out.varkel,
                  &out.varkel_first);

    engine_ptr engine, engine_all, engine_stats;
    std::vector<vk_group_stats> want_stats;
    const vk_options one{1, 0}, all{0, 0}, stats{1, 1};
    auto engine_call = [&](vk_engine *e, const vk_options *o) {
        got_g = vk_group(e, count, pts.data(), w.eps, o, got.data());
    };
    if (bp.engine) {
        engine = new_engine();
        engine_all = new_engine();
        engine_stats = new_engine();
        want_stats = plain_stats(pts, ref, ref_g);
        cs.emplace_back("engine", [&] { engine_call(engine.get(), &one); },
                      [&] { engine_call(new_engine().get(), nullptr); },
                      [&] { return agrees("engine"); }, &out.engine, &out.engine_first);
        cs.emplace_back("engine-all", [&] { engine_call(engine_all.get(), &all); }, nullptr,
                      [&] { return agrees("engine-all"); }, &out.engine_all, nullptr);
        cs.emplace_back("engine-stats", [&] { engine_call(engine_stats.get(), &stats); }, nullptr,
                      [&] {
                          return agrees("engine-stats") &&
                                 stats_agree(w.name, n, want_stats, vk_stats(engine_stats.get()));
                      },
                      &out.engine_stats, nullptr);
    }

#ifdef VARKEL_BENCH_OPENCV
    std::unique_ptr<opencv_labels> cv;
    std::vector<int32_t> labels(pts.size());
    if (bp.opencv && w.eps == 2) {
        int64_t x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
        for (const xy_pt &p : pts) {
            x0 = std::min<int64_t>(x0, p.x);
            x1 = std::max<int64_t>(x1, p.x);
            y0 = std::min<int64_t>(y0, p.y);
            y1 = std::max<int64_t>(y1, p.y);
        }
        const double pixels = static_cast<double>(x1 - x0 + 1) * static_cast<double>(y1 - y0 + 1);
        if (pixels <= bp.opencv_max_pixels) {
            cv = std::make_unique<opencv_labels>(bp.opencv_threads);
            cs.emplace_back("opencv", [&] { cv->label(count, pts.data(), labels.data()); },
                          [&] { opencv_labels(bp.opencv_threads).label(count, pts.data(), labels.data()); },
                          [&] {
                              got_g = renumber_by_lowest_index(count, labels.data(), got.data());
                              return agrees("opencv");
                          },
                          &out.opencv, &out.opencv_first);
        } else {
            fprintf(stderr, "opencv skipped on %s n=%lld: %.3g pixels (--opencv-max-pixels)\n",
                    w.name, static_cast<long long>(n), pixels);
        }
    }
#endif

    measure(cs, runs_for(bp, n), n, bp.max_seconds, out);

    out.varkel_bytes = context_bytes(ctx.get()) / static_cast<double>(n);
    out.varkel_in_use = context_bytes_in_use(ctx.get()) / static_cast<double>(n);
    out.cell_uf_bytes = static_cast<double>(uf.bytes()) / static_cast<double>(n);
    if (bp.engine) /* the engine with statistics holds the most: its records as well */
        out.engine_bytes = static_cast<double>(std::max(vk_engine_bytes(engine.get()), vk_engine_bytes(engine_stats.get()))) /
                           static_cast<double>(n);
#ifdef VARKEL_BENCH_OPENCV
    if (cv)
        out.opencv_bytes = static_cast<double>(cv->bytes()) / static_cast<double>(n);
#endif
    return out.wrong.empty();
}

void usage(const char *prog)
{
    printf("usage: %s [options]\n"
           "  --sizes=LIST          point counts, e.g. 1e4,1e5,1e6 (default 1e4,1e5,1e6,1e7)\n"
           "  --workloads=LIST      some of the workloads below (default all)\n"
           "  --reps=N              timed warm runs per measurement (default 5; more below\n"
           "                        10^5 points, up to 51; 3 from 10^7 points)\n"
           "  --warmups=N           untimed runs first (default 1)\n"
           "  --firsts=N            first calls on fresh instances (default 5; 3 from 10^7)\n"
           "  --max-seconds=S       fewer runs once a measurement takes S seconds (default 20)\n"
           "  --seed=N              generator seed (default 1)\n"
           "  --csv=FILE            also write the results as CSV\n"
           "  --no-engine           skip the engine's columns\n"
           "  --no-opencv           skip the OpenCV baseline\n"
           "  --opencv-threads=N    threads OpenCV may use (default 1, like the library)\n"
           "  --opencv-max-pixels=X skip OpenCV above this image size (default 2e9)\n"
           "  --help                this text\n"
           "workloads:\n",
           prog);
    for (const workload &w : all_workloads)
        printf("  %-17s eps %-5d %s\n", w.name, w.eps, w.what);
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        if (comma > start)
            out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

enum class parsed { run, help, bad };

parsed parse(int argc, char **argv, bench_params &bp)
{
    bool help = false;
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const bool flag = eq == std::string::npos;
        char *end = nullptr;
        if ((key == "--help" || key == "-h") && flag) {
            help = true;
        } else if (key == "--sizes") {
            bp.sizes.clear();
            for (const std::string &s : split(val)) {
                const double v = std::strtod(s.c_str(), &end);
                if (*end != '\0' || !(v >= 1 && v <= 2147483647.0))
                    return parsed::bad;
                bp.sizes.push_back(std::llround(v));
            }
            if (bp.sizes.empty())
                return parsed::bad;
        } else if (key == "--workloads") {
            bp.workloads = split(val);
            for (const std::string &name : bp.workloads)
                if (std::none_of(all_workloads.begin(), all_workloads.end(),
                                 [&](const workload &w) { return name == w.name; }))
                    return parsed::bad;
        } else if (key == "--reps" || key == "--warmups" || key == "--firsts" ||
                   key == "--opencv-threads") {
            const long v = std::strtol(val.c_str(), &end, 10);
            if (val.empty() || *end != '\0' || v < (key == "--warmups" ? 0 : 1) || v > 1000)
                return parsed::bad;
            (key == "--reps"      ? bp.reps
             : key == "--warmups" ? bp.warmups
             : key == "--firsts"  ? bp.firsts
                                  : bp.opencv_threads) = static_cast<int>(v);
        } else if (key == "--seed") {
            bp.seed = std::strtoull(val.c_str(), &end, 10);
            if (val.empty() || *end != '\0')
                return parsed::bad;
        } else if (key == "--csv" && !val.empty()) {
            bp.csv = val;
        } else if (key == "--no-opencv" && flag) {
            bp.opencv = false;
        } else if (key == "--no-engine" && flag) {
            bp.engine = false;
        } else if (key == "--max-seconds") {
            bp.max_seconds = std::strtod(val.c_str(), &end);
            if (val.empty() || *end != '\0' || !(bp.max_seconds > 0))
                return parsed::bad;
        } else if (key == "--opencv-max-pixels") {
            bp.opencv_max_pixels = std::strtod(val.c_str(), &end);
            if (val.empty() || *end != '\0')
                return parsed::bad;
        } else {
            fprintf(stderr, "bad option: %s\n", arg.c_str());
            return parsed::bad;
        }
    }
    return help ? parsed::help : parsed::run;
}

} // namespace

int main(int argc, char **argv)
{
    bench_params bp;
    switch (parse(argc, argv, bp)) {
    case parsed::help:
        usage(argv[0]);
        return 0;
    case parsed::bad:
        usage(argv[0]);
        return 2;
    case parsed::run:
        break;
    }
#if defined(__GLIBC__)
    // Large blocks are mapped afresh and returned on release, as in a fresh
    // process: otherwise a fresh instance reuses pages an earlier one touched.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

    for (const std::string &l : machine_lines(bp))
        printf("# %s\n", l.c_str());
    printf("# ns per point; B/pt: bytes per point (engine: the one with statistics on, which holds the most)\n");
    print_header();
    std::vector<row> rows;
    bool ok = true;
    for (const workload &w : all_workloads) {
        if (!bp.workloads.empty() &&
            std::find(bp.workloads.begin(), bp.workloads.end(), w.name) == bp.workloads.end())
            continue;
        for (int64_t n : bp.sizes) {
            row r;
            ok = run_one(bp, w, n, r) && ok;
            print_row(r);
            rows.push_back(r);
        }
    }
    if (!bp.csv.empty() && !write_csv(bp, rows))
        ok = false;
    if (!ok) {
        fprintf(stderr, "some results were wrong (WRONG in the table), or the CSV failed\n");
        return 1;
    }
    return 0;
}
