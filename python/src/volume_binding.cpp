/*
 * Labelled volumes through the engine's volume entry: the engine reads the
 * volume's bytes where they lie, writes the labels and, when asked, sums one
 * record per object from its runs; the records are copied out as they are.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "engine_pool.h"
#include "varkel_engine.h"

namespace py = pybind11;

namespace {

using byte_array = py::array_t<uint8_t>;
using int32_array = py::array_t<int32_t, py::array::c_style>;

/* Laid out as the Python side's VOLUME_STATS_DTYPE: 64 bytes, no padding. */
static_assert(sizeof(vk_volume_stats) == 64 && offsetof(vk_volume_stats, x_min) == 16 &&
              offsetof(vk_volume_stats, sum_x) == 40);

/*
 * The labels of a 3-D uint8 volume whose bytes lie one apart in each row,
 * whose rows lie a row apart and whose planes lie a plane apart, written into
 * labels (a C-contiguous int32 array of the volume's shape) or a fresh array
 * when it is None; the Python side has checked the rest. The volume's own
 * strides go to the engine, so a view of every other plane or row is not copied.
 * @return (labels, N, statistics as uint8 (64 N), empty without).
 */
py::tuple label_volume(const py::array &volume, int32_t connectivity, int32_t eps, int32_t threads, bool stats,
                       const py::object &into)
{
    if (!py::isinstance<byte_array>(volume) || volume.ndim() != 3 || volume.shape(0) > INT32_MAX ||
        volume.shape(1) > INT32_MAX || volume.shape(2) > INT32_MAX)
        throw py::type_error("internal: volume must be a 3-D uint8 array of sides at most 2^31 - 1");
    const int32_t d = static_cast<int32_t>(volume.shape(0)), h = static_cast<int32_t>(volume.shape(1)),
                  w = static_cast<int32_t>(volume.shape(2));
    /* A side of 1 has no stride that matters; give the engine one it accepts. */
    const bool empty = d == 0 || h == 0 || w == 0;
    const int64_t row_stride = h > 1 && !empty ? int64_t{volume.strides(1)} : int64_t{w};
    const int64_t plane_span = (int64_t{h} - 1) * row_stride + w;
    const int64_t plane_stride = d > 1 && !empty ? int64_t{volume.strides(0)} : plane_span;
    if (!empty && ((w > 1 && volume.strides(2) != 1) || row_stride < w || plane_stride < plane_span))
        throw py::value_error("internal: the volume's rows must be runs of bytes, its planes apart");
    const uint8_t *v = static_cast<const uint8_t *>(volume.data());
    int32_array labels;
    if (into.is_none()) {
        labels = int32_array({static_cast<py::ssize_t>(d), static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
    } else {
        if (!py::isinstance<int32_array>(into))
            throw py::type_error("internal: labels must be a C-contiguous int32 array");
        labels = py::reinterpret_borrow<int32_array>(into);
        if (labels.ndim() != 3 || labels.shape(0) != d || labels.shape(1) != h || labels.shape(2) != w ||
            !labels.writeable())
            throw py::value_error("internal: labels must be a writeable array of the volume's shape");
    }
    int32_t *out = labels.mutable_data();
    vk_options options{threads, stats ? 1 : 0};
    engine_pool::lease engine(engines());
    const int64_t voxels = int64_t{d} * h * w;
    const int32_t n = call_engine(engine.get(), voxels, {{out, sizeof(int32_t) * static_cast<size_t>(voxels)}}, [&] {
        return vk_label_volume(engine.get(), d, h, w, v, plane_stride, row_stride, connectivity, eps, &options, out);
    });
    engine_result(n,
                  {{threads < 0, "threads must be at least 0"},
                   {connectivity != 26 && eps != 2, "eps above 2 needs connectivity 26"},
                   {eps < 2, "eps must be at least 2 for a volume"}},
                  "the volume has more than 2^31 - 1 runs of set voxels along its rows");
    /* The records stay valid while the lease lasts. */
    const vk_volume_stats *records = stats && n > 0 ? vk_label_volume_stats(engine.get()) : nullptr;
    py::array_t<uint8_t> raw = record_bytes(records, records != nullptr ? n : 0, sizeof(vk_volume_stats));
    return py::make_tuple(labels, n, raw);
}

} // namespace

/* Called once by the module's initialisation. */
void register_volume(py::module_ &m);
void register_volume(py::module_ &m)
{
    m.attr("VOLUME_STATS_RECORD_BYTES") = py::int_(sizeof(vk_volume_stats));
    m.def("label_volume", &label_volume, py::arg("volume"), py::arg("connectivity"), py::arg("eps"),
          py::arg("threads"), py::arg("stats"), py::arg("labels") = py::none());
}
