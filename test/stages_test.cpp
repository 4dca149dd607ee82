// The library builds cells with counting sorts and seeds the sets in the same
// pass; here its state is compared, field for field, with that of the plain
// one-point-at-a-time stages on many point sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "plain_cells.h"
#include "same_cells.h"
#include "slot.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

struct Workload {
    std::vector<xy_pt> pts;
    int32_t eps;
};

std::vector<Workload> workloads()
{
    std::vector<Workload> out;
    Rng rng(2024);
    const int32_t eps_list[] = {1, 2, 3, 7, 64, 4095, 100000, INT32_MAX};
    for (int round = 0; round < 240; round++) {
        int32_t eps = eps_list[round % 8];
        size_t n = static_cast<size_t>(rng.range(1, 700));
        std::vector<xy_pt> p(n);
        const int64_t span = rng.range(1, int64_t{eps} * 12 + 5);
        const int64_t off = rng.range(-10000, 10000);
        switch (round % 4) {
        case 0: // dense or sparse square
            for (auto &v : p) {
                const int64_t x = off + rng.range(0, span - 1);
                v = {static_cast<int32_t>(x), static_cast<int32_t>(-off + rng.range(0, span - 1))};
            }
            break;
        case 1: // whole range: wide axes are numbered over occupied cells
            for (auto &v : p) {
                const int32_t x = rng.any32();
                v = {x, rng.any32()};
            }
            break;
        case 2: // wide in x only, with repeated rows
            for (auto &v : p) {
                const int32_t x = rng.any32();
                v = {x, rng.below(5) * eps};
            }
            break;
        default: // raster order bit image with duplicates
            for (size_t k = 0; k < n; k++)
                p[k] = {static_cast<int32_t>(k % 37), static_cast<int32_t>(k / 37 + rng.chance(33))};
            break;
        }
        out.push_back({p, eps});
    }
    return out;
}

TEST(Stages, CellBuildingMatchesTheListPushes)
{
    Ctx fast, plain;
    FailedChecks failed;
    int k = 0;
    for (const Workload &w : workloads()) {
        SCOPED_TRACE(testing::Message() << "workload " << k++ << " eps " << w.eps);
        int32_t n = static_cast<int32_t>(w.pts.size());
        ASSERT_EQ(build_cells(n, w.pts.data(), w.eps, fast.get()), 0);
        ASSERT_EQ(plain_build_cells(n, w.pts.data(), w.eps, plain.get()), 0);
        expect_same_cells(fast.get(), plain.get());
    }
    EXPECT_EQ(failed(), 0);
}

// The whole call against the stages run one by one, with the plain cells:
// same forest, same numbering, same sorted boxes.
TEST(Stages, GroupingMatchesTheStagesOneByOne)
{
    Ctx fast, plain;
    FailedChecks failed;
    int k = 0;
    for (Workload &w : workloads()) {
        SCOPED_TRACE(testing::Message() << "workload " << k++ << " eps " << w.eps);
        int32_t n = static_cast<int32_t>(w.pts.size());
        std::vector<int32_t> groups(w.pts.size());
        int rc = group_points(fast.get(), n, w.pts.data(), groups.data(), w.eps);

        qrv_t *q = plain.get();
        q->pn = qrv_sizes_t{};
        ASSERT_EQ(plain_build_cells(n, w.pts.data(), w.eps, q), 0);
        seed_boxes(q);
        int32_t buckets = std::min(w.eps, fast.get()->pn.sort_work);
        ASSERT_EQ(ensure_array("", &q->pn.sort_work, &q->pmax.sort_work, slot(&q->sort_work),
                               sizeof(int32_t), buckets), 0);
        ASSERT_EQ(ensure_array("", &q->pn.sort_chk, &q->pmax.sort_chk, slot(&q->sort_chk),
                               sizeof(int32_t), buckets), 0);
        q->sort_gen = 0;
        for (int32_t b = 0; b < buckets; b++) {
            q->sort_work[b] = -1;
            q->sort_chk[b] = 0;
        }
        ASSERT_EQ(ensure_array("", &q->pn.cmp_lst1, &q->pmax.cmp_lst1, slot(&q->cmp_lst1),
                               sizeof(int32_t), q->max_box_def), 0);
        ASSERT_EQ(ensure_array("", &q->pn.cmp_lst2, &q->pmax.cmp_lst2, slot(&q->cmp_lst2),
                               sizeof(int32_t), q->max_box_def), 0);
        sweep_columns(q, w.eps, w.pts.data());
        ASSERT_EQ(rc, number_groups(q->def, n));

        expect_same_cells(fast.get(), q);
        for (int32_t i = 0; i < n; i++)
            ASSERT_EQ(fast.get()->def[i].group, q->def[i].group) << "def " << i;
        EXPECT_EQ(fast.get()->sort_gen, q->sort_gen);
        EXPECT_EQ(fast.get()->pn.cmp_lst1, q->pn.cmp_lst1);
        EXPECT_EQ(fast.get()->pn.cmp_lst2, q->pn.cmp_lst2);
    }
    EXPECT_EQ(failed(), 0);
}

} // namespace
