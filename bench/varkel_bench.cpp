/*
 * varkel_bench: times group_points beside the groupings a user would otherwise
 * run, on generated workloads of growing size.
 *
 * For each workload and size the points are generated once; then the
 * sort-by-cell union-find baseline runs first and its groups become the
 * reference, then the library on one context of its own (created for this
 * measurement and reused by all its runs), then OpenCV's image labelling for
 * the eps = 2 workloads. Every run, warm-up included, is compared with the
 * reference outside the timed interval: a fast wrong answer is reported as a
 * mismatch and the program exits with 1. A check that fails inside the library
 * counts as a mismatch too.
 *
 * Reported per measurement: the median time over the timed runs, per point;
 * the ratios baseline / library; the library context's memory per point (from
 * its capacities) and that of OpenCV's two images.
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
#include <string>
#include <thread>
#include <vector>

#include "baselines.h"
#include "varkel.h"

#ifndef VARKEL_BENCH_BUILD_TYPE
#define VARKEL_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

struct bench_params {
    std::vector<int64_t> sizes = {10'000, 100'000, 1'000'000, 10'000'000};
    std::vector<std::string> workloads; // empty: every workload
    // Untimed warm-up runs (page faults, context growth), then timed runs.
    // From 10^7 points a run takes seconds: the timed runs start cold, and a
    // median of three drops the slow first one.
    int warmups = -1, reps = -1; // -1: by size, as below
    int small_warmups = 1, small_reps = 5;
    int large_warmups = 0, large_reps = 3;
    int64_t large_from = 10'000'000;
    // Small sizes run more often, until the timed runs group about this many
    // points, so that one scheduler hiccup is not the median.
    int64_t small_points = 500'000;
    int small_reps_max = 51;
    // Timed runs stop early once they have taken this long (one at least):
    // keeps the run at 10^7 points to minutes while a grouping is slow.
    double max_seconds = 10;
    uint64_t seed = 1;
    std::string csv;                    // empty: no CSV file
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

struct workload {
    const char *name;
    int32_t eps;
    std::function<std::vector<xy_pt>(int64_t n, rng_t &rng)> make;
};

const int32_t blob_points = 100;
const double blob_sigma = 10.0;

const std::vector<workload> all_workloads = {
    {"sparse", 2,
     [](int64_t n, rng_t &rng) {
         auto pts = bernoulli_square(n, 0.01, rng);
         shuffle(pts, rng);
         return pts;
     }},
    {"dense_raster", 2, [](int64_t n, rng_t &rng) { return bernoulli_square(n, 0.5, rng); }},
    {"dense_shuffled", 2,
     [](int64_t n, rng_t &rng) {
         auto pts = bernoulli_square(n, 0.5, rng);
         shuffle(pts, rng);
         return pts;
     }},
    {"uniform_eps5", 5,
     [](int64_t n, rng_t &rng) {
         auto pts = bernoulli_square(n, two_neighbours(5), rng);
         shuffle(pts, rng);
         return pts;
     }},
    {"uniform_eps100", 100,
     [](int64_t n, rng_t &rng) {
         auto pts = bernoulli_square(n, two_neighbours(100), rng);
         shuffle(pts, rng);
         return pts;
     }},
    // Gaussian blobs of 100 points (sigma 10) whose centres lie 100 apart on
    // average: about 16 points per cell at a blob's core, so boxes are full
    // and the diagonal test walks long frontiers; tails leave lone points and
    // nearby blobs merge.
    {"blobs_eps10", 10,
     [](int64_t n, rng_t &rng) {
         const int64_t blobs = std::max<int64_t>(1, (n + blob_points - 1) / blob_points);
         const double side = 10.0 * blob_sigma * std::sqrt(static_cast<double>(blobs));
         std::vector<xy_pt> pts;
         pts.reserve(static_cast<size_t>(n));
         double cx = 0, cy = 0;
         for (int64_t i = 0; i < n; i++) {
             if (i % blob_points == 0) {
                 cx = rng.uniform() * side;
                 cy = rng.uniform() * side;
             }
             pts.push_back({static_cast<int32_t>(std::lround(cx + blob_sigma * rng.normal())),
                            static_cast<int32_t>(std::lround(cy + blob_sigma * rng.normal()))});
         }
         shuffle(pts, rng);
         return pts;
     }},
};

int64_t now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

size_t context_bytes(const qrv_t *ctx)
{
    const qrv_sizes_t &c = ctx->pmax;
    return size_t(c.def) * sizeof(def_t) + size_t(c.box) * sizeof(box_t) +
           size_t(c.BT_x) * sizeof(bt_t) + size_t(c.BT_y) * sizeof(bt_t) +
           (size_t(c.cmp_lst1) + size_t(c.cmp_lst2) + size_t(c.sort_work) +
            size_t(c.sort_chk) + size_t(c.h_tbl)) * sizeof(int32_t) +
           (size_t(c.new_xy_grp) + size_t(c.org_xy_grp)) * sizeof(xy_grp);
}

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

struct run_counts {
    int warmups, reps;
    double max_seconds;
};

run_counts runs_for(const bench_params &bp, int64_t n)
{
    const bool large = n >= bp.large_from;
    const int small_reps = static_cast<int>(
        std::clamp<int64_t>(bp.small_points / n, bp.small_reps, bp.small_reps_max));
    return {bp.warmups >= 0 ? bp.warmups : large ? bp.large_warmups : bp.small_warmups,
            bp.reps >= 1 ? bp.reps : large ? bp.large_reps : small_reps, bp.max_seconds};
}

// Runs warm-ups then timed runs of one grouping; check() vets every result.
// Lowers *timed to the number of timed runs when that is fewer.
// @return the median ns per point, or NaN when a result was wrong.
double measure(run_counts runs, int64_t n, int *timed, const std::function<void()> &run,
               const std::function<bool()> &check)
{
    std::vector<double> times;
    double spent_ns = 0;
    bool ok = true;
    for (int r = 0; r < runs.warmups + runs.reps; r++) {
        if (!times.empty() && spent_ns > runs.max_seconds * 1e9)
            break;
        const int64_t t0 = now_ns();
        run();
        const int64_t t1 = now_ns();
        if (ok) // one report per measurement
            ok = check();
        if (r >= runs.warmups) {
            times.push_back(static_cast<double>(t1 - t0) / static_cast<double>(n));
            spent_ns += static_cast<double>(t1 - t0);
        }
    }
    *timed = std::min(*timed, static_cast<int>(times.size()));
    return ok ? median(times) : std::nan("");
}

struct row {
    std::string workload;
    int32_t eps = 0;
    int64_t n = 0;
    int32_t groups = 0;
    int runs = INT32_MAX; // fewest timed runs of the medians
    double varkel = NAN, cell_uf = NAN, opencv = NAN; // ns per point
    double varkel_bytes = NAN, opencv_bytes = NAN;    // per point
    bool varkel_wrong = false, cell_uf_wrong = false, opencv_wrong = false;
};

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
    std::string runs = "median of ";
    if (bp.reps >= 1)
        runs += std::to_string(bp.reps) + " timed runs";
    else
        runs += std::to_string(bp.small_reps) + " timed runs (" +
                std::to_string(bp.small_points) + "/n below " +
                std::to_string(bp.small_points / bp.small_reps) + " points, at most " +
                std::to_string(bp.small_reps_max) + "; " + std::to_string(bp.large_reps) +
                " from " + std::to_string(bp.large_from) + " points)";
    if (bp.warmups >= 0)
        runs += " after " + std::to_string(bp.warmups) + " warm-up(s)";
    else
        runs += " after " + std::to_string(bp.small_warmups) + " warm-up(s) (" +
                std::to_string(bp.large_warmups) + " from " + std::to_string(bp.large_from) +
                " points)";
    char budget[64];
    snprintf(budget, sizeof budget, ", fewer once they take %g s", bp.max_seconds);
    lines.push_back(runs + budget + "; seed " + std::to_string(bp.seed));
    return lines;
}

std::string cell(double v, const char *fmt, bool wrong = false)
{
    if (wrong)
        return "WRONG";
    if (std::isnan(v))
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

void print_header()
{
    printf("%-15s %4s %9s %8s %10s %10s %7s %10s %7s %8s %8s %4s\n", "workload", "eps", "n",
           "groups", "varkel", "cell-uf", "uf/vk", "opencv", "cv/vk", "vk B/pt", "cv B/pt",
           "runs");
    printf("%-15s %4s %9s %8s %10s %10s %7s %10s %7s %8s %8s %4s\n", "", "", "", "", "ns/pt",
           "ns/pt", "", "ns/pt", "", "", "", "");
}

void print_row(const row &r)
{
    printf("%-15s %4d %9lld %8d %10s %10s %7s %10s %7s %8s %8s %4d\n", r.workload.c_str(),
           r.eps, static_cast<long long>(r.n), r.groups,
           cell(r.varkel, "%.1f", r.varkel_wrong).c_str(),
           cell(r.cell_uf, "%.1f", r.cell_uf_wrong).c_str(),
           cell(r.cell_uf / r.varkel, "%.2f").c_str(),
           cell(r.opencv, "%.1f", r.opencv_wrong).c_str(),
           cell(r.opencv / r.varkel, "%.2f").c_str(),
           cell(r.varkel_bytes, "%.1f").c_str(), cell(r.opencv_bytes, "%.1f").c_str(), r.runs);
    fflush(stdout);
}

void write_csv(const bench_params &bp, const std::vector<row> &rows)
{
    FILE *f = fopen(bp.csv.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", bp.csv.c_str());
        return;
    }
    for (const std::string &l : machine_lines(bp))
        fprintf(f, "# %s\n", l.c_str());
    fprintf(f, "workload,eps,n,groups,varkel_ns_per_pt,cell_uf_ns_per_pt,cell_uf_ratio,"
               "opencv_ns_per_pt,opencv_ratio,varkel_bytes_per_pt,opencv_bytes_per_pt,runs\n");
    auto num = [](double v) { return std::isnan(v) ? std::string() : cell(v, "%.3f"); };
    for (const row &r : rows)
        fprintf(f, "%s,%d,%lld,%d,%s,%s,%s,%s,%s,%s,%s,%d\n", r.workload.c_str(), r.eps,
                static_cast<long long>(r.n), r.groups, num(r.varkel).c_str(),
                num(r.cell_uf).c_str(), num(r.cell_uf / r.varkel).c_str(),
                num(r.opencv).c_str(), num(r.opencv / r.varkel).c_str(),
                num(r.varkel_bytes).c_str(), num(r.opencv_bytes).c_str(), r.runs);
    fclose(f);
}

// @return false when a result was wrong or a call failed.
bool run_one(const bench_params &bp, const workload &w, int64_t n, row &out)
{
    rng_t rng{bp.seed * 0x100000001b3u + static_cast<uint64_t>(n)};
    for (const char *c = w.name; *c; c++)
        rng.state = rng.state * 31 + static_cast<unsigned char>(*c);
    const std::vector<xy_pt> pts = w.make(n, rng);
    const int32_t count = static_cast<int32_t>(n);
    const run_counts runs = runs_for(bp, n);
    out.workload = w.name;
    out.eps = w.eps;
    out.n = n;

    std::vector<int32_t> ref(pts.size()), got(pts.size());
    int32_t ref_g = -1, got_g = -1;
    {
        cell_union_find uf;
        bool first = true;
        out.cell_uf = measure(
            runs, n, &out.runs, [&] { got_g = uf.group(count, pts.data(), got.data(), w.eps); },
            [&] {
                if (first) {
                    first = false;
                    ref = got;
                    ref_g = got_g;
                    return true;
                }
                return same_groups("cell-uf", w.name, n, ref, ref_g, got, got_g, pts);
            });
        out.cell_uf_wrong = std::isnan(out.cell_uf);
    }
    out.groups = ref_g;

    qrv_t *ctx = nullptr;
    if (ctx_create(&ctx) != 0) {
        fprintf(stderr, "ctx_create failed\n");
        out.varkel_wrong = true;
        return false;
    }
    // A copy: the self-checking build of the library may reorder its points.
    std::vector<xy_pt> lib_pts = pts;
    const int32_t failed_before = chk_err_total;
    out.varkel = measure(
        runs, n, &out.runs,
        [&] { got_g = group_points(ctx, count, lib_pts.data(), got.data(), w.eps); },
        [&] { return same_groups("varkel", w.name, n, ref, ref_g, got, got_g, pts); });
    if (chk_err_total != failed_before) {
        fprintf(stderr, "MISMATCH varkel on %s n=%lld: %d failed checks\n", w.name,
                static_cast<long long>(n), chk_err_total - failed_before);
        out.varkel = NAN;
    }
    out.varkel_wrong = std::isnan(out.varkel);
    out.varkel_bytes = static_cast<double>(context_bytes(ctx)) / static_cast<double>(n);
    ctx_destroy(ctx);

#ifdef VARKEL_BENCH_OPENCV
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
            opencv_labels cv(bp.opencv_threads);
            std::vector<int32_t> labels(pts.size());
            out.opencv = measure(
                runs, n, &out.runs, [&] { cv.label(count, pts.data(), labels.data()); },
                [&] {
                    got_g = renumber_by_lowest_index(count, labels.data(), got.data());
                    return same_groups("opencv", w.name, n, ref, ref_g, got, got_g, pts);
                });
            out.opencv_wrong = std::isnan(out.opencv);
            out.opencv_bytes = static_cast<double>(cv.bytes()) / static_cast<double>(n);
        } else {
            fprintf(stderr, "opencv skipped on %s n=%lld: %.3g pixels (--opencv-max-pixels)\n",
                    w.name, static_cast<long long>(n), pixels);
        }
    }
#endif
    return !out.cell_uf_wrong && !out.varkel_wrong && !out.opencv_wrong;
}

void usage(const char *prog)
{
    printf("usage: %s [options]\n"
           "  --sizes=LIST          point counts, e.g. 1e4,1e5,1e6 (default 1e4,1e5,1e6,1e7)\n"
           "  --workloads=LIST      any of:",
           prog);
    for (const workload &w : all_workloads)
        printf(" %s", w.name);
    printf(" (default all)\n"
           "  --reps=N              timed runs per measurement (default 5; more below 10^5\n"
           "                        points, up to 51; 3 from 10^7 points)\n"
           "  --warmups=N           untimed runs first (default 1, 0 from 10^7 points)\n"
           "  --max-seconds=S       fewer timed runs once they take S seconds (default 10)\n"
           "  --seed=N              generator seed (default 1)\n"
           "  --csv=FILE            also write the results as CSV\n"
           "  --no-opencv           skip the OpenCV baseline\n"
           "  --opencv-threads=N    threads OpenCV may use (default 1, like the library)\n"
           "  --opencv-max-pixels=X skip OpenCV above this image size (default 2e9)\n");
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

// @return false on an unknown or malformed option.
bool parse(int argc, char **argv, bench_params &bp)
{
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
        char *end = nullptr;
        if (key == "--sizes") {
            bp.sizes.clear();
            for (const std::string &s : split(val)) {
                const double v = std::strtod(s.c_str(), &end);
                if (*end != '\0' || !(v >= 1 && v <= 2147483647.0))
                    return false;
                bp.sizes.push_back(std::llround(v));
            }
            if (bp.sizes.empty())
                return false;
        } else if (key == "--workloads") {
            bp.workloads = split(val);
            for (const std::string &name : bp.workloads)
                if (std::none_of(all_workloads.begin(), all_workloads.end(),
                                 [&](const workload &w) { return name == w.name; }))
                    return false;
        } else if (key == "--reps" || key == "--warmups" || key == "--opencv-threads") {
            const long v = std::strtol(val.c_str(), &end, 10);
            if (val.empty() || *end != '\0' || v < (key == "--warmups" ? 0 : 1) || v > 1000)
                return false;
            (key == "--reps" ? bp.reps : key == "--warmups" ? bp.warmups : bp.opencv_threads) =
                static_cast<int>(v);
        } else if (key == "--seed") {
            bp.seed = std::strtoull(val.c_str(), &end, 10);
            if (val.empty() || *end != '\0')
                return false;
        } else if (key == "--csv" && !val.empty()) {
            bp.csv = val;
        } else if (key == "--no-opencv" && eq == std::string::npos) {
            bp.opencv = false;
        } else if (key == "--max-seconds") {
            bp.max_seconds = std::strtod(val.c_str(), &end);
            if (val.empty() || *end != '\0' || !(bp.max_seconds > 0))
                return false;
        } else if (key == "--opencv-max-pixels") {
            bp.opencv_max_pixels = std::strtod(val.c_str(), &end);
            if (val.empty() || *end != '\0')
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bench_params bp;
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage(argv[0]);
        return 0;
    }
    if (!parse(argc, argv, bp)) {
        fprintf(stderr, "bad option\n");
        usage(argv[0]);
        return 2;
    }

    for (const std::string &l : machine_lines(bp))
        printf("# %s\n", l.c_str());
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
    if (!bp.csv.empty())
        write_csv(bp, rows);
    if (!ok) {
        fprintf(stderr, "some results were wrong (WRONG in the table)\n");
        return 1;
    }
    return 0;
}
