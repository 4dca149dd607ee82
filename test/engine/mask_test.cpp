// vk_label_mask against a flood fill over the mask: the same labels, pixel
// for pixel, and statistics records equal to a recomputation, on random masks of every density and adversarial ones (chess
// boards, stripes, a spiral, combs), for eps 1, 2, 3 and 5 on 1, 2 and 4
// threads, with padded rows; every error code; every allocation failing in
// turn; a busy engine refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_guard.h"
#include "test_rng.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace {

// A band from 64 pixels a thread: the small masks here run every pass threaded.
[[maybe_unused]] const bool small_teams = (varkel_engine_points_per_thread = 64, true);

// Pixel (y, x) lives at y * stride + x, so rows may be further apart than width. set checks no
// bounds: an x from width up to stride - 1 reads padding, so callers must keep x below width
// themselves.
struct Mask {
    int32_t height = 0, width = 0;
    int64_t stride = 0;
    std::vector<uint8_t> bytes; // height rows, stride apart; the padding is junk to be ignored
    bool set(int64_t y, int64_t x) const { return bytes[static_cast<size_t>(y * stride + x)] != 0; }
};

// n holds whatever the call returned, so it is an object count or one of the VK_E codes. labels is
// packed row by row with no padding: pixel (y, x) is at y * width + x, not at the mask's y *
// stride + x.
struct Labelled {
    int32_t n = 0;
    std::vector<int32_t> labels;
};

// Flood fill over the Chebyshev neighbourhood of radius eps - 1; objects numbered as their first pixel is met.
Labelled flood_fill(const Mask &m, int32_t eps)
{
    // Two pixels belong together when their rows and columns each differ by less than eps. Radius
    // 0 (eps 1) leaves every set pixel an object of its own, radius 1 (eps 2) joins the eight
    // neighbours, and radius 2 (eps 3) also reaches across one clear pixel.
    const int64_t h = m.height, w = m.width, r = eps - 1;
    Labelled out;
    out.labels.assign(static_cast<size_t>(h * w), 0);
    std::vector<int64_t> stack;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            if (!m.set(y, x) || out.labels[static_cast<size_t>(y * w + x)] != 0)
                continue;
            const int32_t k = ++out.n;
            // A label doubles as the visited mark. It is written before the push, here and below,
            // so a pixel enters the stack once at most.
            out.labels[static_cast<size_t>(y * w + x)] = k;
            stack.push_back(y * w + x);
            while (!stack.empty()) {
                const int64_t p = stack.back();
                stack.pop_back();
                const int64_t py = p / w, px = p % w;
                // Clamping to the image matters for columns as well as rows: an x past w - 1 would
                // read junk padding as pixels, or wrap into the next row's labels.
                for (int64_t qy = std::max<int64_t>(0, py - r); qy <= std::min(h - 1, py + r); ++qy)
                    for (int64_t qx = std::max<int64_t>(0, px - r); qx <= std::min(w - 1, px + r); ++qx)
                        if (m.set(qy, qx) && out.labels[static_cast<size_t>(qy * w + qx)] == 0) {
                            out.labels[static_cast<size_t>(qy * w + qx)] = k;
                            stack.push_back(qy * w + qx);
                        }
            }
        }
    return out;
}

// Statistics are requested on each call made through here, which lets expect_oracle read the
// engine's records straight afterwards. Empty vectors are passed as explicit null pointers, since
// data() on an empty vector may or may not be null.
Labelled run_mask(vk_engine *e, const Mask &m, int32_t eps, int threads)
{
    Labelled out;
    // Junk where every label must be written.
    out.labels.assign(static_cast<size_t>(int64_t{m.height} * m.width), -7);
    vk_options opt{threads, 1};
    out.n = vk_label_mask(e, m.height, m.width, m.bytes.empty() ? nullptr : m.bytes.data(), m.stride, eps, &opt,
                          out.labels.empty() ? nullptr : out.labels.data());
    return out;
}

// From a picture: '#' set, anything else clear.
Mask from_rows(const std::vector<std::string> &rows)
{
    // The width comes from the first row and the bytes are simply appended, so all rows must have
    // the same length or later rows would shift.
    Mask m;
    m.height = static_cast<int32_t>(rows.size());
    m.width = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
    m.stride = m.width;
    for (const auto &row : rows)
        for (char c : row)
            m.bytes.push_back(c == '#' ? 1 : 0);
    return m;
}

// Builds a mask of stride w + pad by asking set(y, x) about each pixel inside the width, row by
// row. A set that draws from the same rng interleaves with the junk draws here, so changing the
// order of either changes each mask that a given seed produces.
template <typename Set> Mask make(int32_t h, int32_t w, int64_t pad, Rng &rng, Set set)
{
    Mask m;
    m.height = h;
    m.width = w;
    m.stride = w + pad;
    m.bytes.resize(static_cast<size_t>(h * m.stride));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < m.stride; ++x) {
            // Any nonzero byte is set, and the padding holds whatever it holds.
            const uint8_t junk = static_cast<uint8_t>(rng.range(1, 255));
            // With w = 3 and pad = 2, columns 3 and 4 of every row are nonzero. Code that took
            // them for pixels would find extra objects or false joins, so the label comparison
            // would show it.
            m.bytes[static_cast<size_t>(y * m.stride + x)] = x >= w ? junk : set(y, x) ? junk : 0;
        }
    return m;
}

// A decimal seed in the environment repeats an earlier run; without it each run draws a new one.
// RandomMasks puts the seed into its failure messages in the form this function reads.
uint64_t base_seed()
{
    if (const char *s = std::getenv("VARKEL_MASK_SEED"))
        return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// The records of labels, a pixel at a time.
std::vector<vk_object_stats> plain_records(const Labelled &l, int32_t width)
{
    // The starting values lose to any real pixel: a minimum of INT32_MAX and a maximum of -1 are
    // both replaced by the first coordinate seen. Labels from flood_fill run from 1 to n without
    // gaps, so no record keeps them.
    std::vector<vk_object_stats> rec(static_cast<size_t>(l.n), vk_object_stats{0, -1, INT32_MAX, INT32_MAX, -1, -1, 0, 0});
    for (size_t i = 0; i < l.labels.size(); ++i) {
        if (l.labels[i] == 0)
            continue;
        vk_object_stats &s = rec[static_cast<size_t>(l.labels[i] - 1)];
        // labels has no padding, so the image width, not the stride, turns an index back into a
        // row and column: index 9 at width 7 is row 1, column 2. A width of 0 means no labels, so
        // the division is not reached.
        const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(width)), y = static_cast<int32_t>(i / static_cast<size_t>(width));
        // The scan runs in index order, so the first pixel counted for an object is also its
        // lowest index.
        if (s.count++ == 0)
            s.first = static_cast<int64_t>(i);
        s.x_min = std::min(s.x_min, x);
        s.y_min = std::min(s.y_min, y);
        s.x_max = std::max(s.x_max, x);
        s.y_max = std::max(s.y_max, y);
        s.sum_x += x;
        s.sum_y += y;
    }
    return rec;
}

// Labels are compared for equality, not just as the same partition, because objects must be
// numbered in the order their first pixel is met. The ASSERT macros return from this function
// only, so a caller that wants to stop has to check HasFatalFailure.
void expect_oracle(vk_engine *e, const Mask &m, int32_t eps, int threads, const std::string &what)
{
    const Labelled want = flood_fill(m, eps);
    const Labelled got = run_mask(e, m, eps, threads);
    ASSERT_EQ(got.n, want.n) << what;
    for (size_t i = 0; i < want.labels.size(); ++i)
        ASSERT_EQ(got.labels[i], want.labels[i])
            << what << ": pixel row " << i / static_cast<size_t>(m.width) << " column " << i % static_cast<size_t>(m.width);
    const vk_object_stats *rec = vk_label_stats(e);
    // The records pointer must be null exactly when there are no objects. Checking that first also
    // protects rec[k] below, as plain then has entries only when rec is not null.
    ASSERT_EQ(rec == nullptr, want.n == 0) << what;
    const std::vector<vk_object_stats> plain = plain_records(want, m.width);
    for (size_t k = 0; k < plain.size(); ++k) {
        const vk_object_stats &a = rec[k], &b = plain[k];
        ASSERT_TRUE(a.count == b.count && a.first == b.first && a.x_min == b.x_min && a.y_min == b.y_min &&
                    a.x_max == b.x_max && a.y_max == b.y_max && a.sum_x == b.sum_x && a.sum_y == b.sum_y)
            << what << ": the record of object " << k + 1;
    }
}

TEST(MaskOracle, RandomMasks)
{
    const uint64_t seed = base_seed();
    RecordProperty("seed", std::to_string(seed));
    Rng rng(seed);
    Engine e; // one engine for every size: its blocks grow and are reused
    // The sizes sit just below, at and just above 64 and 128, where a run of pixels ends at, fills
    // or crosses a word border.
    const std::vector<int32_t> widths = {1, 7, 8, 63, 64, 65, 127, 128, 129, 200};
    const std::vector<int32_t> heights = {1, 2, 3, 5, 17, 40};
    const std::vector<int> densities = {0, 1, 5, 20, 40, 50, 60, 80, 95, 100};
    // eps 2 fills half of this list, so plain eight-neighbour labelling gets the largest share of
    // the rounds.
    const std::vector<int32_t> epses = {1, 2, 2, 2, 3, 5};
    for (int round = 0; round < 600; ++round) {
        const int32_t w = rng.chance(80) ? rng.pick(widths) : static_cast<int32_t>(rng.range(1, 300));
        const int32_t h = rng.chance(80) ? rng.pick(heights) : static_cast<int32_t>(rng.range(1, 70));
        const int64_t pad = rng.chance(50) ? 0 : rng.range(1, 70);
        const int density = rng.pick(densities);
        const int32_t eps = rng.pick(epses);
        // The shift gives 1, 2 or 4 threads.
        const int threads = 1 << rng.range(0, 2);
        // The pixels come from the same generator as the sizes and the junk bytes, so the seed
        // alone determines every round.
        Mask m = make(h, w, pad, rng, [&](int64_t, int64_t) { return rng.chance(density); });
        expect_oracle(e.e, m, eps, threads,
                      "VARKEL_MASK_SEED=" + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                          std::to_string(h) + "x" + std::to_string(w) + " pad " + std::to_string(pad) + " density " +
                          std::to_string(density) + "% eps " + std::to_string(eps) + " threads " +
                          std::to_string(threads));
        if (HasFatalFailure())
            return;
    }
}

// Shapes where the unions are long chains, runs touch only at a corner, or cross word borders.
TEST(MaskOracle, Adversarial)
{
    // The shapes below are formulas, so this fixed seed only decides the junk: the values of set
    // bytes and of the padding.
    Rng rng(11);
    Engine e;
    struct Case {
        std::string name;
        Mask m;
    };
    std::vector<Case> cases;
    // Each shape gets three padding bytes per row. make runs inside this call, so set may refer to
    // locals that are gone by the time the cases are checked.
    auto add = [&](const std::string &name, int32_t h, int32_t w, auto set) {
        cases.push_back({name, make(h, w, 3, rng, set)});
    };
    // At eps 1 this is 2405 separate objects (half of 37 * 130); at eps 2 the corners join them
    // all into one.
    add("checkerboard", 37, 130, [](int64_t y, int64_t x) { return (x + y) % 2 == 0; });
    add("anti-checkerboard", 37, 130, [](int64_t y, int64_t x) { return (x + y) % 2 == 1; });
    // Neighbouring stripes are two columns or rows apart at their closest, as (0, 0) and (1, 2)
    // are, so they stay separate at eps 2 and merge at eps 3.
    add("diagonal stripes", 50, 129, [](int64_t y, int64_t x) { return (x + y) % 3 == 0; });
    // 300 is a multiple of 4, so it leaves the pattern unchanged while keeping the dividend
    // positive for y up to 49.
    add("anti-diagonal stripes", 50, 129, [](int64_t y, int64_t x) { return (x - y + 300) % 4 == 0; });
    add("full", 19, 65, [](int64_t, int64_t) { return true; });
    add("empty", 19, 65, [](int64_t, int64_t) { return false; });
    // Runs of four pixels with one clear pixel between them: apart at eps 2, a single object from
    // eps 3 on.
    add("one row", 1, 257, [](int64_t, int64_t x) { return x % 5 != 2; });
    add("one column", 300, 1, [](int64_t y, int64_t) { return y % 7 != 3; });
    add("one pixel", 1, 1, [](int64_t, int64_t) { return true; });
    // Teeth joined at the bottom: every tooth a root of its own until the last row.
    add("comb", 60, 200, [](int64_t y, int64_t x) { return y == 59 || x % 2 == 0; });
    // Joined at the top, teeth ending in a row that is joined by a diagonal only.
    add("comb upside down", 60, 200, [](int64_t y, int64_t x) { return y == 0 || (x % 2 == 0 && y < 58) || (y == 59 && x % 2 == 1); });
    // The main diagonal plus one pixel of the other diagonal on even rows. At eps 2 the diagonal
    // holds together by corners and picks up only (32, 31), leaving 31 single pixels and so 32
    // objects; at eps 3 everything joins.
    add("rows touching at corners", 64, 64, [](int64_t y, int64_t x) { return x == (y % 2 == 0 ? 63 - y : y) || x == y; });
    // Columns 60 to 69 cross the border at 64, columns 127 and 128 straddle the one at 128 on odd
    // rows only, and column 191 is the last before 192.
    add("runs across word borders", 9, 200,
        [](int64_t y, int64_t x) { return (x >= 60 && x < 70) || (x >= 127 && x < 129 && y % 2) || x == 191; });
    // A square spiral: one object whose pixels come back to the top rows late.
    {
        const int32_t s = 61;
        std::vector<uint8_t> spiral(static_cast<size_t>(s * s), 0);
        int64_t top = 0, left = 0, bottom = s - 1, right = s - 1;
        // Each pass draws one ring and then moves two pixels inwards, which leaves a clear lane
        // one pixel wide between rings. With s = 61 the last ring is the single pixel (30, 30).
        while (top <= bottom && left <= right) {
            for (int64_t x = left; x <= right; ++x)
                spiral[static_cast<size_t>(top * s + x)] = 1;
            for (int64_t y = top; y <= bottom; ++y)
                spiral[static_cast<size_t>(y * s + right)] = 1;
            for (int64_t x = left; x <= right; ++x)
                spiral[static_cast<size_t>(bottom * s + x)] = 1;
            // Starting two rows down leaves a gap below the ring's top left corner, so the ring
            // stays open: in the first pass (1, 0) is clear.
            for (int64_t y = top + 2; y <= bottom; ++y)
                spiral[static_cast<size_t>(y * s + left)] = 1;
            // The link to the next ring: in the first pass (2, 1) joins the left column at (2, 0)
            // to the next ring's corner at (2, 2). Without it the rings would be separate objects
            // at eps 2.
            if (left + 2 < s)
                spiral[static_cast<size_t>((top + 2) * s + left + 1)] = 1;
            top += 2;
            left += 2;
            bottom -= 2;
            right -= 2;
        }
        add("spiral", s, s, [&](int64_t y, int64_t x) { return spiral[static_cast<size_t>(y * s + x)] != 0; });
    }
    for (const auto &c : cases)
        for (int32_t eps : {1, 2, 3, 5})
            for (int threads : {1, 2, 4})
                expect_oracle(e.e, c.m, eps, threads,
                              c.name + " eps " + std::to_string(eps) + " threads " + std::to_string(threads));
}

// The expected labels are written by hand, so this test does not depend on flood_fill being right.
TEST(MaskOracle, LiteralGrids)
{
    Engine e;
    const Mask m = from_rows({"#..#.##",
                              ".#.....",
                              "......#",
                              "##...#."});
    // (0, 0) and (1, 1) join by a corner, as do (2, 6) and (3, 5). That second pair is object 4
    // and the bottom left pair object 5, because row 2 is met before row 3.
    Labelled got = run_mask(e.e, m, 2, 1);
    EXPECT_EQ(got.n, 5);
    EXPECT_EQ(got.labels, (std::vector<int32_t>{1, 0, 0, 2, 0, 3, 3,
                                                0, 1, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 4,
                                                5, 5, 0, 0, 0, 4, 0}));
    // Every link now spans a difference of at most 2: (1, 1) reaches (0, 3) and (3, 1), (0, 3)
    // reaches (0, 5), and (0, 6) reaches (2, 6).
    got = run_mask(e.e, m, 3, 1); // gaps of one pixel bridged
    EXPECT_EQ(got.n, 1);
    got = run_mask(e.e, m, 1, 1);
    // The grid has nine set pixels, each its own object at eps 1. Index 6 is row 0, column 6, the
    // fourth set pixel in scan order.
    EXPECT_EQ(got.n, 9);
    EXPECT_EQ(got.labels[6], 4);
    // Statistics only after a call that asked for them.
    vk_options no_stats{1, 0};
    // The calls before this one did leave records, so the null below also shows that old records
    // do not outlive a call without statistics.
    ASSERT_EQ(vk_label_mask(e.e, m.height, m.width, m.bytes.data(), m.stride, 2, &no_stats, got.labels.data()), 5);
    EXPECT_EQ(vk_label_stats(e.e), nullptr);
    // Empty images, with and without arrays.
    EXPECT_EQ(vk_label_mask(e.e, 0, 0, nullptr, 0, 2, nullptr, nullptr), 0);
    EXPECT_EQ(vk_label_mask(e.e, 0, 5, nullptr, 5, 2, nullptr, nullptr), 0);
    EXPECT_EQ(vk_label_mask(e.e, 5, 0, nullptr, 0, 2, nullptr, nullptr), 0);
    // vk_stats belongs to vk_group, and only mask calls have run on this engine.
    EXPECT_EQ(vk_stats(e.e), nullptr);
}

TEST(MaskApi, ErrorCodes)
{
    Engine e;
    const Mask m = from_rows({"##.", ".#.", "..#"});
    std::vector<int32_t> labels(9, 9);
    vk_options bad_threads{-1, 0};
    struct Case {
        const char *name;
        vk_engine *engine;
        int32_t height, width;
        const uint8_t *mask;
        int64_t stride;
        int32_t eps;
        const vk_options *opt;
        int32_t *labels;
    };
    const uint8_t *p = m.bytes.data();
    int32_t *l = labels.data();
    // Each entry breaks one argument of an otherwise valid call. For the oversized stride,
    // INT64_MAX / 2 + 1 is 2^62, so the start of the third row, two strides in, is already 2^63
    // and does not fit in int64_t.
    const std::vector<Case> cases = {
        {"null engine", nullptr, 3, 3, p, 3, 2, nullptr, l},
        {"null mask", e.e, 3, 3, nullptr, 3, 2, nullptr, l},
        {"null labels", e.e, 3, 3, p, 3, 2, nullptr, nullptr},
        {"negative height", e.e, -1, 3, p, 3, 2, nullptr, l},
        {"negative width", e.e, 3, -3, p, 3, 2, nullptr, l},
        {"stride below width", e.e, 3, 3, p, 2, 2, nullptr, l},
        {"negative stride", e.e, 3, 3, p, -3, 2, nullptr, l},
        {"rows beyond the address space", e.e, 3, 3, p, INT64_MAX / 2 + 1, 2, nullptr, l},
        {"eps 0", e.e, 3, 3, p, 3, 0, nullptr, l},
        {"eps negative", e.e, 3, 3, p, 3, INT32_MIN, nullptr, l},
        {"negative threads", e.e, 3, 3, p, 3, 2, &bad_threads, l},
    };
    for (const auto &c : cases) {
        // Refilled before each case, so the zeros checked below must come from this call and not
        // from the one before.
        std::fill(labels.begin(), labels.end(), 9);
        EXPECT_EQ(vk_label_mask(c.engine, c.height, c.width, c.mask, c.stride, c.eps, c.opt, c.labels), VK_EARG)
            << c.name;
        // With a negative height or width there is no length to zero, and with null labels nothing
        // to look at. The null engine case is still checked: its labels must be zeroed too.
        if (c.labels != nullptr && c.height > 0 && c.width > 0) {
            EXPECT_TRUE(std::all_of(labels.begin(), labels.end(), [](int32_t v) { return v == 0; })) << c.name;
        }
    }
    EXPECT_EQ(vk_label_stats(e.e), nullptr);
    EXPECT_EQ(vk_label_stats(nullptr), nullptr);
    // Still usable after the errors.
    EXPECT_EQ(vk_label_mask(e.e, 3, 3, p, 3, 2, nullptr, l), 1);
    EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 0, 0, 1, 0, 0, 0, 1}));
}

// Fails each allocation of a call in turn, on a fresh engine so that every
// allocation happens: VK_ENOMEM, labels all 0, and the next call right.
TEST(MaskApi, EveryAllocationFailing)
{
    Rng rng(7);
    const Mask m = make(90, 130, 5, rng, [&](int64_t, int64_t) { return rng.chance(45); });
    for (int32_t eps : {1, 2, 5})
        for (int threads : {1, 3}) {
            const Labelled want = flood_fill(m, eps);
            int fired = 0;
            // Allocation k is made to fail, for k = 1, 2, 3 and so on. Once a call needs fewer
            // than k allocations the countdown does not reach 0, the call must succeed, and the
            // loop ends there.
            for (long k = 1;; ++k) {
                Engine e;
                varkel_alloc_countdown = k;
                Labelled got = run_mask(e.e, m, eps, threads);
                // Read before the reset on the next line, which would make it true every time. The
                // reset in turn keeps a leftover count from failing an allocation in a later call.
                const bool fired_now = varkel_alloc_countdown == 0;
                varkel_alloc_countdown = 0;
                const std::string what = "eps " + std::to_string(eps) + " threads " + std::to_string(threads) +
                                         " allocation " + std::to_string(k);
                if (!fired_now) {
                    EXPECT_EQ(got.n, want.n) << what;
                    EXPECT_EQ(got.labels, want.labels) << what;
                    break;
                }
                ++fired;
                EXPECT_EQ(got.n, VK_ENOMEM) << what;
                EXPECT_TRUE(std::all_of(got.labels.begin(), got.labels.end(), [](int32_t v) { return v == 0; }))
                    << what;
                // The retry uses the same engine with the countdown off, so whatever the failed
                // call left behind must not disturb it.
                got = run_mask(e.e, m, eps, threads);
                EXPECT_EQ(got.n, want.n) << what << ", the call after";
                EXPECT_EQ(got.labels, want.labels) << what << ", the call after";
                // Bounds the loop, which would otherwise run forever if some allocation failed for
                // each k.
                ASSERT_LT(k, 100) << what;
            }
            // Without this the test would pass even if the countdown had no effect on the engine.
            EXPECT_GT(fired, 0);
        }
}

// Two threads on one engine: each call is right, or refused at once with
// VK_EBUSY and labels all 0; the engine stays usable.
TEST(MaskApi, BusyEngineRefused)
{
    Rng rng(3);
    const Mask m = make(600, 600, 0, rng, [&](int64_t, int64_t) { return rng.chance(50); });
    const Labelled want = flood_fill(m, 2);
    Engine e;
    // Both threads update these. wrong is asserted on after the join, while busy is only recorded,
    // since how often the calls overlap depends on scheduling and may be zero.
    std::atomic<int> busy{0}, wrong{0};
    auto caller = [&] {
        for (int k = 0; k < 20; ++k) {
            const Labelled got = run_mask(e.e, m, 2, 1);
            // A refusal whose labels are not all 0 falls through to the next branch and counts as
            // wrong, because VK_EBUSY is not the expected count.
            if (got.n == VK_EBUSY && std::all_of(got.labels.begin(), got.labels.end(), [](int32_t v) { return v == 0; }))
                busy++;
            else if (got.n != want.n || got.labels != want.labels)
                wrong++;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    RecordProperty("busy_calls", busy.load());
    // Both callers have finished, so the engine must be free again and this call may not be
    // refused.
    const Labelled after = run_mask(e.e, m, 2, 2);
    EXPECT_EQ(after.n, want.n);
    EXPECT_EQ(after.labels, want.labels);
}

} // namespace
