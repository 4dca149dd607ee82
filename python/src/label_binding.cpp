/*
 * Labelled images through the engine's mask entry: the engine reads the
 * mask's bytes, writes the label image and, when asked, sums one record per
 * object from its runs; the records are copied out as they are.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_pool.h"
#include "varkel_engine.h"

namespace py = pybind11;

namespace {

using byte_array = py::array_t<uint8_t>;
using int32_array = py::array_t<int32_t, py::array::c_style>;

/* Laid out as the Python side's LABEL_STATS_DTYPE: 48 bytes, no padding. */
static_assert(sizeof(vk_object_stats) == 48 && offsetof(vk_object_stats, x_min) == 16 &&
              offsetof(vk_object_stats, sum_x) == 32);

/*
 * The labels of a 2-D uint8 mask whose bytes lie one apart in each row and
 * whose rows lie at least a row apart, written into labels (a C-contiguous
 * int32 array of the mask's shape) or a fresh array when it is None; the
 * Python side has checked the rest. The mask's own row stride goes to the
 * engine, so a view of every other row is not copied.
 * @return (labels, N, statistics as uint8 (48 N), empty without).
 */
py::tuple label_mask(const py::array &mask, int32_t eps, int32_t threads, bool stats, const py::object &into)
{
    if (!py::isinstance<byte_array>(mask) || mask.ndim() != 2 || mask.shape(0) > INT32_MAX ||
        mask.shape(1) > INT32_MAX)
        throw py::type_error("internal: mask must be a 2-D uint8 array of at most 2^31 - 1 rows and columns");
    const int32_t h = static_cast<int32_t>(mask.shape(0)), w = static_cast<int32_t>(mask.shape(1));
    /* An empty image or a single row has no row stride that matters; give the engine one it accepts. */
    const bool empty = h == 0 || w == 0;
    const int64_t row_stride = h > 1 && !empty ? int64_t{mask.strides(0)} : int64_t{w};
    if ((w > 1 && !empty && mask.strides(1) != 1) || row_stride < w)
        throw py::value_error("internal: the mask's rows must be runs of bytes, a row or more apart");
    const uint8_t *m = static_cast<const uint8_t *>(mask.data());
    int32_array labels;
    if (into.is_none()) {
        labels = int32_array({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
    } else {
        if (!py::isinstance<int32_array>(into))
            throw py::type_error("internal: labels must be a C-contiguous int32 array");
        labels = py::reinterpret_borrow<int32_array>(into);
        if (labels.ndim() != 2 || labels.shape(0) != h || labels.shape(1) != w || !labels.writeable())
            throw py::value_error("internal: labels must be a writeable array of the mask's shape");
    }
    int32_t *out = labels.mutable_data();
    vk_options options{threads, stats ? 1 : 0};
    engine_pool::lease engine(engines());
    const int64_t pixels = int64_t{h} * w;
    const int32_t n = call_engine(engine.get(), pixels, {{out, sizeof(int32_t) * static_cast<size_t>(pixels)}},
                                  [&] { return vk_label_mask(engine.get(), h, w, m, row_stride, eps, &options, out); });
    grouping_result(n, eps, threads, "the mask has more than 2^31 - 1 set pixels");
    /* The records stay valid while the lease lasts. */
    const vk_object_stats *records = stats && n > 0 ? vk_label_stats(engine.get()) : nullptr;
    return py::make_tuple(labels, n, record_bytes(records, n, sizeof(vk_object_stats)));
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
    m.attr("LABEL_STATS_RECORD_BYTES") = py::int_(sizeof(vk_object_stats));
    m.def("label_mask", &label_mask, py::arg("mask"), py::arg("eps"), py::arg("threads"), py::arg("stats"),
          py::arg("labels") = py::none());
    m.def("label_order", &label_order, py::arg("labels"), py::arg("n_groups"));
}
