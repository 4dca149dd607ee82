/*
 * varkel_test: the test and benchmark program.
 *
 * The library is linked in with the self-check on, so every grouping below is
 * also compared with the exhaustive pairwise grouping, and a disagreement
 * shows up as a "*** CHK" report line between the lines printed here. The
 * fixed test groups a 13-point sample; the benchmark times the grouping of
 * pseudo-random point sets over thresholds, ranges and counts. The times
 * include the self-check.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "varkel.h"
#include "varkel_test_random.h"

namespace {

struct range_t {
    int32_t x_min, x_max, y_min, y_max; // inclusive
};

const int32_t bench_eps[] = {1, 5, 10, 20, 50, 100};
const range_t bench_ranges[] = {
    {0, 100, 0, 200},         {-100, 0, -100, 0},        {0, 1000, 0, 1000},
    {-5000, -1000, -6000, -2000}, {-2000, 500, -3000, 1000}, {-1000, 1000, -1000, 1000},
};
// Roughly half a decade apart, up to 10^4.5.
const int32_t bench_counts[] = {1, 2, 3, 10, 32, 100, 316, 1000, 3162, 10000, 31623};

// Three groups (2-4, 3-7, 6-8-9-11) and five points without a neighbour at eps 2.
xy_pt sample[13] = {
    {0, 3}, {2, 3}, {3, 1}, {5, 3}, {4, 0}, {8, 5}, {6, 0},
    {6, 4}, {7, 1}, {7, 2}, {7, 8}, {8, 3}, {10, 3},
};

// No count exceeds 1,000,000; the point array keeps one element to spare.
xy_pt points[1000001];
int32_t groups[1000000];

qrv_t *ctx = nullptr;

// Milliseconds since a fixed start; only differences are used.
int64_t clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void test_fixed(qrv_t *qrv)
{
    int rc = group_points(qrv, 13, sample, groups, 2);
    // Fails exactly when the call failed; the self-check has vetted the groups.
    CHKB(0, rc, rc);
}

// @return 0 when every grouping ran, else the result of the first that failed.
int32_t bench(qrv_t *qrv)
{
    printf(" \x93\x5F\x90\x94     \x89\xD2\x93\xAD\x8E\x9E\x8A\xD4\n");
    for (int32_t eps : bench_eps) {
        for (int r = 0; r < 6; r++) {
            const range_t &rg = bench_ranges[r];
            printf("%d)(xy) %5d %5d %5d %5d eps:%d\n", r, rg.x_min, rg.x_max, rg.y_min,
                   rg.y_max, eps);
            for (int32_t count : bench_counts) {
                gen_random_points(rg.x_min, rg.x_max, rg.y_min, rg.y_max, count, points);
                const int loops = 1;
                int64_t t0 = clock_ms();
                int rc = group_points(qrv, count, points, groups, eps);
                if (rc < 0)
                    return rc;
                int64_t t1 = clock_ms();
                printf("(%6d) (%9.3f)\n", count, static_cast<double>(t1 - t0) / loops);
            }
        }
    }
    return 0;
}

} // namespace

int main()
{
    int exit_code = ctx_create(&ctx);
    // Without a context there is nothing to group; the prompt still waits so
    // that a console window stays open long enough to be read.
    if (ctx != nullptr) {
        test_fixed(ctx);
        bench(ctx);
        ctx_destroy(ctx);
        ctx = nullptr;
    }
    printf("Press Key");
    fflush(stdout);
    char key;
    [[maybe_unused]] int got = scanf("%c", &key); // any key, or none at end of input
    return exit_code;
}
