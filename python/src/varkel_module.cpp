/*
 * The compiled half of the varkel Python package. The Python half checks and
 * converts its arguments; every entry here takes arrays already in the layout
 * the library reads (int32, C order) and refuses anything else, so no copy or
 * conversion can happen behind the caller's back.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine_pool.h"
#include "point_file.h"
#include "varkel.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace py = pybind11;

namespace {

/* A context does not tell its size: each idle one counts as a quarter of the budget. */
int64_t context_bytes(const qrv_t *)
{
    return int64_t{128} << 20;
}

using context_pool = pool<qrv_t, ctx_create, ctx_destroy, context_bytes>;

context_pool &contexts()
{
    static context_pool *p = new context_pool;
    return *p;
}

using points_array = py::array_t<int32_t, py::array::c_style>;

/* The Python half converts; here a wrong layout is a bug, never a reason to copy. */
const xy_pt *points_of(const py::array &points, int32_t *n)
{
    if (!py::isinstance<points_array>(points) || !(points.flags() & py::array::c_style) ||
        points.ndim() != 2 || points.shape(1) != 2 || points.shape(0) > INT32_MAX)
        throw py::type_error("internal: points must be a C-contiguous int32 array of shape (n, 2)");
    *n = static_cast<int32_t>(points.shape(0));
    return static_cast<const xy_pt *>(points.data());
}

/* Labels, G, and the statistics records as raw bytes (empty without statistics). */
py::tuple group(const py::array &points, int32_t eps, int32_t threads, bool stats)
{
    int32_t n = 0;
    const xy_pt *pts = points_of(points, &n);
    py::array_t<int32_t> labels(n);
    int32_t *out = labels.mutable_data();
    vk_options options{threads, stats ? 1 : 0};
    engine_pool::lease engine(engines());
    const int32_t g = call_engine(engine.get(), n, {{out, sizeof(int32_t) * static_cast<size_t>(n)}},
                                  [&] { return vk_group(engine.get(), n, pts, eps, &options, out); });
    grouping_result(g, eps, threads, "the engine refused the points");
    /* One copy, straight from the engine's records, which stay valid while the lease lasts. */
    const vk_group_stats *records = stats && g > 0 ? vk_stats(engine.get()) : nullptr;
    return py::make_tuple(labels, g, record_bytes(records, g, sizeof(vk_group_stats)));
}

/*
 * The bare C call, timed by itself: the same engine pool and options as
 * group, but only vk_group between the clock readings. Wall time, and the
 * process's CPU time, which a busy machine disturbs less.
 * @return (wall nanoseconds, CPU nanoseconds), one entry per repeat.
 */
py::tuple time_engine_call(const py::array &points, int32_t eps, int32_t threads, bool stats,
                           int repeats)
{
    int32_t n = 0;
    const xy_pt *pts = points_of(points, &n);
    std::vector<int32_t> out(static_cast<size_t>(n));
    vk_options options{threads, stats ? 1 : 0};
    std::vector<int64_t> wall, cpu;
    engine_pool::lease engine(engines());
    int32_t g = 0;
    {
        py::gil_scoped_release free_threads;
        for (int r = 0; r < repeats && g >= 0; r++) {
            std::clock_t cpu_start = std::clock();
            auto start = std::chrono::steady_clock::now();
            g = vk_group(engine.get(), n, pts, eps, &options, out.data());
            auto stop = std::chrono::steady_clock::now();
            std::clock_t cpu_stop = std::clock();
            wall.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
            cpu.push_back(static_cast<int64_t>(
                static_cast<double>(cpu_stop - cpu_start) * 1e9 / CLOCKS_PER_SEC));
        }
    }
    grouping_result(g, eps, threads, "the engine refused the points");
    return py::make_tuple(wall, cpu);
}

/* group_points on a copy: its points pointer is not const, and the caller's array may be read-only. */
py::tuple group_points_entry(const py::array &points, int32_t eps)
{
    int32_t n = 0;
    const xy_pt *pts = points_of(points, &n);
    py::array_t<int32_t> labels(n);
    int32_t *out = labels.mutable_data();
    context_pool::lease ctx(contexts());
    int g = 0;
    {
        py::gil_scoped_release free_threads;
        std::vector<xy_pt> copy(pts, pts + n);
        g = group_points(ctx.get(), n, copy.data(), out, eps);
    }
    if (g < 0)
        throw std::bad_alloc();
    return py::make_tuple(labels, g);
}

/* One reader serves one caller; the lock keeps a shared one from tearing while the GIL is free. */
class reader_entry {
public:
    bool feed(const py::buffer &chunk)
    {
        py::buffer_info info = chunk.request();
        if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
            throw py::type_error("feed takes contiguous bytes");
        py::gil_scoped_release free_threads;
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.feed(static_cast<const char *>(info.ptr), static_cast<size_t>(info.size));
    }

    bool finish()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.finish();
    }

    /* The refusal as the driver prints it (CP932 bytes, no line end); None while accepted. */
    py::object message()
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!reader_.rules().refused())
            return py::none();
        return py::bytes(reader_.rules().message());
    }

    int32_t eps()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.rules().eps();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.points().size();
    }

    py::array_t<int32_t> points()
    {
        std::lock_guard<std::mutex> hold(lock_);
        const std::vector<xy_pt> &pts = reader_.points();
        py::array_t<int32_t> out({static_cast<py::ssize_t>(pts.size()), py::ssize_t{2}});
        if (!pts.empty())
            std::memcpy(out.mutable_data(), pts.data(), pts.size() * sizeof(xy_pt));
        return out;
    }

private:
    std::mutex lock_;
    point_file_chunks reader_;
};

bool to_string(void *text, const char *data, size_t len)
{
    static_cast<std::string *>(text)->append(data, len);
    return true;
}

/* The group file's bytes, as the driver writes them; labels are non-negative. */
py::bytes format_groups(const py::array &points, const py::array_t<int32_t, py::array::c_style> &labels,
                        const std::string &newline)
{
    int32_t n = 0;
    const xy_pt *pts = points_of(points, &n);
    if (labels.ndim() != 1 || labels.shape(0) != n)
        throw py::value_error("internal: labels must have one entry per point");
    const int32_t *lab = labels.data();
    std::string text;
    {
        py::gil_scoped_release free_threads;
        int32_t largest = largest_label(lab, n);
        std::vector<int32_t> order = order_by_label(lab, n, largest);
        write_group_file(pts, lab, order.data(), n, largest, newline.data(), newline.size(), to_string, &text);
    }
    return py::bytes(text);
}

} // namespace

/* Leaked on purpose: engines may still be returned while the interpreter shuts down. */
engine_pool &engines()
{
    static engine_pool *p = new engine_pool;
    return *p;
}

void register_density(py::module_ &m); // density_binding.cpp
void register_group3(py::module_ &m);  // group3_binding.cpp
void register_label(py::module_ &m);   // label_binding.cpp
void register_table(py::module_ &m);   // table_binding.cpp
void register_volume(py::module_ &m);  // volume_binding.cpp

PYBIND11_MODULE(_varkel, m)
{
    m.doc() = "Compiled entries of varkel; use the varkel package, which checks the arguments.";
    remember_main_thread();
    m.attr("STATS_RECORD_BYTES") = py::int_(sizeof(vk_group_stats));
    m.attr("MAX_POINTS_IN_FILE") = py::int_(kFileMaxPoints);
    m.attr("INPUT_OPEN_ERROR") = py::bytes(kInputOpenError);
    m.attr("INPUT_READ_ERROR") = py::bytes(kInputReadError);
    m.def("group", &group, py::arg("points"), py::arg("eps"), py::arg("threads"), py::arg("stats"));
    m.def("time_engine_call", &time_engine_call, py::arg("points"), py::arg("eps"),
          py::arg("threads"), py::arg("stats"), py::arg("repeats"));
    m.def("group_points", &group_points_entry, py::arg("points"), py::arg("eps"));
    m.def("release_memory", [] {
        engines().clear();
        contexts().clear();
    });
    /* For the suites: the k-th allocation of the library from now on fails. */
    m.def("_fail_allocation", [](long k) { varkel_alloc_countdown = k; }, py::arg("k"));
    m.def("format_groups", &format_groups, py::arg("points"), py::arg("labels"), py::arg("newline"));
    py::class_<reader_entry>(m, "PointFileReader")
        .def(py::init<>())
        .def("feed", &reader_entry::feed, py::arg("chunk"))
        .def("finish", &reader_entry::finish)
        .def_property_readonly("message", &reader_entry::message)
        .def_property_readonly("eps", &reader_entry::eps)
        .def_property_readonly("count", &reader_entry::count)
        .def("points", &reader_entry::points);
    register_density(m);
    register_group3(m);
    register_label(m);
    register_table(m);
    register_volume(m);
}
