// The grouping a user would write in an afternoon: bucket by cell with a
// comparison sort, then a union-find over the points.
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

int32_t cell_union_find::group(int32_t n, const xy_pt *points, int32_t *groups, int32_t eps)
{
    if (n < 1)
        return 0;
    const size_t count = static_cast<size_t>(n);
    int64_t x0 = points[0].x, y0 = points[0].y;
    for (size_t i = 1; i < count; i++) {
        x0 = std::min<int64_t>(x0, points[i].x);
        y0 = std::min<int64_t>(y0, points[i].y);
    }
    // Offsets from the smallest coordinate fit 32 bits, so a cell key packs
    // column and row into one 64-bit word that sorts column-major.
    int64_t last_col = 0, last_row = 0;
    order_.resize(count);
    for (size_t i = 0; i < count; i++) {
        int64_t col = (points[i].x - x0) / eps;
        int64_t row = (points[i].y - y0) / eps;
        last_col = std::max(last_col, col);
        last_row = std::max(last_row, row);
        order_[i] = {static_cast<uint64_t>(col) << 32 | static_cast<uint64_t>(row),
                     static_cast<int32_t>(i)};
    }
    std::sort(order_.begin(), order_.end(),
              [](const keyed &a, const keyed &b) { return a.cell < b.cell; });

    cells_.clear();
    cell_start_.clear();
    for (size_t k = 0; k < count; k++)
        if (k == 0 || order_[k].cell != order_[k - 1].cell) {
            cells_.push_back(order_[k].cell);
            cell_start_.push_back(static_cast<int32_t>(k));
        }
    cell_start_.push_back(n);

    parent_.resize(count);
    size_.assign(count, 1);
    for (int32_t i = 0; i < n; i++)
        parent_[i] = i;

    auto near = [&](int32_t a, int32_t b) {
        int64_t dx = int64_t{points[a].x} - points[b].x;
        int64_t dy = int64_t{points[a].y} - points[b].y;
        return dx < eps && -dx < eps && dy < eps && -dy < eps;
    };
    const size_t num_cells = cells_.size();
    for (size_t c = 0; c < num_cells; c++) {
        const int32_t begin = cell_start_[c], end = cell_start_[c + 1];
        // A cell is eps wide, so its points are all neighbours of each other.
        for (int32_t k = begin + 1; k < end; k++)
            unite(order_[begin].idx, order_[k].idx);

        // The other four neighbouring cells see this one as forward.
        const int64_t col = static_cast<int64_t>(cells_[c] >> 32);
        const int64_t row = static_cast<int64_t>(cells_[c] & 0xffffffffu);
        const int64_t forward[4][2] = {
            {col, row + 1}, {col + 1, row - 1}, {col + 1, row}, {col + 1, row + 1}};
        for (const auto &f : forward) {
            if (f[0] > last_col || f[1] < 0 || f[1] > last_row)
                continue;
            const uint64_t key = static_cast<uint64_t>(f[0]) << 32 | static_cast<uint64_t>(f[1]);
            auto it = std::lower_bound(cells_.begin(), cells_.end(), key);
            if (it == cells_.end() || *it != key)
                continue;
            const size_t d = static_cast<size_t>(it - cells_.begin());
            for (int32_t m = cell_start_[d]; m < cell_start_[d + 1]; m++) {
                const int32_t q = order_[m].idx;
                for (int32_t k = begin; k < end; k++)
                    if (near(order_[k].idx, q)) {
                        unite(order_[k].idx, q);
                        break; // the cell is one set already
                    }
            }
        }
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
