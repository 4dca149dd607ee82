// What a user would otherwise run to group points, measured beside the library.
// Each baseline keeps its buffers between calls, as the library's context does,
// so repeated calls time the work and not the allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "varkel.h"

// One std::sort of (cell key, index) pairs (cells of side eps), then a
// union-find: the points of each cell are united, and each cell with its four
// forward neighbouring cells (the next run of the sort, and the next column's
// runs, found by a cursor that only moves forward), stopping at the first pair
// of neighbours. Groups are numbered like the library's.
class cell_union_find {
public:
    // Writes groups[0..n) and @return G, the number of groups of two or more points.
    int32_t group(int32_t n, const xy_pt *points, int32_t *groups, int32_t eps);

    // Bytes the buffers hold (capacity).
    size_t bytes() const;

private:
    struct keyed {
        uint64_t cell; // column in the high half, row in the low half
        int32_t idx;
    };
    int32_t find(int32_t i);
    void unite(int32_t a, int32_t b);
    void join_cells(size_t a0, size_t a1, size_t b0, size_t b1, const xy_pt *points, int32_t eps);

    std::vector<keyed> order_;
    std::vector<int32_t> parent_;
    std::vector<int32_t> size_;
    std::vector<int32_t> label_;
};

#ifdef VARKEL_BENCH_OPENCV
// Rasterises the points over their bounding box, labels the bit image with
// OpenCV's connectedComponents (8-connectivity) and reads back one label per
// point. Stands for eps = 2 only.
class opencv_labels {
public:
    // OpenCV may label on several threads; the library runs on one.
    explicit opencv_labels(int threads);
    ~opencv_labels();

    // Writes OpenCV's label of each point's pixel to labels[0..n) (not renumbered).
    // @return the number of labels including the background, or -1 for n < 1.
    int32_t label(int32_t n, const xy_pt *points, int32_t *labels);

    // Bytes of the bit image and of the label image of the last call.
    size_t bytes() const;

    static const char *version();

private:
    struct images;
    std::unique_ptr<images> im_;
};
#endif

// Renumbers arbitrary per-point labels the library's way: 0 for a label held by
// one point, 1..G by each label's lowest point index. @return G.
int32_t renumber_by_lowest_index(int32_t n, const int32_t *labels, int32_t *groups);
