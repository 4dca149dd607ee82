/*
 * Density grouping for the Python package. varkel._density checks and
 * converts the arguments; the entry here takes points already in the layout
 * the engine reads (int32 or float64, C order, shape (n, 2) or (n, 3)) and refuses
 * anything else, so nothing is copied or converted behind the caller's back.
 * The engine writes straight into the numpy arrays returned; its labels
 * become the caller's in one pass over them, in the same array.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine_pool.h"
#include "varkel_engine.h"

namespace py = pybind11;

namespace {

using int_points = py::array_t<int32_t, py::array::c_style>;
using real_points = py::array_t<double, py::array::c_style>;

/* Laid out as the Python side's DENSITY_STATS_DTYPE: 64 bytes, no padding. */
static_assert(sizeof(vk_cluster_stats) == 64 && offsetof(vk_cluster_stats, x_min) == 16 &&
              offsetof(vk_cluster_stats, sum_y) == 56);
/* Laid out as DENSITY3_STATS_DTYPE: 88 bytes, no padding. */
static_assert(sizeof(vk_cluster3_stats) == 88 && offsetof(vk_cluster3_stats, x_min) == 16 &&
              offsetof(vk_cluster3_stats, sum_z) == 80);

/*
 * The engine's labels (0 noise, 1..G), n int32 at engine, become label +
 * noise_label as T at out[0..n). With T wider than int32 the engine's labels
 * lie in the upper half of out's own bytes: label i is read before out[i]
 * is written, and out[i] covers bytes below label i + 1, so one ascending
 * pass converts in place. memcpy keeps the two views of the bytes apart.
 */
template <typename T> void final_labels(unsigned char *out, const unsigned char *engine, size_t n, int32_t noise_label)
{
    for (size_t i = 0; i < n; i++) {
        int32_t label;
        std::memcpy(&label, engine + i * sizeof(int32_t), sizeof label);
        const T value = static_cast<T>(label) + static_cast<T>(noise_label);
        std::memcpy(out + i * sizeof(T), &value, sizeof value);
    }
}

/* What the engine refuses of the arguments, by the check the caller failed. */
int32_t density_result(int32_t g, double eps, int32_t threads, int32_t min_samples, int32_t metric)
{
    const bool known_metric = metric == VK_EUCLIDEAN || metric == VK_CHEBYSHEV || metric == VK_MANHATTAN;
    return engine_result(
        g,
        {{!(std::isfinite(eps) && eps > 0), "eps must be a finite number above 0, got " + std::to_string(eps)},
         {min_samples < 1, "min_samples must be at least 1, got " + std::to_string(min_samples)},
         {!known_metric, "internal: no metric numbered " + std::to_string(metric)},
         {threads < 0, "threads must be at least 0, got " + std::to_string(threads)}},
        "X or sample_weight contains NaN or infinity; every coordinate and weight must be finite");
}

/*
 * Density grouping of points (int32 or float64, C order, shape (n, 2), or
 * (n, 3) in three dimensions), with weights (float64, shape (n,), or None)
 * when the points are float64 in the plane.
 * Labels are noise_label for noise and noise_label + 1.. for the clusters:
 * intp (as scikit-learn's) when wide, else int32.
 * @return (labels, core flags as bool, G, the clusters' records as uint8
 * (64 G, 88 G in three dimensions), empty without stats, the ties the call
 * met: vk_density_ties).
 */
py::tuple density(const py::array &points, double eps, int32_t threads, int32_t min_samples, int32_t metric,
                  bool stats, int32_t noise_label, bool wide, const py::object &weights)
{
    bool is_int = py::isinstance<int_points>(points);
    if ((!is_int && !py::isinstance<real_points>(points)) || !(points.flags() & py::array::c_style) ||
        points.ndim() != 2 || (points.shape(1) != 2 && points.shape(1) != 3) || points.shape(0) > INT32_MAX)
        throw py::type_error("internal: points must be a C-contiguous int32 or float64 array of shape (n, 2) or (n, 3)");
    const bool space = points.shape(1) == 3;
    /* Weights (one float64 a point, C order) go with float64 points only: the one weighted entry. */
    const double *weight_data = nullptr;
    if (!weights.is_none()) {
        if (is_int || space || !py::isinstance<real_points>(weights))
            throw py::type_error("internal: weights go with float64 points in the plane and must be a C-contiguous float64 array");
        const auto w = weights.cast<py::array>();
        if (!(w.flags() & py::array::c_style) || w.ndim() != 1 || w.shape(0) != points.shape(0))
            throw py::type_error("internal: weights must be a C-contiguous float64 array of shape (n,)");
        weight_data = static_cast<const double *>(w.data());
    }
    if (noise_label != 0 && noise_label != -1)
        throw py::value_error("internal: noise is labelled 0 or -1");
    auto n = static_cast<int32_t>(points.shape(0));
    const auto count = static_cast<size_t>(n);
    /* numpy's bool is one byte holding 0 or 1: the engine's core flags, as they are. */
    static_assert(sizeof(bool) == sizeof(uint8_t));
    static_assert(sizeof(py::ssize_t) == sizeof(int64_t) || sizeof(py::ssize_t) == sizeof(int32_t));
    py::array labels = wide ? py::array(py::array_t<py::ssize_t>(n)) : py::array(py::array_t<int32_t>(n));
    py::array_t<bool> core(n);
    auto *bytes = static_cast<unsigned char *>(labels.mutable_data());
    const size_t label_bytes = count * static_cast<size_t>(labels.itemsize());
    /* The engine writes the last n int32 of the labels' bytes (all of them when they are int32). */
    auto *engine_out = reinterpret_cast<int32_t *>(bytes + label_bytes - count * sizeof(int32_t));
    auto *core_out = reinterpret_cast<uint8_t *>(core.mutable_data());
    const void *data = points.data();
    vk_density_options options{threads, stats ? 1 : 0, min_samples, metric};
    engine_pool::lease engine(engines());
    const int32_t g = call_engine(engine.get(), n, {{bytes, label_bytes}, {core_out, count}}, [&] {
        int32_t result;
        if (space)
            result = is_int ? vk_density3_i32(engine.get(), n, static_cast<const xyz_pt *>(data), eps, &options,
                                              engine_out, core_out)
                            : vk_density3_f64(engine.get(), n, static_cast<const double *>(data), eps, &options,
                                              engine_out, core_out);
        else if (is_int)
            result = vk_density_i32(engine.get(), n, static_cast<const xy_pt *>(data), eps, &options, engine_out,
                                    core_out);
        else
            result = vk_density_weighted_f64(engine.get(), n, static_cast<const double *>(data), weight_data, eps,
                                             &options, engine_out, core_out);
        if (result < 0)
            return result;
        const auto *from = reinterpret_cast<const unsigned char *>(engine_out);
        if (labels.itemsize() == sizeof(int64_t))
            final_labels<int64_t>(bytes, from, count, noise_label);
        else if (noise_label != 0)
            final_labels<int32_t>(bytes, from, count, noise_label);
        return result;
    });
    density_result(g, eps, threads, min_samples, metric);
    /* The records stay valid while the lease lasts. */
    if (space) {
        const vk_cluster3_stats *records = stats && g > 0 ? vk_cluster3_stats_get(engine.get()) : nullptr;
        return py::make_tuple(labels, core, g, record_bytes(records, g, sizeof(vk_cluster3_stats)),
                              vk_density_ties(engine.get()));
    }
    const vk_cluster_stats *records = stats && g > 0 ? vk_cluster_stats_get(engine.get()) : nullptr;
    return py::make_tuple(labels, core, g, record_bytes(records, g, sizeof(vk_cluster_stats)),
                          vk_density_ties(engine.get()));
}

} // namespace

/* Adds the density entries to the compiled module. */
void register_density(py::module_ &m)
{
    m.attr("VK_EUCLIDEAN") = py::int_(static_cast<int>(VK_EUCLIDEAN));
    m.attr("VK_CHEBYSHEV") = py::int_(static_cast<int>(VK_CHEBYSHEV));
    m.attr("VK_MANHATTAN") = py::int_(static_cast<int>(VK_MANHATTAN));
    m.attr("DENSITY_STATS_RECORD_BYTES") = py::int_(sizeof(vk_cluster_stats));
    m.attr("DENSITY3_STATS_RECORD_BYTES") = py::int_(sizeof(vk_cluster3_stats));
    m.def("density", &density, py::arg("points"), py::arg("eps"), py::arg("threads"), py::arg("min_samples"),
          py::arg("metric"), py::arg("stats"), py::arg("noise_label"), py::arg("wide"), py::arg("weights") = py::none());
    /* The engines are the module's pool, shared with group: this frees its idle ones. */
    m.def("release_density_memory", [] { engines().clear(); });
    m.def("density_idle_bytes", [] { return engines().idle_bytes(); });
}
