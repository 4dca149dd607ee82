// The plain way to group points in three dimensions, measured beside
// vk_group3: one std::sort of (cell key, index) pairs (cells of side eps),
// then a union-find: the points of a cell are united, and each cell with its
// 13 forward neighbouring cells, found by binary search among the cells,
// stopping at the first pair of neighbours. Groups are numbered like the
// library's (0 alone, 1..G by each group's lowest index). Keeps its buffers
// between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "varkel_point.h"

class cell_union_find3 {
public:
    // Writes groups[0..n) and @return G, the number of groups of two or more points.
    int32_t group(int32_t n, const xyz_pt *points, int32_t *groups, int32_t eps)
    {
        if (n <= 0)
            return 0;
        const size_t N = static_cast<size_t>(n);
        int64_t lo[3] = {points[0].x, points[0].y, points[0].z};
        for (size_t i = 1; i < N; ++i) {
            lo[0] = std::min<int64_t>(lo[0], points[i].x);
            lo[1] = std::min<int64_t>(lo[1], points[i].y);
            lo[2] = std::min<int64_t>(lo[2], points[i].z);
        }
        order_.resize(N);
        for (size_t i = 0; i < N; ++i)
            order_[i] = {cell_of(points[i], lo, eps), static_cast<int32_t>(i)};
        std::sort(order_.begin(), order_.end(), [](const keyed &a, const keyed &b) {
            return std::tie(a.cell, a.idx) < std::tie(b.cell, b.idx);
        });
        parent_.resize(N);
        for (size_t i = 0; i < N; ++i)
            parent_[i] = static_cast<int32_t>(i);
        cells_.clear();
        for (size_t k = 0; k < N;) {
            size_t e = k + 1;
            while (e < N && order_[e].cell == order_[k].cell)
                ++e;
            cells_.push_back({order_[k].cell, k, e});
            for (size_t m = k + 1; m < e; ++m)
                unite(order_[k].idx, order_[m].idx);
            k = e;
        }
        for (const run &a : cells_)
            for (const auto &step : forward)
                if (const run *b = find_cell(a.cell, step))
                    join(a, *b, points, eps);
        // Roots are lowest indices: a group is numbered when its root is met.
        label_.assign(N, 0);
        size_.assign(N, 0);
        for (size_t i = 0; i < N; ++i)
            ++size_[static_cast<size_t>(find(static_cast<int32_t>(i)))];
        int32_t G = 0;
        for (size_t i = 0; i < N; ++i) {
            const size_t r = static_cast<size_t>(find(static_cast<int32_t>(i)));
            if (size_[r] < 2) {
                groups[i] = 0;
                continue;
            }
            if (label_[r] == 0)
                label_[r] = ++G;
            groups[i] = label_[r];
        }
        return G;
    }

    // Bytes the buffers hold (capacity).
    size_t bytes() const
    {
        return order_.capacity() * sizeof(keyed) + cells_.capacity() * sizeof(run) +
               (parent_.capacity() + size_.capacity() + label_.capacity()) * sizeof(int32_t);
    }

private:
    struct key3 {
        uint32_t x, y, z;
        bool operator==(const key3 &) const = default;
        auto operator<=>(const key3 &) const = default;
    };
    struct keyed {
        key3 cell;
        int32_t idx;
    };
    struct run {
        key3 cell;
        size_t begin, end;
    };
    static constexpr int forward[13][3] = {{0, 0, 1},  {0, 1, -1}, {0, 1, 0},  {0, 1, 1},  {1, -1, -1},
                                           {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0},  {1, 0, 1},
                                           {1, 1, -1}, {1, 1, 0},  {1, 1, 1}};

    static key3 cell_of(const xyz_pt &p, const int64_t *lo, int32_t eps)
    {
        return {static_cast<uint32_t>((p.x - lo[0]) / eps), static_cast<uint32_t>((p.y - lo[1]) / eps),
                static_cast<uint32_t>((p.z - lo[2]) / eps)};
    }
    const run *find_cell(key3 c, const int (&step)[3]) const
    {
        const int64_t x = int64_t{c.x} + step[0], y = int64_t{c.y} + step[1], z = int64_t{c.z} + step[2];
        if (y < 0 || z < 0 || x > UINT32_MAX || y > UINT32_MAX || z > UINT32_MAX)
            return nullptr;
        const key3 want{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
        auto it = std::lower_bound(cells_.begin(), cells_.end(), want,
                                   [](const run &r, const key3 &k) { return r.cell < k; });
        return it != cells_.end() && it->cell == want ? &*it : nullptr;
    }
    void join(const run &a, const run &b, const xyz_pt *points, int32_t eps)
    {
        if (find(order_[a.begin].idx) == find(order_[b.begin].idx))
            return;
        for (size_t i = a.begin; i < a.end; ++i)
            for (size_t j = b.begin; j < b.end; ++j) {
                const xyz_pt &p = points[order_[i].idx], &q = points[order_[j].idx];
                if (std::llabs(int64_t{p.x} - q.x) < eps && std::llabs(int64_t{p.y} - q.y) < eps &&
                    std::llabs(int64_t{p.z} - q.z) < eps) {
                    unite(order_[i].idx, order_[j].idx);
                    return;
                }
            }
    }
    int32_t find(int32_t i)
    {
        while (parent_[static_cast<size_t>(i)] != i) {
            parent_[static_cast<size_t>(i)] = parent_[static_cast<size_t>(parent_[static_cast<size_t>(i)])];
            i = parent_[static_cast<size_t>(i)];
        }
        return i;
    }
    void unite(int32_t a, int32_t b)
    {
        a = find(a);
        b = find(b);
        if (a < b)
            parent_[static_cast<size_t>(b)] = a;
        else if (b < a)
            parent_[static_cast<size_t>(a)] = b;
    }

    std::vector<keyed> order_;
    std::vector<run> cells_;
    std::vector<int32_t> parent_, size_, label_;
};
