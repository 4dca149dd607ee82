// A context's storage: a fresh context, releasing it, and how the work arrays
// grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "context_guard.h"
#include "failed_checks.h"
#include "slot.h"
#include "test_rng.h"
#include "varkel.h"
#include "work_arrays.h"

namespace {

TEST(Storage, FreshContextIsAllZero)
{
    Ctx c;
    const std::vector<unsigned char> zero(sizeof(qrv_t), 0);
    EXPECT_EQ(std::memcmp(c.get(), zero.data(), sizeof(qrv_t)), 0);
    EXPECT_EQ(sizes(c->pn), Sizes{});
    EXPECT_EQ(sizes(c->pmax), Sizes{});
    for (const void *p : blocks(c.get()))
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(c->x_num, 0);
    EXPECT_EQ(c->max_box_def, 0);
    EXPECT_EQ(c->sort_gen, 0);
}

// Bytes that glibc's allocator has handed out and not taken back, or -1 when
// it cannot tell: another C library, or an allocator replaced by a sanitizer
// or by valgrind, which look for leaks themselves.
int64_t heap_in_use()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 m = mallinfo2();
    const int64_t used = static_cast<int64_t>(m.uordblks + m.hblkhd);
    void *probe = std::malloc(1 << 20);
    const struct mallinfo2 p = mallinfo2();
    const bool counted = static_cast<int64_t>(p.uordblks + p.hblkhd) >= used + (1 << 20);
    std::free(probe);
    return counted ? used : -1;
#else
    return -1;
#endif
}

// A block left behind by each of many contexts, unused or grown, would add
// up to far more than the allocator keeps cached between calls.
TEST(Storage, DestroyingReleasesTheRecordAndEveryArray)
{
    ctx_destroy(nullptr); // nothing to release

    // Dense 4095-wide cells: every work array of a call gets a few kilobytes.
    Rng rng(11);
    std::vector<xy_pt> pts(2000);
    for (xy_pt &p : pts)
        p = {rng.below(3 * 4095), rng.below(3 * 4095)};
    std::vector<int32_t> groups(pts.size());
    const int32_t n = static_cast<int32_t>(pts.size());
    auto cycle = [&](bool used) {
        qrv_t *q = nullptr;
        if (ctx_create(&q) != 0)
            return false;
        const bool ok = !used || group_points(q, n, pts.data(), groups.data(), 4095) >= 0;
        ctx_destroy(q);
        return ok;
    };
    for (bool used : {false, true}) {
        SCOPED_TRACE(used ? "grown contexts" : "unused contexts");
        ASSERT_TRUE(cycle(used)); // the allocator settles on the sizes of a cycle
        const int64_t before = heap_in_use();
        if (before < 0)
            GTEST_SKIP() << "the allocator keeps no statistics here";
        for (int round = 0; round < 500; round++)
            ASSERT_TRUE(cycle(used));
        EXPECT_LT(heap_in_use() - before, 8 * 1024);
    }
}

TEST(Storage, EnsureArrayFitsExactlyPlusOneAndNeverShrinks)
{
    struct Step {
        int32_t n, capacity;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{10, 11}, {5, 11}, {11, 12}},
        {{0, 1}},
        {{0, 1}, {0, 1}, {3, 4}, {2, 4}, {100, 101}},
    };
    for (const auto &seq : sequences) {
        int32_t num = -5, max = 0;
        int32_t *arr = nullptr;
        std::vector<int32_t> written; // what the block holds, element by element
        for (const Step &s : seq) {
            SCOPED_TRACE(testing::Message() << "n " << s.n);
            const int32_t *before = arr;
            const int32_t old_max = max;
            ASSERT_EQ(ensure_array("t", &num, &max, slot(&arr), sizeof(int32_t), s.n), 0);
            EXPECT_EQ(num, s.n);
            EXPECT_EQ(max, s.capacity);
            EXPECT_LT(num, max);
            if (max == old_max) {
                EXPECT_EQ(arr, before);
            }
            for (size_t i = 0; i < std::min<size_t>(written.size(), max); i++)
                EXPECT_EQ(arr[i], written[i]) << "element " << i << " lost";
            written.resize(max);
            for (int32_t i = 0; i < max; i++)
                arr[i] = written[i] = 1000 * s.n + i;
        }
        std::free(arr);
    }
}

TEST(Storage, GrowArrayDoublesInSteps)
{
    struct Case {
        int32_t init, step, calls;
        std::vector<std::pair<int32_t, int32_t>> capacity_after; // index returned, capacity then
    };
    const std::vector<Case> cases = {
        {100, 100, 401, {{0, 100}, {98, 100}, {99, 200}, {198, 200}, {199, 400}, {398, 400}, {399, 800}}},
        {100, 30, 210, {{98, 100}, {99, 210}, {208, 210}, {209, 420}}},
        {7, 5, 15, {{5, 7}, {6, 15}, {13, 15}, {14, 30}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "init " << c.init << " step " << c.step);
        FailedChecks failed;
        int32_t num = 0, max = 0;
        int32_t *arr = nullptr;
        std::map<int32_t, int32_t> capacity;
        for (int32_t k = 0; k < c.calls; k++) {
            int32_t idx = grow_array("t", &num, &max, slot(&arr), sizeof(int32_t), c.init, c.step);
            ASSERT_EQ(idx, k);
            ASSERT_EQ(num, k + 1);
            ASSERT_LT(num, max);
            arr[idx] = 7 * k;
            capacity[idx] = max;
        }
        for (auto [idx, cap] : c.capacity_after)
            EXPECT_EQ(capacity[idx], cap) << "after the call returning " << idx;
        for (int32_t k = 0; k < c.calls; k++)
            ASSERT_EQ(arr[k], 7 * k) << "element " << k << " lost";
        EXPECT_EQ(failed(), 0);
        std::free(arr);
    }
}

} // namespace
