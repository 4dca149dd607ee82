// Several threads calling the shared library's entry points at once, linked
// the way the driver links them: each thread's results must be its own and
// right, whatever the others do meanwhile.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "varkel_dll.h"

namespace {

struct job {
    std::vector<xy_pt> points;
    int32_t eps;
    std::vector<int32_t> expected;
    int32_t expected_count;
};

// A small generator of our own, so every platform draws the same sets.
uint32_t next_draw(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

job make_job(uint32_t seed, int32_t n, int32_t span, int32_t eps)
{
    job j{{}, eps, {}, 0};
    uint32_t state = seed;
    for (int32_t i = 0; i < n; i++) {
        int32_t x = static_cast<int32_t>(next_draw(&state) % static_cast<uint32_t>(span));
        int32_t y = static_cast<int32_t>(next_draw(&state) % static_cast<uint32_t>(span));
        j.points.push_back(xy_pt{x, y});
    }
    return j;
}

int failures = 0;

void check(bool ok, const char *what, int thread, int round)
{
    if (!ok) {
        std::printf("FAIL: %s (thread %d, round %d)\n", what, thread, round);
        __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
    }
}

} // namespace

int main()
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    if (grp_init() != 0) {
        std::printf("FAIL: grp_init\n");
        return 1;
    }
    std::vector<job> jobs;
    for (int t = 0; t < kThreads; t++) {
        jobs.push_back(make_job(17u + static_cast<uint32_t>(t), 3000 + 1500 * t, 120 + 40 * t, 2 + t));
        job &j = jobs.back();
        j.expected.assign(j.points.size(), -1);
        std::vector<xy_pt> copy = j.points;
        j.expected_count = grp_exec(static_cast<int32_t>(copy.size()), copy.data(), j.expected.data(), j.eps);
        if (j.expected_count < 1) {
            std::printf("FAIL: job %d groups nothing (%d)\n", t, j.expected_count);
            return 1;
        }
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &jobs] {
            const job &j = jobs[static_cast<size_t>(t)];
            std::vector<xy_pt> points = j.points;
            std::vector<int32_t> groups(points.size());
            for (int round = 0; round < kRounds; round++) {
                // A second initialisation from any thread keeps the one context.
                check(grp_init() == 0, "grp_init", t, round);
                int32_t count = grp_exec(static_cast<int32_t>(points.size()), points.data(), groups.data(), j.eps);
                check(count == j.expected_count, "group count", t, round);
                check(groups == j.expected, "group numbers", t, round);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    // Ending while others end too: one destroys the context, the rest find none.
    threads.clear();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] { grp_term(); });
    for (std::thread &thread : threads)
        thread.join();
    xy_pt one{0, 0};
    int32_t group = 0;
    check(grp_exec(1, &one, &group, 2) == -1, "grp_exec after grp_term", 0, 0);

    if (failures != 0)
        return 1;
    std::printf("ok (%d threads, %d rounds each)\n", kThreads, kRounds);
    return 0;
}
