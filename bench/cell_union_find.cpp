// The grouping a user would write in an afternoon: one sort of the points by
// cell, then a union-find over the points.
#include <algorithm>

#include "baselines.h"

int32_t cell_union_find::find(int32_t i)
{
    while (parent_[i] != i) {
        parent_[i] = parent_[parent_[i]]; // path halving
        i = parent_[i];
    }
    return i;
}

void cell_union_find::unite(int32_t a, int32_t b)
{
    a = find(a);
    b = find(b);
    if (a == b)
        return;
    if (size_[a] < size_[b])
        std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
}

// Unites the cells order_[a0, a1) and order_[b0, b1) when some pair of their
// points are neighbours. Each cell is one set already, so one pair settles it.
void cell_union_find::join_cells(size_t a0, size_t a1, size_t b0, size_t b1, const xy_pt *points,
                                 int32_t eps)
{
    if (find(order_[a0].idx) == find(order_[b0].idx))
        return;
    for (size_t i = a0; i < a1; i++) {
        const xy_pt p = points[order_[i].idx];
        for (size_t j = b0; j < b1; j++) {
            const xy_pt q = points[order_[j].idx];
            const int64_t dx = int64_t{p.x} - q.x, dy = int64_t{p.y} - q.y;
            if (dx < eps && -dx < eps && dy < eps && -dy < eps) {
                unite(order_[i].idx, order_[j].idx);
                return;
            }
        }
    }
}

int32_t cell_union_find::group(int32_t n, const xy_pt *points, int32_t *groups, int32_t eps)
{
    if (n < 1)
        return 0;
    const size_t count = static_cast<size_t>(n);
    int32_t x0 = points[0].x, y0 = points[0].y;
    for (size_t i = 1; i < count; i++) {
        x0 = std::min(x0, points[i].x);
        y0 = std::min(y0, points[i].y);
    }
    // Offsets from the smallest coordinate fit 32 bits unsigned, so a cell key
    // packs column and row into one 64-bit word that sorts column-major.
    order_.resize(count);
    for (size_t i = 0; i < count; i++) {
        const uint64_t col = (static_cast<uint32_t>(points[i].x) - static_cast<uint32_t>(x0)) /
                             static_cast<uint32_t>(eps);
        const uint64_t row = (static_cast<uint32_t>(points[i].y) - static_cast<uint32_t>(y0)) /
                             static_cast<uint32_t>(eps);
        order_[i] = {col << 32 | row, static_cast<int32_t>(i)};
    }
    std::sort(order_.begin(), order_.end(),
              [](const keyed &a, const keyed &b) { return a.cell < b.cell; });

    parent_.resize(count);
    size_.assign(count, 1);
    for (int32_t i = 0; i < n; i++)
        parent_[i] = i;

    auto run_end = [&](size_t b) {
        size_t e = b + 1;
        while (e < count && order_[e].cell == order_[b].cell)
            e++;
        return e;
    };
    // The other four neighbouring cells see this one as forward: the cell
    // above is the next run, and a cursor walks the next column's runs once.
    size_t cursor = 0;
    for (size_t b = 0; b < count;) {
        const size_t e = run_end(b);
        const uint64_t key = order_[b].cell;
        for (size_t k = b + 1; k < e; k++) // a cell is eps wide: all neighbours
            unite(order_[b].idx, order_[k].idx);
        const uint64_t col = key >> 32, row = key & 0xffffffffu;
        if (row < 0xffffffffu && e < count && order_[e].cell == key + 1)
            join_cells(b, e, e, run_end(e), points, eps);
        if (col < 0xffffffffu) {
            const uint64_t lo = (col + 1) << 32 | (row > 0 ? row - 1 : 0);
            const uint64_t hi = (col + 1) << 32 | std::min<uint64_t>(row + 1, 0xffffffffu);
            cursor = std::max(cursor, e);
            while (cursor < count && order_[cursor].cell < lo)
                cursor++;
            for (size_t p = cursor; p < count && order_[p].cell <= hi;) {
                const size_t q = run_end(p);
                join_cells(b, e, p, q, points, eps);
                p = q;
            }
        }
        b = e;
    }

    label_.assign(count, 0);
    int32_t g = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t r = find(i);
        if (size_[r] < 2) {
            groups[i] = 0;
            continue;
        }
        if (label_[r] == 0)
            label_[r] = ++g;
        groups[i] = label_[r];
    }
    return g;
}

size_t cell_union_find::bytes() const
{
    return order_.capacity() * sizeof(keyed) +
           (parent_.capacity() + size_.capacity() + label_.capacity()) * sizeof(int32_t);
}

int32_t renumber_by_lowest_index(int32_t n, const int32_t *labels, int32_t *groups)
{
    if (n < 1)
        return 0;
    int32_t top = 0;
    for (int32_t i = 0; i < n; i++)
        top = std::max(top, labels[i]);
    std::vector<int32_t> held(static_cast<size_t>(top) + 1, 0);
    for (int32_t i = 0; i < n; i++)
        held[labels[i]]++;
    std::vector<int32_t> number(held.size(), 0);
    int32_t g = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t l = labels[i];
        if (held[l] < 2) {
            groups[i] = 0;
            continue;
        }
        if (number[l] == 0)
            number[l] = ++g;
        groups[i] = number[l];
    }
    return g;
}
