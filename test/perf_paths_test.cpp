// The library's fast paths against plain forms of the same work: the radix
// ranking of wide axes against the plain list pushes, every box sort against
// the order the bucket sort defines, the box array reserved in one allocation
// against growth one box at a time, and the allocations of a first and of a
// warm call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "plain_cells.h"
#include "same_cells.h"
#include "slot.h"
#include "test_rng.h"
#include "varkel.h"
#include "varkel_testing.h"

// The operator new calls of the library's objects (and this suite's) are
// counted through the linker's --wrap, which leaves the allocator itself alone,
// so a test can see whether a call took heap memory outside the library's
// allocation hook.
namespace {
std::atomic<long> heap_allocations{0};
}

static_assert(sizeof(std::size_t) == sizeof(unsigned long), "the wrapped names are those of 64-bit Linux");
extern "C" {
void *__real__Znwm(std::size_t n);
void *__real__ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t &tag) noexcept;
void *__wrap__Znwm(std::size_t n)
{
    heap_allocations++;
    return __real__Znwm(n);
}
void *__wrap__ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t &tag) noexcept
{
    heap_allocations++;
    return __real__ZnwmRKSt9nothrow_t(n, tag);
}
}

namespace {

int32_t size_of(const std::vector<xy_pt> &pts) { return static_cast<int32_t>(pts.size()); }

int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

struct WideCase {
    const char *name;
    int32_t n, eps;
    std::function<xy_pt(Rng &, int32_t k)> point;
};

// Wide axes are numbered through a radix sort of 11-bit digits: spans of one,
// two and three digits, digits shared by every cell (a pass skipped), runs of
// neighbouring cells among gaps, and the ends of the range.
const std::vector<WideCase> kWideCases = {
    {"three digits", 5000, 1, [](Rng &r, int32_t) { return xy_pt{r.any32(), r.any32()}; }},
    {"two digits", 3000, 3,
     [](Rng &r, int32_t) {
         return xy_pt{-1000 + 3 * r.below(1 << 22), 7 * r.below(1 << 21)};
     }},
    {"high digit only", 2000, 1,
     [](Rng &r, int32_t) {
         return xy_pt{static_cast<int32_t>(static_cast<uint32_t>(r.below(1024)) << 22),
                      static_cast<int32_t>(static_cast<uint32_t>(r.below(512)) << 22) + r.below(2)};
     }},
    {"neighbour runs among gaps", 4000, 5,
     [](Rng &r, int32_t k) {
         static int64_t cx = 0, cy = 0;
         if (k % 8 == 0) {
             cx = r.range(INT32_MIN / 2, INT32_MAX / 2);
             cy = r.range(INT32_MIN / 2, INT32_MAX / 2);
         }
         return xy_pt{clamp32(cx + 5 * r.range(0, 3) + r.below(5)),
                      clamp32(cy + 5 * r.range(0, 3) + r.below(5))};
     }},
    {"x wide, y narrow", 3000, 2,
     [](Rng &r, int32_t) { return xy_pt{r.any32(), r.below(200)}; }},
    {"y wide, x narrow", 3000, 2,
     [](Rng &r, int32_t) { return xy_pt{r.below(200), r.any32()}; }},
    {"range ends", 1500, 2,
     [](Rng &r, int32_t k) {
         const int32_t ends[] = {INT32_MIN, INT32_MIN + 1, INT32_MIN + 2, INT32_MAX - 2,
                                 INT32_MAX - 1, INT32_MAX};
         if (k % 3 == 0)
             return xy_pt{ends[r.below(6)], ends[r.below(6)]};
         return xy_pt{r.any32(), r.any32()};
     }},
    {"huge eps, wide in cells", 3000, 1 << 20,
     [](Rng &r, int32_t) { return xy_pt{r.any32(), r.any32()}; }},
};

TEST(WideAxes, RankingMatchesThePlainCells)
{
    Ctx fast, plain;
    FailedChecks failed;
    for (const WideCase &c : kWideCases) {
        SCOPED_TRACE(c.name);
        Rng rng(77);
        std::vector<xy_pt> p(static_cast<size_t>(c.n));
        for (int32_t k = 0; k < c.n; k++)
            p[static_cast<size_t>(k)] = c.point(rng, k);
        ASSERT_EQ(build_cells(c.n, p.data(), c.eps, fast.get()), 0);
        ASSERT_EQ(plain_build_cells(c.n, p.data(), c.eps, plain.get()), 0);
        expect_same_cells(fast.get(), plain.get());
    }
    EXPECT_EQ(failed(), 0);
}

// A context after cell building, its bucket table sized as the grouping entry
// sizes it (at most 4096 buckets), so taller boxes take the comparison sort.
void prepare_sort(qrv_t *q, const std::vector<xy_pt> &pts, int32_t eps)
{
    q->pn = qrv_sizes_t{};
    ASSERT_EQ(build_cells(size_of(pts), pts.data(), eps, q), 0);
    const int32_t buckets = std::min(eps, 4096);
    ASSERT_EQ(ensure_array("", &q->pn.sort_work, &q->pmax.sort_work, slot(&q->sort_work),
                           sizeof(int32_t), buckets), 0);
    ASSERT_EQ(ensure_array("", &q->pn.sort_chk, &q->pmax.sort_chk, slot(&q->sort_chk),
                           sizeof(int32_t), buckets), 0);
    q->sort_gen = 0;
    std::fill_n(q->sort_work, buckets, -1);
    std::fill_n(q->sort_chk, buckets, 0);
    ASSERT_EQ(ensure_array("", &q->pn.cmp_lst1, &q->pmax.cmp_lst1, slot(&q->cmp_lst1),
                           sizeof(int32_t), q->max_box_def), 0);
    ASSERT_EQ(ensure_array("", &q->pn.cmp_lst2, &q->pmax.cmp_lst2, slot(&q->cmp_lst2),
                           sizeof(int32_t), q->max_box_def), 0);
}

// A box of `count` points in one cell whose y span is `rows` (below eps), with
// many equal y values, so the order of ties shows.
std::vector<xy_pt> one_box(Rng &rng, int32_t count, int32_t rows, int32_t eps)
{
    std::vector<xy_pt> p(static_cast<size_t>(count));
    const int32_t levels = std::max(1, std::min(rows + 1, count / 2 + 1));
    std::vector<int32_t> ys(static_cast<size_t>(levels));
    for (int32_t &y : ys)
        y = static_cast<int32_t>(rng.range(0, rows));
    ys[0] = 0;
    ys.back() = rows;
    for (int32_t k = 0; k < count; k++)
        p[static_cast<size_t>(k)] = {rng.below(eps),
                                     k < levels ? ys[static_cast<size_t>(k)] : rng.pick(ys)};
    return p;
}

// The buckets' order: ascending y, equal y in descending point index (the
// reverse of the list cell building makes).
std::vector<int32_t> bucket_order(const std::vector<xy_pt> &p)
{
    std::vector<int32_t> order(p.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = static_cast<int32_t>(order.size() - 1 - k);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return p[a].y < p[b].y; });
    return order;
}

// Points and rows around the switch from the buckets to comparison (eight
// rows a point), insertion and merging (24 points), and the 4096-row table.
TEST(BoxSort, EveryPathGivesTheBucketOrder)
{
    struct Case {
        int32_t count, rows, eps;
    };
    std::vector<Case> cases;
    for (int32_t count : {1, 2, 3, 7, 24, 25, 49, 100, 1000})
        for (int32_t eps : {2, 64, 4095, 4096, 4097, 100000})
            for (int64_t rows : {int64_t{0}, int64_t{1}, int64_t{7}, 8 * int64_t{count} - 1,
                                 8 * int64_t{count}, 8 * int64_t{count} + 1, int64_t{eps} - 1})
                if (rows < eps)
                    cases.push_back({count, static_cast<int32_t>(rows), eps});
    Ctx c;
    FailedChecks failed;
    Rng rng(12);
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.count << " points, " << k.rows << " rows, eps "
                                        << k.eps);
        std::vector<xy_pt> p = one_box(rng, k.count, k.rows, k.eps);
        qrv_t *q = c.get();
        prepare_sort(q, p, k.eps);
        ASSERT_EQ(q->pn.box, 1);
        const int32_t gen = q->sort_gen;
        EXPECT_EQ(sort_box_y(q, 0, p.data()), 0);
        EXPECT_EQ(q->sort_gen, gen + 1);
        EXPECT_EQ(q->box[0].sorted, 1);
        const std::vector<int32_t> want = bucket_order(p);
        std::vector<int32_t> got;
        for (int32_t d = q->box[0].top_def; d != -1 && got.size() <= p.size(); d = q->def[d].next)
            got.push_back(d);
        ASSERT_EQ(got, want);
        EXPECT_EQ(q->box[0].end_def, want.back());
        for (size_t j = 0; j < want.size(); j++)
            EXPECT_EQ(q->def[want[j]].prev, j == 0 ? -1 : want[j - 1]);
    }
    EXPECT_EQ(failed(), 0);
}

// The work arrays' capacities, to see which ones a call enlarged.
std::vector<int32_t> capacities(const qrv_t *q)
{
    std::vector<int32_t> out;
#define VARKEL_TEST_CAPACITY(field, type) out.push_back(q->pmax.field);
    VARKEL_WORK_ARRAYS(VARKEL_TEST_CAPACITY)
#undef VARKEL_TEST_CAPACITY
    return out;
}

// grow_array one box at a time on a shadow array with the same history: the
// capacity the context must show, reached by one allocation at most.
TEST(Storage, BoxCapacityIsThatOfGrowthOneBoxAtATime)
{
    Ctx c;
    FailedChecks failed;
    int32_t shadow_num = 0, shadow_max = 0;
    box_t *shadow = nullptr;
    for (int32_t boxes : {1, 99, 100, 101, 50, 199, 200, 201, 399, 400, 401, 1000, 12800, 12801, 7}) {
        SCOPED_TRACE(testing::Message() << boxes << " boxes");
        std::vector<xy_pt> p(static_cast<size_t>(boxes));
        for (int32_t k = 0; k < boxes; k++)
            p[static_cast<size_t>(k)] = {3 * k, (k % 5) * 3};
        std::vector<int32_t> g(p.size());
        const std::vector<int32_t> before = capacities(c.get());
        varkel_alloc_countdown = LONG_MAX;
        EXPECT_EQ(group_points(c.get(), boxes, p.data(), g.data(), 2), 0);
        const long allocations = LONG_MAX - varkel_alloc_countdown;
        varkel_alloc_countdown = 0;
        const std::vector<int32_t> after = capacities(c.get());
        long grown = 0;
        for (size_t k = 0; k < after.size(); k++)
            grown += after[k] != before[k];
        EXPECT_EQ(allocations, grown);
        ASSERT_EQ(c->pn.box, boxes);
        shadow_num = 0;
        for (int32_t k = 0; k < boxes; k++)
            ASSERT_EQ(grow_array("shadow", &shadow_num, &shadow_max, slot(&shadow), sizeof(box_t),
                                 100, 100), k);
        EXPECT_EQ(c->pmax.box, shadow_max);
    }
    std::free(shadow);
    EXPECT_EQ(failed(), 0);
}

struct Layout {
    const char *name;
    int32_t eps;
    std::vector<xy_pt> pts;
};

std::vector<Layout> layouts()
{
    Rng rng(9);
    std::vector<Layout> out;
    std::vector<xy_pt> sparse(20000), wide(20000), diagonal, tall;
    for (xy_pt &v : sparse)
        v = {rng.below(1400), rng.below(1400)};
    out.push_back({"1% bit image", 2, sparse});
    for (xy_pt &v : wide)
        v = {rng.any32(), rng.any32()};
    out.push_back({"whole range", 2, wide});
    for (int32_t b = 0; b < 5000; b++) { // two-point boxes on a diagonal, never touching
        diagonal.push_back({b * 4095, b * 4095 + 4094 - rng.below(500)});
        diagonal.push_back({b * 4095 + 4094, b * 4095 + (b == 0 ? 0 : rng.below(500))});
    }
    out.push_back({"diagonal boxes, eps 4095", 4095, diagonal});
    const int32_t e = 100000; // two crowded boxes taller than the bucket table, diagonal
    for (int32_t k = 0; k < 3000; k++) {
        tall.push_back({rng.below(e / 2), rng.below(e / 2)});
        tall.push_back({e + e / 2 + rng.below(e / 2), e + e / 2 + rng.below(e / 2)});
    }
    out.push_back({"crowded tall boxes, eps 100000", e, tall});
    return out;
}

// A first call takes one block per work array it uses; a repeated call takes
// none, through the library's hook or any other heap route.
TEST(Allocation, FirstCallOnePerArrayAndWarmCallNone)
{
    for (const Layout &l : layouts()) {
        SCOPED_TRACE(l.name);
        Ctx c;
        FailedChecks failed;
        std::vector<xy_pt> p = l.pts;
        std::vector<int32_t> g(p.size());
        varkel_alloc_countdown = LONG_MAX;
        const int rc = group_points(c.get(), size_of(p), p.data(), g.data(), l.eps);
        const long first = LONG_MAX - varkel_alloc_countdown;
        ASSERT_GE(rc, 0);
        int arrays = 0;
#define VARKEL_TEST_COUNT(field, type) arrays += c->pmax.field > 0;
        VARKEL_WORK_ARRAYS(VARKEL_TEST_COUNT)
#undef VARKEL_TEST_COUNT
        EXPECT_EQ(first, arrays);

        varkel_alloc_countdown = LONG_MAX;
        const long heap_before = heap_allocations.load();
        EXPECT_EQ(group_points(c.get(), size_of(p), p.data(), g.data(), l.eps), rc);
        EXPECT_EQ(heap_allocations.load(), heap_before);
        EXPECT_EQ(LONG_MAX - varkel_alloc_countdown, 0);
        varkel_alloc_countdown = 0;
        EXPECT_EQ(failed(), 0);
    }
}

} // namespace
