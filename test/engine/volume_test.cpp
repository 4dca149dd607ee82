// vk_label_volume against a flood fill over the voxels: the same labels,
// voxel for voxel, and statistics records equal to a recomputation, on
// random volumes of every density and odd shape (single rows, single
// columns, single planes, empty, all set), with padded rows and planes, for
// connectivity 6, 18 and 26 and eps up to 4, on 1, 2 and 4 threads; literal
// cases that tell the connectivities apart; every error code; every
// allocation failing in turn; a cancel; a busy engine refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "varkel_engine.hpp"
#include "varkel_testing.h"

namespace {

// A band from 64 voxels a thread: the small volumes here run every pass threaded.
[[maybe_unused]] const bool small_teams = (varkel_engine_points_per_thread = 64, true);

// Two layouts meet in these tests. The input is addressed through the strides and may be padded,
// while labels are dense, at (z * height + y) * width + x.
struct Volume {
    int32_t depth = 0, height = 0, width = 0;
    int64_t plane_stride = 0, row_stride = 0;
    std::vector<uint8_t> bytes; // the padding holds junk to be ignored
    // Any non-zero byte counts as set. Coordinates aren't checked, so callers must stay inside the
    // three sides, or they read padding or run off the array.
    bool set(int64_t z, int64_t y, int64_t x) const
    {
        return bytes[static_cast<size_t>(z * plane_stride + y * row_stride + x)] != 0;
    }
    size_t voxels() const { return static_cast<size_t>(depth) * static_cast<size_t>(height) * static_cast<size_t>(width); }
};

// From run_volume, n is whatever the engine returned, so it may be an error code such as VK_ENOMEM
// instead of a count.
struct Labelled {
    int32_t n = 0;
    std::vector<int32_t> labels;
};

// Whether voxels (dz, dy, dx) apart are neighbours.
bool neighbours(int64_t dz, int64_t dy, int64_t dx, int32_t connectivity, int32_t eps)
{
    dz = std::abs(dz), dy = std::abs(dy), dx = std::abs(dx);
    // eps is an exclusive bound on the largest offset along an axis. Voxels 2 apart in x are not
    // joined at eps 2 but are at eps 3 with connectivity 26.
    if (std::max({dz, dy, dx}) >= eps)
        return false;
    // Counts the axes that differ: 1 across a face, 2 across an edge, 3 across a corner. An offset
    // of (0, 1, 1) gives 2, which joins under 18 and 26 but not under 6.
    const int64_t steps = (dz != 0) + (dy != 0) + (dx != 0);
    return connectivity == 26 || (connectivity == 18 && steps <= 2) || (connectivity == 6 && steps <= 1);
}

// Flood fill over the neighbourhood; objects numbered as their first voxel is met.
Labelled flood_fill(const Volume &v, int32_t connectivity, int32_t eps)
{
    // The largest offset that can still join is eps - 1. The loops below use it to bound the box
    // they search, and neighbours then decides within that box.
    const int64_t D = v.depth, H = v.height, W = v.width, r = eps - 1;
    Labelled out;
    out.labels.assign(v.voxels(), 0);
    auto at = [&](int64_t z, int64_t y, int64_t x) -> int32_t & { return out.labels[static_cast<size_t>((z * H + y) * W + x)]; };
    std::vector<int64_t> stack;
    for (int64_t z = 0; z < D; ++z)
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                // Scanning in raster order and skipping voxels already labelled is what numbers
                // the objects by their first voxel.
                if (!v.set(z, y, x) || at(z, y, x) != 0)
                    continue;
                const int32_t k = ++out.n;
                // A voxel is labelled as it is pushed, not as it is popped, so it can enter the
                // stack only once.
                at(z, y, x) = k;
                stack.push_back((z * H + y) * W + x);
                while (!stack.empty()) {
                    const int64_t p = stack.back();
                    stack.pop_back();
                    // Undoes the dense index. With H = 2 and W = 3, position 10 gives z = 10 / 6 =
                    // 1, y = 10 / 3 % 2 = 1 and x = 10 % 3 = 1.
                    const int64_t pz = p / (H * W), py = p / W % H, px = p % W;
                    for (int64_t qz = std::max<int64_t>(0, pz - r); qz <= std::min(D - 1, pz + r); ++qz)
                        for (int64_t qy = std::max<int64_t>(0, py - r); qy <= std::min(H - 1, py + r); ++qy)
                            for (int64_t qx = std::max<int64_t>(0, px - r); qx <= std::min(W - 1, px + r); ++qx)
                                if (v.set(qz, qy, qx) && at(qz, qy, qx) == 0 &&
                                    neighbours(qz - pz, qy - py, qx - px, connectivity, eps)) {
                                    at(qz, qy, qx) = k;
                                    stack.push_back((qz * H + qy) * W + qx);
                                }
                }
            }
    return out;
}

Labelled run_volume(vk_engine *e, const Volume &v, int32_t connectivity, int32_t eps, int threads, bool stats = true)
{
    Labelled out;
    // Junk where every label must be written.
    out.labels.assign(v.voxels(), -7);
    vk_options opt{threads, stats ? 1 : 0};
    // Empty arrays go in as null. The two are tested apart because a 4x4x0 volume with padded rows
    // has bytes but no labels.
    out.n = vk_label_volume(e, v.depth, v.height, v.width, v.bytes.empty() ? nullptr : v.bytes.data(), v.plane_stride,
                            v.row_stride, connectivity, eps, &opt, out.labels.empty() ? nullptr : out.labels.data());
    return out;
}

// depth x height x width, rows padded by row_pad bytes and planes by plane_pad, padding junk.
template <typename Set>
Volume make(int32_t d, int32_t h, int32_t w, int64_t row_pad, int64_t plane_pad, Rng &rng, Set set)
{
    Volume v;
    v.depth = d, v.height = h, v.width = w;
    v.row_stride = w + row_pad;
    // With h = 2, w = 3, row_pad = 1 and plane_pad = 2, rows start 4 bytes apart and planes 10.
    // The array also holds the padding after the last row and plane.
    v.plane_stride = h * v.row_stride + plane_pad;
    v.bytes.resize(static_cast<size_t>(d * v.plane_stride));
    // Every byte is filled first and only the clear voxels are zeroed afterwards. The padding
    // therefore keeps its junk, and set voxels carry varied values instead of a plain 1.
    for (auto &b : v.bytes)
        b = static_cast<uint8_t>(rng.range(1, 255));
    // The callback is asked once for each voxel, in raster order and after the fill. Callbacks
    // that draw from the same generator therefore give the same volume for the same seed.
    for (int64_t z = 0; z < d; ++z)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
                if (!set(z, y, x))
                    v.bytes[static_cast<size_t>(z * v.plane_stride + y * v.row_stride + x)] = 0;
    return v;
}

// From pictures of planes: '#' set, anything else clear.
Volume from_planes(const std::vector<std::vector<std::string>> &planes)
{
    Volume v;
    // The sides come from the first plane and its first row, so there must be at least one of
    // each, and all other planes and rows must match them in size. The result has no padding.
    v.depth = static_cast<int32_t>(planes.size());
    v.height = static_cast<int32_t>(planes[0].size());
    v.width = static_cast<int32_t>(planes[0][0].size());
    v.row_stride = v.width;
    v.plane_stride = int64_t{v.height} * v.width;
    for (const auto &plane : planes)
        for (const auto &row : plane)
            for (char c : row)
                v.bytes.push_back(c == '#' ? 1 : 0);
    return v;
}

uint64_t base_seed()
{
    // The variable is read as a decimal number, and text that doesn't start with one gives seed 0.
    // Without the variable each run draws new volumes.
    if (const char *s = std::getenv("VARKEL_VOLUME_SEED"))
        return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// The records of labels, a voxel at a time.
std::vector<vk_volume_stats> plain_records(const Labelled &l, const Volume &v)
{
    // Object k has its record at k - 1. The minima start at INT32_MAX and the maxima at -1, below
    // any coordinate, so the first voxel of an object replaces them all.
    std::vector<vk_volume_stats> rec(static_cast<size_t>(l.n),
                                     vk_volume_stats{0, -1, INT32_MAX, INT32_MAX, INT32_MAX, -1, -1, -1, 0, 0, 0});
    for (size_t i = 0; i < l.labels.size(); ++i) {
        if (l.labels[i] == 0)
            continue;
        vk_volume_stats &s = rec[static_cast<size_t>(l.labels[i] - 1)];
        const size_t W = static_cast<size_t>(v.width), H = static_cast<size_t>(v.height);
        const int32_t x = static_cast<int32_t>(i % W), y = static_cast<int32_t>(i / W % H),
                      z = static_cast<int32_t>(i / W / H);
        // Labels are walked in raster order, so the voxel that finds the count at 0 is the
        // object's first. Its dense index is kept, not its offset in the padded input.
        if (s.count++ == 0)
            s.first = static_cast<int64_t>(i);
        s.x_min = std::min(s.x_min, x), s.x_max = std::max(s.x_max, x);
        s.y_min = std::min(s.y_min, y), s.y_max = std::max(s.y_max, y);
        s.z_min = std::min(s.z_min, z), s.z_max = std::max(s.z_max, z);
        s.sum_x += x, s.sum_y += y, s.sum_z += z;
    }
    return rec;
}

bool same_records(const vk_volume_stats &a, const vk_volume_stats &b)
{
    // Compared member by member, so padding bytes inside the struct, if there are any, can't make
    // equal records differ.
    return a.count == b.count && a.first == b.first && a.x_min == b.x_min && a.y_min == b.y_min &&
           a.z_min == b.z_min && a.x_max == b.x_max && a.y_max == b.y_max && a.z_max == b.z_max &&
           a.sum_x == b.sum_x && a.sum_y == b.sum_y && a.sum_z == b.sum_z;
}

void expect_oracle(vk_engine *e, const Volume &v, int32_t connectivity, int32_t eps, int threads, const std::string &what)
{
    const Labelled want = flood_fill(v, connectivity, eps);
    const Labelled got = run_volume(e, v, connectivity, eps, threads);
    // Count and labels are asserted before the records are touched. A wrong count ends the helper
    // here, before the loop below would index records by it.
    ASSERT_EQ(got.n, want.n) << what;
    ASSERT_TRUE(got.labels == want.labels) << what;
    const vk_volume_stats *rec = vk_label_volume_stats(e);
    // Records must be present exactly when there is at least one object. With none, the pointer is
    // null and the loop below doesn't run.
    ASSERT_EQ(rec == nullptr, want.n == 0) << what;
    // These are the records of a mask call, which a volume call must not leave readable.
    EXPECT_EQ(vk_label_stats(e), nullptr) << what;
    // Built from the flood fill's labels, so the expected records owe nothing to the engine.
    const auto plain = plain_records(want, v);
    for (int32_t k = 0; k < want.n; ++k)
        ASSERT_TRUE(same_records(rec[k], plain[static_cast<size_t>(k)])) << what << " object " << k + 1;
}

struct Shape {
    int32_t d, h, w;
};

TEST(VolumeOracle, RandomVolumes)
{
    const uint64_t seed = base_seed();
    // Printed on each run, so a failure on random volumes can be repeated with the same seed.
    std::printf("Seed = %llu (VARKEL_VOLUME_SEED replays it)\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    // One engine serves all the shapes, so a call follows others of different sizes, empty ones
    // included, and anything left over from them would show.
    Engine e;
    const std::vector<Shape> shapes = {{1, 1, 1},  {1, 1, 77}, {77, 1, 1}, {1, 77, 1}, {1, 9, 70}, {13, 17, 19},
                                       {5, 31, 66}, {24, 3, 9}, {9, 40, 2}, {0, 4, 4},  {4, 0, 4},  {4, 4, 0}};
    const std::vector<int> densities = {0, 1, 5, 15, 30, 45, 60, 100};
    // eps goes above 2 only with connectivity 26, as the engine answers VK_EARG for 6 or 18 with a
    // larger eps.
    const std::vector<std::pair<int32_t, int32_t>> rules = {{6, 2}, {18, 2}, {26, 2}, {26, 3}, {26, 4}};
    for (const Shape &s : shapes)
        for (int density : densities) {
            // Made once for each shape and density, so all rules and thread counts label the same
            // voxels. That makes 12 shapes by 8 densities by 15 runs, 1440 comparisons.
            const Volume v = make(s.d, s.h, s.w, rng.range(0, 9), rng.range(0, 40), rng,
                                  [&](int64_t, int64_t, int64_t) { return rng.chance(density); });
            for (const auto &[connectivity, eps] : rules)
                for (int threads : {1, 2, 4})
                    expect_oracle(e.e, v, connectivity, eps, threads,
                                  std::to_string(s.d) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w) + " at " +
                                      std::to_string(density) + "% conn " + std::to_string(connectivity) + " eps " +
                                      std::to_string(eps) + " threads " + std::to_string(threads));
        }
}

// Tubes and slabs that wind through the planes and join late (a U shape across bands), at 4 threads.
TEST(VolumeOracle, JoinedAcrossBands)
{
    // The shapes below are fixed by formula, so this generator only picks the byte values and the
    // padding junk.
    Rng rng(5);
    Engine e;
    const Volume helix = make(40, 12, 12, 0, 0, rng, [](int64_t z, int64_t y, int64_t x) {
        // Over 8 planes y runs 3, 4, 5, 6, 6, 5, 4, 3, giving zigzag tubes at x = 0, 5 and 10.
        // Most steps cross an edge, so connectivity 6 cuts the tubes into short pieces. Under the
        // other rules the tubes meet only through the full row in the last plane, z = 39. Even eps
        // 5 doesn't join them sooner, since they are exactly 5 apart.
        const int64_t t = z % 8;
        return (y == (t < 4 ? t : 7 - t) + 3 && x % 5 == 0) || (z == 39 && y == 3);
    });
    const Volume combs = make(33, 6, 70, 3, 7, rng, [](int64_t z, int64_t y, int64_t x) {
        // Columns stand at every fourth x and run through all 33 planes, with a full row joining
        // them in the last. Planes 0, 11 and 22 add a checkerboard. Its voxels touch only by
        // edges, so it links the columns early under 18 and 26, while under 6 they join only at z
        // = 32.
        return (x % 4 == 0 && y == 2) || (z == 32 && y == 2) || (z % 11 == 0 && (x + y) % 2 == 0);
    });
    for (const Volume *v : {&helix, &combs})
        for (const auto &[connectivity, eps] : std::vector<std::pair<int32_t, int32_t>>{{6, 2}, {18, 2}, {26, 2}, {26, 5}})
            for (int threads : {1, 3, 4})
                expect_oracle(e.e, *v, connectivity, eps, threads,
                              "conn " + std::to_string(connectivity) + " eps " + std::to_string(eps) + " threads " +
                                  std::to_string(threads));
}

// Two voxels across a face, an edge, a corner and a gap: which rules join them.
TEST(VolumeOracle, LiteralCases)
{
    Engine e;
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> planes;
        // Expected object counts: the first three are for eps 2 under each connectivity, the last
        // for connectivity 26 with eps 3.
        int32_t n6, n18, n26, n26_eps3;
    };
    // A gap of one puts voxels 2 apart, which eps 3 reaches. A gap of two puts them 3 apart, so
    // that row stays at two objects in every column.
    const std::vector<Case> cases = {
        {"face in x", {{"##."}}, 1, 1, 1, 1},
        {"face in z", {{"#."}, {"#."}}, 1, 1, 1, 1},
        {"edge in the plane", {{"#.", ".#"}}, 2, 1, 1, 1},
        {"edge across planes", {{"#.", ".."}, {"..", "#."}}, 2, 1, 1, 1},
        {"edge across planes in x", {{"#."}, {".#"}}, 2, 1, 1, 1},
        {"corner", {{"#.", ".."}, {"..", ".#"}}, 2, 2, 1, 1},
        {"anti-corner", {{"..", ".#"}, {"#.", ".."}}, 2, 2, 1, 1},
        {"gap of one in z", {{"#"}, {"."}, {"#"}}, 2, 2, 2, 1},
        {"gap of one on a diagonal", {{"#..", "...", "..."}, {"...", "...", "..."}, {"...", "...", "..#"}}, 2, 2, 2, 1},
        {"gap of two", {{"#..#"}}, 2, 2, 2, 2},
        {"empty", {{"...", "..."}}, 0, 0, 0, 0},
        {"all set", {{"##", "##"}, {"##", "##"}}, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        const Volume v = from_planes(c.planes);
        EXPECT_EQ(run_volume(e.e, v, 6, 2, 1).n, c.n6) << c.name;
        EXPECT_EQ(run_volume(e.e, v, 18, 2, 1).n, c.n18) << c.name;
        EXPECT_EQ(run_volume(e.e, v, 26, 2, 1).n, c.n26) << c.name;
        EXPECT_EQ(run_volume(e.e, v, 26, 3, 1).n, c.n26_eps3) << c.name;
    }
    // Numbers go by first voxel in raster order, not by the plane an object is seen whole in.
    const Volume v = from_planes({{"#..", "..#"}, {"..#", "#.."}});
    // Object 1 is at indices 0 and 9, object 2 at 5 and 8, each joined across an edge between the
    // planes. In the second plane object 2 is met first, yet the numbers still follow the first
    // plane.
    EXPECT_EQ(run_volume(e.e, v, 18, 2, 1).labels, (std::vector<int32_t>{1, 0, 0, 0, 0, 2, 0, 0, 2, 1, 0, 0}));
}

TEST(VolumeApi, ErrorCodes)
{
    Engine e;
    const Volume v = from_planes({{"##.", ".#."}, {"..#", "..."}});
    // Larger than any array a case sizes, and filled with 9 so that a zero can only have been
    // written by the call.
    std::vector<int32_t> labels(64, 9);
    vk_options bad_threads{-1, 0};
    struct Case {
        const char *name;
        vk_engine *engine;
        int32_t d, h, w;
        const uint8_t *volume;
        int64_t plane_stride, row_stride;
        int32_t connectivity, eps;
        const vk_options *opt;
        int32_t *labels;
    };
    const uint8_t *p = v.bytes.data();
    int32_t *l = labels.data();
    // Each row departs from one valid call: 2x2x3 voxels, plane stride 6, row stride 3,
    // connectivity 26, eps 2. A plane stride of 5 is too small because two rows of 3 need 6 bytes.
    // The address space rows use a stride of 2^62, which taken twice passes INT64_MAX.
    const std::vector<Case> cases = {
        {"null engine", nullptr, 2, 2, 3, p, 6, 3, 26, 2, nullptr, l},
        {"null volume", e.e, 2, 2, 3, nullptr, 6, 3, 26, 2, nullptr, l},
        {"null labels", e.e, 2, 2, 3, p, 6, 3, 26, 2, nullptr, nullptr},
        {"negative depth", e.e, -1, 2, 3, p, 6, 3, 26, 2, nullptr, l},
        {"negative height", e.e, 2, -2, 3, p, 6, 3, 26, 2, nullptr, l},
        {"negative width", e.e, 2, 2, -3, p, 6, 3, 26, 2, nullptr, l},
        {"row stride below width", e.e, 2, 2, 3, p, 6, 2, 26, 2, nullptr, l},
        {"planes overlapping", e.e, 2, 2, 3, p, 5, 3, 26, 2, nullptr, l},
        {"negative plane stride", e.e, 2, 2, 3, p, -6, 3, 26, 2, nullptr, l},
        {"planes beyond the address space", e.e, 3, 2, 3, p, INT64_MAX / 2 + 1, 3, 26, 2, nullptr, l},
        {"rows beyond the address space", e.e, 1, 3, 3, p, INT64_MAX, INT64_MAX / 2 + 1, 26, 2, nullptr, l},
        {"more voxels than labels address", e.e, INT32_MAX, INT32_MAX, INT32_MAX, p, 6, 3, 26, 2, nullptr, l},
        {"connectivity 8", e.e, 2, 2, 3, p, 6, 3, 8, 2, nullptr, l},
        {"connectivity 0", e.e, 2, 2, 3, p, 6, 3, 0, 2, nullptr, l},
        {"eps 1", e.e, 2, 2, 3, p, 6, 3, 26, 1, nullptr, l},
        {"eps negative", e.e, 2, 2, 3, p, 6, 3, 26, INT32_MIN, nullptr, l},
        {"eps 3 with connectivity 6", e.e, 2, 2, 3, p, 6, 3, 6, 3, nullptr, l},
        {"eps 3 with connectivity 18", e.e, 2, 2, 3, p, 6, 3, 18, 3, nullptr, l},
        {"negative threads", e.e, 2, 2, 3, p, 6, 3, 26, 2, &bad_threads, l},
    };
    for (const auto &c : cases) {
        // Refilled for each case, otherwise zeros from the case before would pass for this one's.
        std::fill(labels.begin(), labels.end(), 9);
        EXPECT_EQ(vk_label_volume(c.engine, c.d, c.h, c.w, c.volume, c.plane_stride, c.row_stride, c.connectivity,
                                  c.eps, c.opt, c.labels),
                  VK_EARG)
            << c.name;
        // Labels of the size given are zeroed; the cases that size no array leave them.
        // Sides checked first: the product of three int32 sides can overflow int64.
        const bool small = c.d >= 0 && c.h >= 0 && c.w >= 0 && c.d <= 64 && c.h <= 64 && c.w <= 64;
        // Stays 0 for negative or huge sides, which skips the check below. The null engine case
        // has valid sides, so even there the 12 labels must come back zeroed.
        const int64_t voxels = small ? int64_t{c.d} * c.h * c.w : 0;
        if (c.labels != nullptr && voxels > 0 && voxels <= 64) {
            EXPECT_TRUE(std::all_of(labels.begin(), labels.begin() + voxels, [](int32_t x) { return x == 0; }))
                << c.name;
        }
    }
    // No call on this engine has succeeded so far, so there must be no records. Asking a null
    // engine gives null too.
    EXPECT_EQ(vk_label_volume_stats(e.e), nullptr);
    EXPECT_EQ(vk_label_volume_stats(nullptr), nullptr);
    // Empty volumes need no arrays.
    EXPECT_EQ(vk_label_volume(e.e, 0, 5, 5, nullptr, 0, 5, 6, 2, nullptr, nullptr), 0);
    EXPECT_EQ(vk_label_volume(e.e, 5, 5, 0, nullptr, 0, 0, 18, 2, nullptr, nullptr), 0);
    // Still usable after the errors.
    EXPECT_EQ(vk_label_volume(e.e, 2, 2, 3, p, 6, 3, 26, 2, nullptr, l), 1);
    // The lone voxel of the second plane, index 8, touches the rest by an edge and a corner but no
    // face. It is part of the single object under 26 and an object of its own under 6.
    EXPECT_EQ(vk_label_volume(e.e, 2, 2, 3, p, 6, 3, 6, 2, nullptr, l), 2);
    EXPECT_EQ(std::vector<int32_t>(labels.begin(), labels.begin() + 12),
              (std::vector<int32_t>{1, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
}

// Statistics of one call are not read as another's: a mask call drops a volume's records and the other way round.
TEST(VolumeApi, RecordsBelongToTheirCall)
{
    Engine e;
    const Volume v = from_planes({{"#.#"}});
    std::vector<int32_t> labels(3);
    const vk_options with{1, 1};
    ASSERT_EQ(vk_label_volume(e.e, 1, 1, 3, v.bytes.data(), 3, 3, 26, 2, &with, labels.data()), 2);
    ASSERT_NE(vk_label_volume_stats(e.e), nullptr);
    // The second object of "#.#" starts at index 2.
    EXPECT_EQ(vk_label_volume_stats(e.e)[1].first, 2);
    EXPECT_EQ(vk_label_stats(e.e), nullptr);
    ASSERT_EQ(vk_label_mask(e.e, 1, 3, v.bytes.data(), 3, 2, &with, labels.data()), 2);
    EXPECT_NE(vk_label_stats(e.e), nullptr);
    EXPECT_EQ(vk_label_volume_stats(e.e), nullptr);
    // Null options ask for no records, and the mask call's must go all the same. Both getters are
    // null afterwards.
    ASSERT_EQ(vk_label_volume(e.e, 1, 1, 3, v.bytes.data(), 3, 3, 26, 2, nullptr, labels.data()), 2);
    EXPECT_EQ(vk_label_stats(e.e), nullptr);
    EXPECT_EQ(vk_label_volume_stats(e.e), nullptr);
}

// Fails each allocation of a call in turn, on a fresh engine so that every
// allocation happens: VK_ENOMEM, labels all 0, and the next call right.
TEST(VolumeApi, EveryAllocationFailing)
{
    Rng rng(7);
    const Volume v = make(12, 20, 33, 5, 3, rng, [&](int64_t, int64_t, int64_t) { return rng.chance(45); });
    for (const auto &[connectivity, eps] : std::vector<std::pair<int32_t, int32_t>>{{6, 2}, {26, 3}})
        for (int threads : {1, 3}) {
            const Labelled want = flood_fill(v, connectivity, eps);
            int fired = 0;
            for (long k = 1;; ++k) {
                // The engine exists before the countdown is set, so the allocations counted start
                // with the labelling call and not with the engine's creation.
                Engine e;
                varkel_alloc_countdown = k;
                Labelled got = run_volume(e.e, v, connectivity, eps, threads);
                // Read straight after the call: 0 means that the k-th allocation was reached and
                // made to fail.
                const bool fired_now = varkel_alloc_countdown == 0;
                // Cleared before the strings below are built and before the next call, so that
                // what remains of a countdown can't hit a later allocation.
                varkel_alloc_countdown = 0;
                const std::string what = "conn " + std::to_string(connectivity) + " threads " +
                                         std::to_string(threads) + " allocation " + std::to_string(k);
                // The call finished with fewer than k allocations, so each of them has had its
                // turn. This last run must give the right answer, and it ends the loop.
                if (!fired_now) {
                    EXPECT_EQ(got.n, want.n) << what;
                    EXPECT_TRUE(got.labels == want.labels) << what;
                    break;
                }
                ++fired;
                EXPECT_EQ(got.n, VK_ENOMEM) << what;
                EXPECT_TRUE(std::all_of(got.labels.begin(), got.labels.end(), [](int32_t x) { return x == 0; })) << what;
                EXPECT_EQ(vk_label_volume_stats(e.e), nullptr) << what;
                // Run on the engine that has just failed, with no countdown set, to show that the
                // failure left it usable.
                got = run_volume(e.e, v, connectivity, eps, threads);
                EXPECT_EQ(got.n, want.n) << what << ", the call after";
                EXPECT_TRUE(got.labels == want.labels) << what << ", the call after";
                // The loop has no bound of its own. This stops it if failures keep coming for 100
                // allocations.
                ASSERT_LT(k, 100) << what;
            }
            // Without this the test would also pass if the countdown had no effect, as the loop
            // would then end at k = 1.
            EXPECT_GT(fired, 0);
        }
}

// A cancel from another thread, repeated until the call returns: VK_ECANCELED
// with labels all 0, or the whole answer when the call won; then the engine
// labels right again.
TEST(VolumeApi, Cancelled)
{
    Rng rng(13);
    const Volume v = make(96, 128, 128, 0, 0, rng, [&](int64_t, int64_t, int64_t) { return rng.chance(40); });
    Labelled want;
    {
        Engine fresh;
        // The expected answer comes from an uncancelled run on one thread, on an engine of its own
        // that is gone before the cancels start.
        want = run_volume(fresh.e, v, 26, 2, 1);
        ASSERT_GT(want.n, 0);
    }
    Engine e;
    int cancelled = 0;
    for (int threads : {1, 2})
        for (int us : {0, 0, 0, 200, 1000, 5000}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", cancel from " + std::to_string(us) + " us");
            Labelled got;
            std::atomic<bool> done{false};
            std::thread worker([&] {
                got = run_volume(e.e, v, 26, 2, threads);
                // Only tells the loop below to stop cancelling. The result itself is read after
                // the join.
                done.store(true, std::memory_order_release);
            });
            const auto start = std::chrono::steady_clock::now();
            while (!done.load(std::memory_order_acquire)) {
                // Once the wait is over a cancel goes out on every turn, so the test doesn't hang
                // on a single one landing while the call is running.
                if (std::chrono::steady_clock::now() - start >= std::chrono::microseconds(us))
                    vk_cancel(e.e);
                std::this_thread::yield();
            }
            worker.join();
            if (got.n == VK_ECANCELED) {
                ++cancelled;
                EXPECT_TRUE(std::all_of(got.labels.begin(), got.labels.end(), [](int32_t x) { return x == 0; }));
                EXPECT_EQ(vk_label_volume_stats(e.e), nullptr);
            } else {
                EXPECT_EQ(got.n, want.n);
                EXPECT_TRUE(got.labels == want.labels);
            }
        }
    // Either outcome is accepted in a single run, so this makes sure that at least one of the 12
    // was in fact cancelled.
    EXPECT_GT(cancelled, 0);
    // The engine that took all the cancels labels once more, now with none being sent, so a cancel
    // that lingered would show here.
    const Labelled again = run_volume(e.e, v, 26, 2, 2);
    EXPECT_EQ(again.n, want.n);
    EXPECT_TRUE(again.labels == want.labels);
}

// Two threads on one engine: each call is right, or refused at once with
// VK_EBUSY and labels all 0; the engine stays usable.
TEST(VolumeApi, BusyEngineRefused)
{
    Rng rng(3);
    const Volume v = make(64, 64, 64, 0, 0, rng, [&](int64_t, int64_t, int64_t) { return rng.chance(50); });
    const Labelled want = flood_fill(v, 18, 2);
    Engine e;
    // Atomic because both callers add to them.
    std::atomic<int> busy{0}, wrong{0};
    auto caller = [&] {
        for (int k = 0; k < 20; ++k) {
            // Each call has labels of its own, so the engine is all that the two threads share for
            // writing.
            const Labelled got = run_volume(e.e, v, 18, 2, 1);
            // A refusal counts as busy only if its labels are all 0. With anything else in them it
            // falls through to wrong, since VK_EBUSY is not the expected count.
            if (got.n == VK_EBUSY && std::all_of(got.labels.begin(), got.labels.end(), [](int32_t x) { return x == 0; }))
                busy++;
            else if (got.n != want.n || got.labels != want.labels)
                wrong++;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    // Recorded but not asserted, because how often the calls overlap depends on the scheduler.
    RecordProperty("busy_calls", busy.load());
    const Labelled after = run_volume(e.e, v, 18, 2, 2);
    EXPECT_EQ(after.n, want.n);
    EXPECT_TRUE(after.labels == want.labels);
}

// The C++ engine: labels, count and records, and the error as a std::error_code.
TEST(VolumeApi, CppEngine)
{
    const Volume v = from_planes({{"#.#", "..."}, {"#..", "..#"}});
    auto eng = varkel::engine::create();
    ASSERT_TRUE(eng.has_value());
    // The sides are given as depth, height, width and there are no strides, so the 12 bytes must
    // be packed.
    auto got = eng->label_volume({v.bytes.data(), v.bytes.size()}, {2, 2, 3}, 6, 2, {.threads = 2, .stats = true});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), 3);
    // Indices 0 and 6 share a face across the planes and form object 1. Index 11 meets index 2
    // only across an edge, so connectivity 6 keeps them apart as objects 3 and 2.
    EXPECT_EQ(std::vector<int32_t>(got->labels().begin(), got->labels().end()),
              (std::vector<int32_t>{1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 3}));
    ASSERT_EQ(got->stats().size(), 3u);
    EXPECT_EQ(got->stats()[0].count, 2);
    EXPECT_EQ(got->stats()[0].z_max, 1);
    EXPECT_EQ(got->stats()[2].first, 11);
    // 7 is not one of the connectivities 6, 18 and 26.
    const auto bad = eng->label_volume({v.bytes.data(), v.bytes.size()}, {2, 2, 3}, 7, 2);
    EXPECT_EQ(bad.error(), varkel::errc::invalid_argument);
    // 5 bytes can't hold 2x2x3 voxels. The span carries its length, so this call can refuse a
    // short input, where the C call takes a bare pointer.
    const auto short_input = eng->label_volume({v.bytes.data(), 5}, {2, 2, 3}, 6, 2);
    EXPECT_EQ(short_input.error(), varkel::errc::invalid_argument);
}

} // namespace
