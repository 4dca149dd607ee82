/*
 * Density grouping for the Python package. varkel._density checks and
 * converts the arguments; the entry here takes points already in the layout
 * the engine reads (int32 or float64, C order, shape (n, 2)) and refuses
 * anything else, so nothing is copied or converted behind the caller's back.
 * The labels and core flags are numpy arrays the engine writes into.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine_pool.h"
#include "varkel_engine.h"

namespace py = pybind11;

namespace {

using int_points = py::array_t<int32_t, py::array::c_style>;
using real_points = py::array_t<double, py::array::c_style>;

/*
 * Labels as the engine gives them (0 noise, 1..G), the core flags as a bool
 * array, and G. points: int32 or float64, C order, shape (n, 2).
 */
py::tuple density(const py::array &points, double eps, int32_t threads, int32_t min_samples, int32_t metric)
{
    bool is_int = py::isinstance<int_points>(points);
    if ((!is_int && !py::isinstance<real_points>(points)) || !(points.flags() & py::array::c_style) ||
        points.ndim() != 2 || points.shape(1) != 2 || points.shape(0) > INT32_MAX)
        throw py::type_error("internal: points must be a C-contiguous int32 or float64 array of shape (n, 2)");
    auto n = static_cast<int32_t>(points.shape(0));
    /* numpy's bool is one byte holding 0 or 1: the engine's core flags, as they are. */
    static_assert(sizeof(bool) == sizeof(uint8_t));
    py::array_t<int32_t> labels(n);
    py::array_t<bool> core(n);
    int32_t *out = labels.mutable_data();
    auto *core_out = reinterpret_cast<uint8_t *>(core.mutable_data());
    const void *data = points.data();
    vk_density_options options{threads, 0, min_samples, metric};
    engine_pool::lease engine(engines());
    const int32_t g = call_engine(
        engine.get(), n, {{out, sizeof(int32_t) * static_cast<size_t>(n)}, {core_out, static_cast<size_t>(n)}}, [&] {
            return is_int
                       ? vk_density_i32(engine.get(), n, static_cast<const xy_pt *>(data), eps, &options, out, core_out)
                       : vk_density_f64(engine.get(), n, static_cast<const double *>(data), eps, &options, out,
                                        core_out);
        });
    if (g == VK_ENOMEM)
        throw std::bad_alloc();
    if (g < 0)
        throw py::value_error("internal: the engine refused arguments that were checked");
    return py::make_tuple(labels, core, g);
}

} // namespace

/* Adds the density entries to the compiled module. */
void register_density(py::module_ &m)
{
    m.attr("VK_EUCLIDEAN") = py::int_(static_cast<int>(VK_EUCLIDEAN));
    m.attr("VK_CHEBYSHEV") = py::int_(static_cast<int>(VK_CHEBYSHEV));
    m.attr("VK_MANHATTAN") = py::int_(static_cast<int>(VK_MANHATTAN));
    m.def("density", &density, py::arg("points"), py::arg("eps"), py::arg("threads"), py::arg("min_samples"),
          py::arg("metric"));
    /* The engines are the module's pool, shared with group: this frees its idle ones. */
    m.def("release_density_memory", [] { engines().clear(); });
    m.def("density_idle_bytes", [] { return engines().idle_bytes(); });
}
