// The self-check of the checked build: silent on correct groupings, and a
// report line for every disagreement when the fast result is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "context_guard.h"
#include "failed_checks.h"
#include "oracle.h"
#include "sample.h"
#include "test_rng.h"
#include "varkel.h"

namespace {

bool by_x_then_y(const xy_pt &a, const xy_pt &b)
{
    return a.x != b.x ? a.x < b.x : a.y < b.y;
}

// Group numbers are labels: a and b must be related one to one, 0 only to 0.
testing::AssertionResult same_partition(const std::vector<int32_t> &a,
                                        const std::vector<int32_t> &b)
{
    if (a.size() != b.size())
        return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    std::map<int32_t, int32_t> ab{{0, 0}}, ba{{0, 0}};
    for (size_t i = 0; i < a.size(); i++) {
        // emplace keeps the first partner seen; every later point must agree.
        if (ab.emplace(a[i], b[i]).first->second != b[i] ||
            ba.emplace(b[i], a[i]).first->second != a[i])
            return testing::AssertionFailure()
                   << "point " << i << ": " << a[i] << " against " << b[i];
    }
    return testing::AssertionSuccess();
}

enum class Shape {
    uniform,  // anywhere in the rectangle
    pool,     // drawn from `param` distinct points, so most points repeat
    clusters, // around `param` centres, up to `spread` away on each axis
    lattice,  // a square lattice of pitch `param` from the corner
};

struct GenCase {
    const char *name;
    int32_t eps;
    int32_t n;
    Shape shape;
    int32_t x0, y0, w, h; // the rectangle x0..x0+w-1, y0..y0+h-1
    int32_t param;
    int32_t spread;
};

void PrintTo(const GenCase &c, std::ostream *os) { *os << c.name; }

std::vector<xy_pt> generate(const GenCase &c, uint32_t seed)
{
    Rng rng(seed);
    auto in = [&rng](int32_t lo, int32_t len) {
        return static_cast<int32_t>(lo + rng.range(0, len - 1));
    };
    auto anywhere = [&] { return xy_pt{in(c.x0, c.w), in(c.y0, c.h)}; };
    std::vector<xy_pt> pts, seeds;
    if (c.shape == Shape::pool || c.shape == Shape::clusters)
        for (int32_t k = 0; k < c.param; k++)
            seeds.push_back(anywhere());
    int32_t side = c.param > 0 ? std::max(1, c.w / c.param) : 1;
    for (int32_t i = 0; i < c.n; i++) {
        switch (c.shape) {
        case Shape::uniform:
            pts.push_back(anywhere());
            break;
        case Shape::pool:
            pts.push_back(seeds[in(0, c.param)]);
            break;
        case Shape::clusters: {
            xy_pt s = seeds[in(0, c.param)];
            pts.push_back({s.x + in(-c.spread, 2 * c.spread + 1),
                           s.y + in(-c.spread, 2 * c.spread + 1)});
            break;
        }
        case Shape::lattice:
            pts.push_back({c.x0 + (i % side) * c.param, c.y0 + (i / side) * c.param});
            break;
        }
    }
    rng.shuffle(pts);
    return pts;
}

constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t i32_min = std::numeric_limits<int32_t>::min();

const GenCase gen_cases[] = {
    {"single_point", 2, 1, Shape::uniform, -5, -5, 10, 10, 0, 0},
    {"isolated_lattice", 3, 400, Shape::lattice, -31, -29, 60, 60, 3, 0},
    {"touching_lattice", 3, 400, Shape::lattice, -31, -29, 40, 40, 2, 0},
    {"coincident_only", 1, 300, Shape::pool, 0, 0, 1000, 1000, 50, 0},
    {"dense_bits", 2, 1000, Shape::uniform, -30, -30, 60, 60, 0, 0},
    {"sparse_bits", 2, 300, Shape::uniform, 0, 0, 3000, 3000, 0, 0},
    {"negative_quadrant", 3, 800, Shape::uniform, -200, -150, 100, 150, 0, 0},
    {"mixed_signs", 7, 1000, Shape::uniform, -300, -300, 601, 601, 0, 0},
    {"clusters", 7, 1000, Shape::clusters, -1000, -1000, 2001, 2001, 20, 10},
    {"wide_clusters", 64, 1000, Shape::clusters, -5000, -5000, 10001, 10001, 12, 100},
    {"sparse_far", 64, 200, Shape::uniform, -1000000, -1000000, 2000001, 2000001, 0, 0},
    {"duplicates", 64, 1000, Shape::pool, 0, 0, 400, 400, 40, 0},
    {"near_int_max", 7, 500, Shape::uniform, i32_max - 199, i32_max - 199, 200, 200, 0, 0},
    {"near_int_min", 7, 500, Shape::uniform, i32_min, i32_min, 200, 200, 0, 0},
};

class SelfCheckAgrees : public testing::TestWithParam<GenCase> {};

TEST_P(SelfCheckAgrees, OnCorrectGroupings)
{
    const GenCase &c = GetParam();
    Ctx ctx;
    for (uint32_t seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed = " + std::to_string(seed));
        const std::vector<xy_pt> orig = generate(c, seed);
        const int32_t n = static_cast<int32_t>(orig.size());
        std::vector<xy_pt> pts = orig;
        std::vector<int32_t> grp(orig.size(), -7);

        FailedChecks failed;
        int rc = group_points(ctx.get(), n, pts.data(), grp.data(), c.eps);
        EXPECT_EQ(failed(), 0);
        EXPECT_EQ(rc, oracle::count(oracle::group(orig, c.eps)));

        // The self-check leaves the caller's points sorted by x...
        EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(),
                                   [](const xy_pt &a, const xy_pt &b) { return a.x < b.x; }));
        std::vector<xy_pt> got = pts, want = orig;
        std::sort(got.begin(), got.end(), by_x_then_y);
        std::sort(want.begin(), want.end(), by_x_then_y);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end(),
                               [](const xy_pt &a, const xy_pt &b) {
                                   return a.x == b.x && a.y == b.y;
                               }));
        // ...and the exhaustive numbering of them in the group array.
        EXPECT_TRUE(same_partition(grp, oracle::group(pts, c.eps)));
        std::vector<xy_pt> ex_pts = orig;
        std::vector<int32_t> ex_grp(orig.size());
        group_exhaustive(n, ex_pts.data(), ex_grp.data(), c.eps);
        EXPECT_EQ(grp, ex_grp);
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, SelfCheckAgrees, testing::ValuesIn(gen_cases),
                         [](const testing::TestParamInfo<GenCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SelfCheck, FourPointsMergeUnderTheLaterNumber)
{
    Ctx ctx;
    xy_pt pts[] = {{3, 4}, {0, 0}, {2, 2}, {1, 5}};
    int32_t grp[4];
    FailedChecks failed;
    EXPECT_EQ(group_points(ctx.get(), 4, pts, grp, 3), 1);
    EXPECT_EQ(failed(), 0);
    const xy_pt sorted[] = {{0, 0}, {1, 5}, {2, 2}, {3, 4}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pts[i].x, sorted[i].x) << "point " << i;
        EXPECT_EQ(pts[i].y, sorted[i].y) << "point " << i;
        EXPECT_EQ(grp[i], 2) << "point " << i;
    }
}

TEST(SelfCheck, ProgramSampleFormsThreeGroups)
{
    EXPECT_EQ(oracle::group(kSample, 2), kSampleGroups);
    Ctx ctx;
    std::vector<xy_pt> pts = kSample;
    std::vector<int32_t> grp(13);
    FailedChecks failed;
    EXPECT_EQ(group_points(ctx.get(), 13, pts.data(), grp.data(), 2), 3);
    EXPECT_EQ(failed(), 0);
}

// Two true groups, A = {(0,0), (1,1)} and B = {(10,10), (11,11)}, and (20,20)
// alone, in an input order that the sorts must undo. The right fast numbering
// is B = 1, A = 2; the exhaustive one, over the points sorted by x, is A = 1, B = 2.
const xy_pt wrong_pts[] = {{11, 11}, {0, 0}, {20, 20}, {1, 1}, {10, 10}};

struct WrongCase {
    const char *name;
    int32_t fast[5];
    std::vector<std::string> reports; // "A " or "B " and the operands, in order
};

void PrintTo(const WrongCase &c, std::ostream *os) { *os << c.name; }

std::string org_vs(int32_t expected, int32_t got)
{
    auto e = std::to_string(expected);
    return "B qrv->h_tbl[gno](" + e + ") qrv->org_xy_grp[i].gno(" + std::to_string(got) +
           ") qrv->h_tbl[gno](" + e + ")";
}

std::string new_vs(int32_t expected, int32_t got)
{
    auto e = std::to_string(expected);
    return "B qrv->h_tbl[gno](" + e + ") qrv->new_xy_grp[i].gno(" + std::to_string(got) +
           ") qrv->h_tbl[gno](" + e + ")";
}

const WrongCase wrong_cases[] = {
    {"right", {1, 2, 0, 2, 1}, {}},
    // Pass 1 finds (10,10) and (11,11) numbered 1 like A, while they are B.
    {"one_group_over_two", {1, 1, 0, 1, 1}, {org_vs(1, 2), org_vs(1, 2)}},
    // (1,1) has 0 though grouped; pass 2 then sees A split over 2 and 0.
    {"grouped_point_alone", {1, 2, 0, 0, 1}, {org_vs(0, 1), new_vs(2, 0)}},
    {"group_split", {1, 2, 0, 2, 3}, {new_vs(3, 1)}},
    {"alone_point_numbered", {1, 2, 3, 2, 1}, {new_vs(0, 3)}},
    {"number_too_high", {1, 2, 5, 2, 1}, {"A 0(0) gno(5) num(5)", new_vs(0, 5)}},
    {"number_negative", {1, 2, -1, 2, 1}, {"A 0(0) gno(-1) num(5)", new_vs(0, -1)}},
};

// "*** CHKA error <== lib/varkel.cpp(817) 0(0) gno(5) num(5)" becomes
// "A 0(0) gno(5) num(5)"; any other line is returned marked as unexpected.
std::string report_operands(const std::string &line)
{
    const std::string head = "*** CHK", file = " error <== lib/varkel.cpp(";
    const size_t digits = head.size() + 1 + file.size();
    const char kind = line.size() > head.size() ? line[head.size()] : '?';
    const size_t close = line.find(") ", digits);
    bool ok = line.compare(0, head.size(), head) == 0 && (kind == 'A' || kind == 'B') &&
              line.compare(head.size() + 1, file.size(), file) == 0 &&
              close != std::string::npos && close > digits &&
              line.find_first_not_of("0123456789", digits) == close;
    return ok ? std::string(1, kind) + " " + line.substr(close + 2) : "unexpected: " + line;
}

class SelfCheckReports : public testing::TestWithParam<WrongCase> {};

TEST_P(SelfCheckReports, EachDisagreement)
{
    const WrongCase &c = GetParam();
    Ctx ctx;
    xy_pt pts[5];
    int32_t grp[5];
    std::copy(std::begin(wrong_pts), std::end(wrong_pts), pts);
    std::copy(std::begin(c.fast), std::end(c.fast), grp);

    FreshCheckCount failed; // every report must print
    testing::internal::CaptureStdout();
    int rc = self_check(ctx.get(), 5, pts, grp, 2);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(failed(), static_cast<int32_t>(c.reports.size()));
    std::vector<std::string> got;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        got.push_back(report_operands(out.substr(start, end - start)));
    EXPECT_EQ(start, out.size()) << "unterminated output: " << out.substr(start);
    EXPECT_EQ(got, c.reports);
}

INSTANTIATE_TEST_SUITE_P(Corrupted, SelfCheckReports, testing::ValuesIn(wrong_cases),
                         [](const testing::TestParamInfo<WrongCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
