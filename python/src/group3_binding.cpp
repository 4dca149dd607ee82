/*
 * vk_group3 for the Python half: points already int32, C order, shape (n, 3).
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine_pool.h"
#include "varkel_engine.h"

namespace py = pybind11;

namespace {

using points3_array = py::array_t<int32_t, py::array::c_style>;

/* Labels, G, and the statistics records as raw bytes (empty without statistics). */
py::tuple group3(const py::array &points, int32_t eps, int32_t threads, bool stats)
{
    /* The Python half converts; here a wrong layout is a bug, never a reason to copy. */
    if (!py::isinstance<points3_array>(points) || !(points.flags() & py::array::c_style) || points.ndim() != 2 ||
        points.shape(1) != 3 || points.shape(0) > INT32_MAX)
        throw py::type_error("internal: points must be a C-contiguous int32 array of shape (n, 3)");
    const int32_t n = static_cast<int32_t>(points.shape(0));
    const xyz_pt *pts = static_cast<const xyz_pt *>(points.data());
    py::array_t<int32_t> labels(n);
    int32_t *out = labels.mutable_data();
    vk_options options{threads, stats ? 1 : 0};
    engine_pool::lease engine(engines());
    const int32_t g = call_engine(engine.get(), n, {{out, sizeof(int32_t) * static_cast<size_t>(n)}},
                                  [&] { return vk_group3(engine.get(), n, pts, eps, &options, out); });
    grouping_result(g, eps, threads, "the engine refused the points");
    /* The records stay valid while the lease lasts. */
    const vk_group3_stats *records = stats && g > 0 ? vk_group3_stats_get(engine.get()) : nullptr;
    return py::make_tuple(labels, g, record_bytes(records, records != nullptr ? g : 0, sizeof(vk_group3_stats)));
}

} // namespace

/* Called once by the module's initialisation. */
void register_group3(py::module_ &m);
void register_group3(py::module_ &m)
{
    m.attr("STATS3_RECORD_BYTES") = py::int_(sizeof(vk_group3_stats));
    m.def("group3", &group3, py::arg("points"), py::arg("eps"), py::arg("threads"), py::arg("stats"));
}
