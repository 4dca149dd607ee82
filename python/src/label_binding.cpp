/*
 * Labelled images through the point engine: the set pixels of a mask become
 * points (x = column, y = row) in raster order, the engine groups them, and
 * the groups are painted back. Raster order makes the engine's numbering by
 * lowest index the numbering by each object's first pixel, so painting only
 * has to give the lone pixels numbers of their own in between.
 *
 * The two halves stay apart so that an engine entry taking the mask itself
 * can replace all three steps without changing the Python side's contract.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace {

using mask_array = py::array_t<uint8_t, py::array::c_style>;
using int32_array = py::array_t<int32_t, py::array::c_style>;

/* Laid out as the Python side's LABEL_STATS_DTYPE: 48 bytes, no padding. */
struct object_stats {
    int64_t count, first;
    int32_t x_min, y_min, x_max, y_max;
    int64_t sum_x, sum_y;
};
static_assert(sizeof(object_stats) == 48);

/* Counts the nonzero bytes of row, skipping zero words eight bytes at a time. */
int64_t count_set(const uint8_t *row, int64_t width)
{
    int64_t n = 0, x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        if (word != 0)
            for (int64_t k = 0; k < 8; k++)
                n += row[x + k] != 0;
    }
    for (; x < width; x++)
        n += row[x] != 0;
    return n;
}

/*
 * Appends (x, y) for every nonzero byte of row y. Within a word that holds
 * any, each byte's point is written and kept only when set: no branch to
 * mispredict on a half-full mask. out needs room for 8 points beyond the set ones.
 */
int32_t *put_set(const uint8_t *row, int64_t width, int32_t y, int32_t *out)
{
    int64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        if (word == 0)
            continue;
        for (int64_t k = 0; k < 8; k++) {
            out[0] = static_cast<int32_t>(x + k);
            out[1] = y;
            out += 2 * (row[x + k] != 0);
        }
    }
    for (; x < width; x++) {
        out[0] = static_cast<int32_t>(x);
        out[1] = y;
        out += 2 * (row[x] != 0);
    }
    return out;
}

const uint8_t *mask_of(const py::array &mask, int64_t *height, int64_t *width)
{
    if (!py::isinstance<mask_array>(mask) || !(mask.flags() & py::array::c_style) || mask.ndim() != 2 ||
        mask.shape(0) > INT32_MAX || mask.shape(1) > INT32_MAX)
        throw py::type_error("internal: mask must be a C-contiguous uint8 array of at most 2^31 - 1 rows and columns");
    *height = mask.shape(0);
    *width = mask.shape(1);
    return static_cast<const uint8_t *>(mask.data());
}

/* @return the set pixels as int32 points (n, 2) in raster order. */
py::array mask_points(const py::array &mask)
{
    int64_t h = 0, w = 0;
    const uint8_t *m = mask_of(mask, &h, &w);
    int64_t n = 0;
    {
        py::gil_scoped_release free_threads;
        for (int64_t y = 0; y < h; y++)
            n += count_set(m + y * w, w);
    }
    if (n > INT32_MAX)
        throw py::value_error("the mask has more than 2^31 - 1 set pixels");
    /* Eight spare points for put_set's writes past the last kept one; the view hides them. */
    int32_array room({static_cast<py::ssize_t>(n) + 8, py::ssize_t{2}});
    {
        int32_t *out = room.mutable_data();
        py::gil_scoped_release free_threads;
        for (int64_t y = 0; y < h; y++)
            out = put_set(m + y * w, w, static_cast<int32_t>(y), out);
    }
    py::array points = room[py::slice(0, static_cast<py::ssize_t>(n), 1)];
    return points;
}

/*
 * Writes each point's object number into image, zero elsewhere
 * and numbers the objects by first pixel: a group keeps its order among the
 * groups, a lone pixel takes the next number where it stands.
 * @return (objects, statistics bytes: one object_stats per object when asked for, else empty).
 */
py::tuple paint_labels(const py::array &points, const py::array &groups, int32_t n_groups, py::array &image,
                       bool stats)
{
    if (!py::isinstance<int32_array>(points) || !(points.flags() & py::array::c_style) || points.ndim() != 2 ||
        points.shape(1) != 2 || !py::isinstance<int32_array>(groups) || !(groups.flags() & py::array::c_style) ||
        groups.ndim() != 1 || groups.shape(0) != points.shape(0) || !py::isinstance<int32_array>(image) ||
        !(image.flags() & py::array::c_style) || !image.writeable() || image.ndim() != 2 || n_groups < 0)
        throw py::type_error("internal: paint_labels takes int32 points (n, 2), groups (n) and a writable int32 image");
    const int64_t n = points.shape(0), h = image.shape(0), w = image.shape(1);
    const int32_t *pts = static_cast<const int32_t *>(points.data());
    const int32_t *grp = static_cast<const int32_t *>(groups.data());
    int32_t *out = static_cast<int32_t *>(image.mutable_data());
    for (int64_t i = 0; i < n; i++)
        if (pts[2 * i] < 0 || pts[2 * i] >= w || pts[2 * i + 1] < 0 || pts[2 * i + 1] >= h || grp[i] < 0 ||
            grp[i] > n_groups)
            throw py::value_error("internal: a point or group outside the image");
    int32_t objects = 0;
    std::vector<object_stats> records;
    {
        py::gil_scoped_release free_threads;
        /* Zeroed here rather than by calloc: reused memory is far cheaper than fresh pages. */
        std::memset(out, 0, static_cast<size_t>(h) * static_cast<size_t>(w) * sizeof(int32_t));
        /* Group g's object number; 0 until its first pixel is met. */
        std::vector<int32_t> number(static_cast<size_t>(n_groups) + 1, 0);
        for (int64_t i = 0; i < n; i++) {
            int32_t g = grp[i];
            int32_t k;
            if (g == 0) {
                k = ++objects;
            } else {
                if (number[static_cast<size_t>(g)] == 0)
                    number[static_cast<size_t>(g)] = ++objects;
                k = number[static_cast<size_t>(g)];
            }
            int32_t x = pts[2 * i], y = pts[2 * i + 1];
            out[int64_t{y} * w + x] = k;
            if (!stats)
                continue;
            if (static_cast<size_t>(k) > records.size())
                records.push_back({0, int64_t{y} * w + x, x, y, x, y, 0, 0});
            object_stats &s = records[static_cast<size_t>(k) - 1];
            s.count++;
            s.x_min = x < s.x_min ? x : s.x_min;
            s.x_max = x > s.x_max ? x : s.x_max;
            s.y_min = y < s.y_min ? y : s.y_min;
            s.y_max = y > s.y_max ? y : s.y_max;
            s.sum_x += x;
            s.sum_y += y;
        }
    }
    py::bytes raw(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(object_stats));
    return py::make_tuple(objects, raw);
}

/*
 * The point indices of each label, ascending, by one counting sort:
 * order[start[g]:start[g + 1]] are those of label g.
 * @return (order int32 (n), start int64 (G + 2)).
 */
py::tuple label_order(const py::array &labels, int32_t n_groups)
{
    if (!py::isinstance<int32_array>(labels) || !(labels.flags() & py::array::c_style) || labels.ndim() != 1 ||
        n_groups < 0)
        throw py::type_error("internal: label_order takes int32 labels (n)");
    const int64_t n = labels.shape(0);
    const int32_t *lab = static_cast<const int32_t *>(labels.data());
    py::array_t<int64_t> start(static_cast<py::ssize_t>(n_groups) + 2);
    int32_array order(static_cast<py::ssize_t>(n));
    int64_t *s = start.mutable_data();
    int32_t *o = order.mutable_data();
    bool bad = false;
    {
        py::gil_scoped_release free_threads;
        std::memset(s, 0, (static_cast<size_t>(n_groups) + 2) * sizeof(int64_t));
        for (int64_t i = 0; i < n && !bad; i++) {
            bad = lab[i] < 0 || lab[i] > n_groups;
            if (!bad)
                s[lab[i] + 1]++;
        }
        if (!bad) {
            for (int64_t g = 1; g <= int64_t{n_groups} + 1; g++)
                s[g] += s[g - 1];
            /* Each start advances as its label's indices go in; one shift back restores them. */
            for (int64_t i = 0; i < n; i++)
                o[s[lab[i]]++] = static_cast<int32_t>(i);
            std::memmove(s + 1, s, (static_cast<size_t>(n_groups) + 1) * sizeof(int64_t));
            s[0] = 0;
        }
    }
    if (bad)
        throw py::value_error("internal: a label outside 0..G");
    return py::make_tuple(order, start);
}

} // namespace

/* Called once by the module's initialisation. */
void register_label(py::module_ &m);
void register_label(py::module_ &m)
{
    m.attr("LABEL_STATS_RECORD_BYTES") = py::int_(sizeof(object_stats));
    m.def("mask_points", &mask_points, py::arg("mask"));
    m.def("paint_labels", &paint_labels, py::arg("points"), py::arg("groups"), py::arg("n_groups"),
          py::arg("image"), py::arg("stats"));
    m.def("label_order", &label_order, py::arg("labels"), py::arg("n_groups"));
}
