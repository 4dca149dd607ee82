// The grouping compared with the brute-force reference on generated point
// sets: the group array must equal the reference's element by element, and
// the result its group count. A failure's trace names the shape, eps, n and
// the seed of the case; the cases are the same on every run and platform.
// VARKEL_SEED=<n> in the environment runs every shape from another base seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "oracle.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

using Points = std::vector<xy_pt>;

uint64_t base_seed()
{
    static const uint64_t seed = [] {
        const char *env = std::getenv("VARKEL_SEED");
        return env ? std::strtoull(env, nullptr, 0) : 20261215ULL;
    }();
    return seed;
}

uint64_t case_seed(std::string_view shape, int32_t eps, int32_t n, int rep)
{
    uint64_t h = base_seed();
    for (char ch : shape)
        h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ULL;
    Rng mix(h ^ (static_cast<uint64_t>(eps) << 24) ^ (static_cast<uint64_t>(n) << 44) ^
            static_cast<uint64_t>(rep));
    return mix.next();
}

xy_pt at(int64_t x, int64_t y)
{
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)
        throw std::out_of_range("generated coordinate outside 32 bits");
    return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

// Side of a square of about cells_per_point cells of side eps for each of n points.
int64_t side_for(int32_t n, int32_t eps, double cells_per_point)
{
    return std::max<int64_t>(1, std::llround(std::sqrt(n * cells_per_point) * eps));
}

Points uniform(Rng &rng, int32_t n, int64_t x0, int64_t y0, int64_t side)
{
    Points pts;
    for (int32_t i = 0; i < n; i++)
        pts.push_back(at(x0 + rng.range(0, side - 1), y0 + rng.range(0, side - 1)));
    return pts;
}

Points dense(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 0.25);
    return uniform(rng, n, rng.range(-1000000, 1000000), rng.range(-1000000, 1000000), side);
}

Points sparse(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 9);
    return uniform(rng, n, rng.range(-1000000, 1000000), rng.range(-1000000, 1000000), side);
}

Points negative(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 1);
    return uniform(rng, n, -side - rng.range(1, 1000000), -side - rng.range(1, 1000), side);
}

Points across_zero(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 1) + 2;
    return uniform(rng, n, -side / 2, -side / 2 + rng.range(-1, 1), side);
}

Points duplicates(Rng &rng, int32_t n, int32_t eps)
{
    const Points pool = dense(rng, std::max(1, n / 5), eps);
    Points pts;
    for (int32_t i = 0; i < n; i++)
        pts.push_back(rng.pick(pool));
    return pts;
}

// Horizontal, vertical and diagonal runs whose step is just below, at or just
// above eps.
Points lines(Rng &rng, int32_t n, int32_t eps)
{
    const std::vector<int64_t> steps = {1, std::max(1, eps - 1), eps, int64_t{eps} + 1};
    const std::vector<std::pair<int, int>> dirs = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const int64_t area = side_for(n, eps, 1) + 1;
    const int64_t x0 = rng.range(-100000, 100000), y0 = rng.range(-100000, 100000);
    Points pts;
    while (static_cast<int32_t>(pts.size()) < n) {
        const auto [dx, dy] = rng.pick(dirs);
        const int64_t step = rng.pick(steps);
        int64_t x = x0 + rng.range(0, area), y = y0 + rng.range(0, area);
        for (int64_t len = rng.range(1, 200); len > 0 && static_cast<int32_t>(pts.size()) < n; len--) {
            pts.push_back(at(x, y));
            const int64_t jump = rng.chance(5) ? rng.range(1, 2) : 0;
            x += dx * (step + jump);
            y += dy * (step + jump);
        }
    }
    return pts;
}

// A chain of diagonally adjacent cells. Next to each corner that a cell shares
// with the next cell of the chain stands a staircase of points at an L1
// distance of about eps - 2 from the corner, the first two at its ends: the
// bounding boxes reach the corner, and the points of the two cells miss each
// other by one or meet by one. A point at the origin anchors the grid.
Points staircases(Rng &rng, int32_t n, int32_t eps)
{
    Points pts;
    if (n == 0)
        return pts;
    const int64_t x0 = rng.range(-1000000, 1000000), y0 = rng.range(-1000000, 1000000);
    pts.push_back(at(x0, y0));
    auto stair = [&](int64_t cx, int64_t cy, int ix, int iy) {
        // (cx, cy) is the corner, (ix, iy) points into the cell.
        const int64_t s = std::clamp<int64_t>(eps - 2 + rng.range(-1, 2), 0, 2 * (eps - 1));
        const int64_t a_lo = std::max<int64_t>(0, s - (eps - 1)), a_hi = std::min<int64_t>(s, eps - 1);
        for (int64_t k = rng.range(1, 4), j = 0; j < k; j++) {
            const int64_t a = j == 0 ? a_lo : j == 1 ? a_hi : rng.range(a_lo, a_hi);
            pts.push_back(at(cx + ix * a, cy + iy * (s - a)));
        }
    };
    int64_t col = 1, row = rng.range(1, 8);
    while (static_cast<int32_t>(pts.size()) < n) {
        const int64_t next_row = row == 0 ? 1 : rng.chance(50) ? row + 1 : row - 1;
        const int64_t lx = x0 + col * eps, ly = y0 + row * eps;
        const int64_t nx = lx + eps, ny = y0 + next_row * eps;
        if (next_row > row) {
            stair(lx + eps - 1, ly + eps - 1, -1, -1);
            stair(nx, ny, 1, 1);
        } else {
            stair(lx + eps - 1, ly, -1, 1);
            stair(nx, ny + eps - 1, 1, -1);
        }
        if (rng.chance(30))
            pts.push_back(at(lx + rng.range(0, eps - 1), ly + rng.range(0, eps - 1)));
        col += rng.chance(10) ? 2 : 1;
        row = next_row;
    }
    pts.resize(n);
    return pts;
}

Points checkerboard(Rng &rng, int32_t n, int32_t eps)
{
    const std::vector<int64_t> steps = {1, std::max(1, eps - 1), eps, int64_t{eps} + 1};
    const int64_t step = rng.pick(steps);
    const int64_t width = static_cast<int64_t>(std::sqrt(2.0 * n)) + 1;
    const int64_t x0 = rng.range(-100000, 100000), y0 = rng.range(-100000, 100000);
    const int holes = rng.chance(50) ? 10 : 0;
    Points pts;
    for (int64_t j = 0; static_cast<int32_t>(pts.size()) < n; j++)
        for (int64_t i = j % 2; i < width && static_cast<int32_t>(pts.size()) < n; i += 2)
            if (!rng.chance(holes))
                pts.push_back(at(x0 + i * step, y0 + j * step));
    return pts;
}

// Blobs around the slots of a coarse grid, the gaps between slots from none
// to a few eps.
Points clusters(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t radius = eps * rng.range(1, 3);
    const int64_t slot = 2 * radius + rng.range(0, 2 * int64_t{eps});
    const int64_t per_row = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(n / 30.0)));
    const int64_t blobs = std::max<int64_t>(1, n / 30);
    const int64_t x0 = rng.range(-100000, 100000), y0 = rng.range(-100000, 100000);
    Points pts;
    for (int32_t i = 0; i < n; i++) {
        const int64_t b = rng.range(0, blobs - 1);
        const int64_t cx = x0 + (b % per_row) * slot + radius, cy = y0 + (b / per_row) * slot + radius;
        pts.push_back(at(cx + (rng.range(-radius, radius) + rng.range(-radius, radius)) / 2,
                         cy + (rng.range(-radius, radius) + rng.range(-radius, radius)) / 2));
    }
    return pts;
}

// Coordinates at the ends of the 32-bit range, the span small.
Points near_max(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 1);
    Points pts;
    for (int32_t i = 0; i < n; i++)
        pts.push_back(at(INT32_MAX - rng.range(0, side), INT32_MAX - rng.range(0, side)));
    return pts;
}

Points near_min(Rng &rng, int32_t n, int32_t eps)
{
    const int64_t side = side_for(n, eps, 1);
    Points pts;
    for (int32_t i = 0; i < n; i++)
        pts.push_back(at(INT32_MIN + rng.range(0, side), INT32_MIN + rng.range(0, side)));
    return pts;
}

// Small dense clusters scattered over a span far wider than the points need.
Points far_apart(Rng &rng, int32_t n, int32_t eps)
{
    Points pts;
    while (static_cast<int32_t>(pts.size()) < n) {
        const int64_t cx = rng.range(-(1LL << 30), 1LL << 30), cy = rng.range(-(1LL << 30), 1LL << 30);
        for (int64_t k = rng.range(1, 12); k > 0; k--)
            pts.push_back(at(cx + rng.range(0, 2 * int64_t{eps}), cy + rng.range(0, 2 * int64_t{eps})));
    }
    pts.resize(n);
    return pts;
}

struct Shape {
    const char *name;
    Points (*make)(Rng &, int32_t n, int32_t eps);
};

const Shape kShapes[] = {
    {"dense", dense},
    {"sparse", sparse},
    {"negative", negative},
    {"across_zero", across_zero},
    {"duplicates", duplicates},
    {"lines", lines},
    {"staircases", staircases},
    {"checkerboard", checkerboard},
    {"clusters", clusters},
    {"near_int32_max", near_max},
    {"near_int32_min", near_min},
    {"far_apart", far_apart},
};

// 4097: cells taller than the 4096 y offsets a bucket sort is given.
const int32_t kEps[] = {1, 2, 3, 7, 64, 4095, 4097};

// Growing, then shrinking again on the same context.
const int32_t kSizes[] = {0, 1, 2, 3, 4, 5, 8, 13, 40, 150, 600, 1500, 3000, 800, 90, 6, 1, 0};

std::string show(const Points &pts)
{
    testing::Message m;
    for (const xy_pt &p : pts)
        m << "{" << p.x << ", " << p.y << "}, ";
    return m.GetString();
}

// Groups pts on the context and compares with the expected numbering.
testing::AssertionResult groups_as(qrv_t *q, const Points &pts, int32_t eps,
                                   const std::vector<int32_t> &want)
{
    constexpr int32_t guard = -12345;
    const int32_t n = static_cast<int32_t>(pts.size());
    Points work = pts;
    std::vector<int32_t> got(pts.size() + 1, guard);
    FailedChecks failed;
    const int32_t rc = group_points(q, n, work.data(), got.data(), eps);
    auto fail = [&] {
        auto r = testing::AssertionFailure();
        if (n <= 60)
            r << "\npoints: " << show(pts) << "\n";
        return r;
    };
    if (got.back() != guard)
        return fail() << "wrote past the group array";
    got.pop_back();
    if (failed() != 0)
        return fail() << failed() << " failed checks";
    if (rc != oracle::count(want))
        return fail() << "result " << rc << ", expected " << oracle::count(want);
    for (int32_t i = 0; i < n; i++)
        if (got[i] != want[i])
            return fail() << "point " << i << " (" << pts[i].x << ", " << pts[i].y << "): group "
                          << got[i] << ", expected " << want[i];
    for (int32_t i = 0; i < n; i++)
        if (work[i].x != pts[i].x || work[i].y != pts[i].y)
            return fail() << "point " << i << " was changed";
    return testing::AssertionSuccess();
}

class Reference : public testing::TestWithParam<Shape> {};

TEST_P(Reference, SameGroupsAsPairwiseGrouping)
{
    const Shape &shape = GetParam();
    RecordProperty("base_seed", std::to_string(base_seed()));
    Ctx ctx; // one context through every eps and every size, up and down
    for (int32_t eps : kEps) {
        for (int32_t n : kSizes) {
            for (int rep = 0; rep < (n <= 13 ? 6 : n <= 150 ? 3 : 1); rep++) {
                const uint64_t seed = case_seed(shape.name, eps, n, rep);
                SCOPED_TRACE(testing::Message() << shape.name << ", eps " << eps << ", n " << n
                                                << ", seed " << seed << " (base seed "
                                                << base_seed() << ")");
                Rng rng(seed);
                Points pts = shape.make(rng, n, eps);
                if (rng.chance(50))
                    rng.shuffle(pts);
                ASSERT_EQ(pts.size(), static_cast<size_t>(n));
                ASSERT_TRUE(groups_as(ctx.get(), pts, eps, oracle::group(pts, eps)));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Reference, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<Shape> &info) {
                             return std::string(info.param.name);
                         });

// Blobs grown by steps below eps, so each is connected, and laid out with at
// least eps of empty space between their bounding boxes, so no two touch: the
// groups are the blobs of two or more points, known without any reference.
TEST(Constructed, BlobsInSeparatedRectanglesAreTheGroups)
{
    Ctx ctx;
    for (int32_t eps : kEps) {
        for (int rep = 0; rep < 6; rep++) {
            const uint64_t seed = case_seed("constructed", eps, 0, rep);
            SCOPED_TRACE(testing::Message() << "eps " << eps << ", seed " << seed);
            Rng rng(seed);
            struct Point {
                int64_t x, y;
                int32_t blob;
            };
            std::vector<Point> all;
            const int32_t blobs = static_cast<int32_t>(rng.range(1, 60));
            int64_t x = 0, row_y = 0, row_top = 0;
            for (int32_t b = 0; b < blobs; b++) {
                std::vector<Point> blob = {{0, 0, b}};
                for (int64_t m = rng.chance(30) ? 1 : rng.range(2, 41); int64_t(blob.size()) < m;) {
                    const Point &from = blob[static_cast<size_t>(rng.range(0, int64_t(blob.size()) - 1))];
                    blob.push_back({from.x + rng.range(1 - eps, eps - 1),
                                    from.y + rng.range(1 - eps, eps - 1), b});
                }
                int64_t lx = INT64_MAX, hx = INT64_MIN, ly = INT64_MAX, hy = INT64_MIN;
                for (const Point &p : blob) {
                    lx = std::min(lx, p.x), hx = std::max(hx, p.x);
                    ly = std::min(ly, p.y), hy = std::max(hy, p.y);
                }
                if (b % 8 == 0 && b > 0) { // next row of rectangles
                    x = 0;
                    row_y = row_top + eps + (rng.chance(50) ? 0 : rng.range(1, eps));
                }
                for (Point &p : blob) {
                    p.x += x - lx;
                    p.y += row_y - ly;
                    all.push_back(p);
                }
                x += hx - lx + eps + (rng.chance(50) ? 0 : rng.range(1, eps));
                row_top = b % 8 == 0 ? row_y + hy - ly : std::max(row_top, row_y + hy - ly);
            }
            int64_t hx = 0, hy = 0;
            for (const Point &p : all)
                hx = std::max(hx, p.x), hy = std::max(hy, p.y);
            const int where = static_cast<int>(rng.range(0, 2));
            const int64_t ox = where == 0 ? rng.range(-1000000, 1000000) : where == 1 ? INT32_MIN : INT32_MAX - hx;
            const int64_t oy = where == 0 ? rng.range(-1000000, 1000000) : where == 1 ? INT32_MAX - hy : INT32_MIN;
            rng.shuffle(all);

            std::vector<int32_t> size(blobs, 0), number(blobs, 0), want;
            for (const Point &p : all)
                size[p.blob]++;
            int32_t groups = 0;
            Points pts;
            for (const Point &p : all) {
                pts.push_back(at(ox + p.x, oy + p.y));
                if (size[p.blob] > 1 && number[p.blob] == 0)
                    number[p.blob] = ++groups;
                want.push_back(number[p.blob]);
            }
            ASSERT_TRUE(groups_as(ctx.get(), pts, eps, want));
        }
    }
}

} // namespace
