/*
 * Tests every pair of points, joins neighbours into trees, then turns trees of two or more points
 * into group numbers. All joins must be done before tree sizes are counted, since a later join
 * would change the roots.
 */
#include "oracle.h"

#include <algorithm>
#include <numeric>

namespace oracle {

namespace {

struct Forest {
    std::vector<size_t> up;
    explicit Forest(size_t n) : up(n) { std::iota(up.begin(), up.end(), size_t{0}); }
    size_t root(size_t i)
    {
        // Each step points i at its grandparent, which shortens the path for later lookups.
        while (up[i] != i)
            i = up[i] = up[up[i]];
        return i;
    }
    void join(size_t a, size_t b) { up[root(a)] = root(b); }
};

} // namespace

std::vector<int32_t> group(const std::vector<xy_pt> &pts, int64_t eps)
{
    const size_t n = pts.size();
    Forest f(n);
    std::vector<size_t> size_of(n, 0);
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++) {
            // Widened first: INT32_MAX minus INT32_MIN is 4294967295, too large for int32_t.
            int64_t dx = int64_t{pts[i].x} - pts[j].x;
            int64_t dy = int64_t{pts[i].y} - pts[j].y;
            if (dx < eps && -dx < eps && dy < eps && -dy < eps)
                f.join(i, j);
        }
    for (size_t i = 0; i < n; i++)
        size_of[f.root(i)]++;
    std::vector<int32_t> out(n, 0);
    std::vector<int32_t> label(n, 0);
    int32_t next = 0;
    for (size_t i = 0; i < n; i++) {
        size_t r = f.root(i);
        if (size_of[r] < 2)
            continue;
        if (label[r] == 0)
            label[r] = ++next;
        out[i] = label[r];
    }
    return out;
}

int32_t count(const std::vector<int32_t> &groups)
{
    // Numbers run from 1 without gaps, so the largest is the count.
    return groups.empty() ? 0 : *std::max_element(groups.begin(), groups.end());
}

} // namespace oracle
