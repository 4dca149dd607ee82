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
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "point_reader.h"
#include "varkel.h"
#include "varkel_engine.h"
#include "varkel_testing.h"

namespace py = pybind11;

namespace {

/*
 * Engines and contexts are costly to warm up (their buffers grow to fit the
 * largest call) but may serve one thread at a time only, so idle ones wait in
 * a pool and each call borrows one. The idle ones are bounded in number and
 * in bytes, so a burst of threads or one huge call does not pin its memory
 * for the life of the process.
 */
template <typename T, int (*Create)(T **), void (*Destroy)(T *), int64_t (*Bytes)(const T *)>
class pool {
public:
    class lease {
    public:
        explicit lease(pool &owner) : owner_(owner), item_(owner.take()) {}
        ~lease() { owner_.give_back(item_); }
        lease(const lease &) = delete;
        lease &operator=(const lease &) = delete;
        T *get() const { return item_; }

    private:
        pool &owner_;
        T *item_;
    };

    void clear()
    {
        std::vector<T *> idle;
        {
            std::lock_guard<std::mutex> hold(lock_);
            idle.swap(idle_);
            idle_bytes_ = 0;
        }
        for (T *item : idle)
            Destroy(item);
    }

private:
    static constexpr size_t kMaxIdle = 8;
    static constexpr int64_t kMaxIdleBytes = int64_t{512} << 20;

    T *take()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!idle_.empty()) {
                T *item = idle_.back();
                idle_.pop_back();
                idle_bytes_ -= Bytes(item);
                return item;
            }
        }
        T *item = nullptr;
        if (Create(&item) != 0 || item == nullptr)
            throw std::bad_alloc();
        return item;
    }

    void give_back(T *item)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            int64_t bytes = Bytes(item);
            if (idle_.size() < kMaxIdle && idle_bytes_ + bytes <= kMaxIdleBytes) {
                idle_.push_back(item);
                idle_bytes_ += bytes;
                return;
            }
        }
        Destroy(item);
    }

    std::mutex lock_;
    std::vector<T *> idle_;
    int64_t idle_bytes_ = 0;
};

/* A context does not tell its size: each idle one counts as a quarter of the budget. */
int64_t context_bytes(const qrv_t *)
{
    return int64_t{128} << 20;
}

using engine_pool = pool<vk_engine, vk_engine_create, vk_engine_destroy, vk_engine_bytes>;
using context_pool = pool<qrv_t, ctx_create, ctx_destroy, context_bytes>;

/* Leaked on purpose: engines may still be returned while the interpreter shuts down. */
engine_pool &engines()
{
    static engine_pool *p = new engine_pool;
    return *p;
}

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

int32_t checked_engine_result(int32_t g)
{
    if (g == VK_ENOMEM)
        throw std::bad_alloc();
    if (g < 0)
        throw py::value_error("the engine refused its arguments");
    return g;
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
    int32_t g = 0;
    {
        py::gil_scoped_release free_threads;
        g = vk_group(engine.get(), n, pts, eps, &options, out);
    }
    checked_engine_result(g);
    /* One copy, straight from the engine's records, which stay valid while the lease lasts. */
    const vk_group_stats *records = stats && g > 0 ? vk_stats(engine.get()) : nullptr;
    size_t bytes = records != nullptr ? static_cast<size_t>(g) * sizeof(vk_group_stats) : 0;
    py::array_t<uint8_t> raw(static_cast<py::ssize_t>(bytes));
    if (bytes > 0) {
        uint8_t *to = raw.mutable_data();
        py::gil_scoped_release free_threads;
        std::memcpy(to, records, bytes);
    }
    return py::make_tuple(labels, g, raw);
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
    checked_engine_result(g);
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

/*
 * The point file, read as the driver reads it: pieces of at most 255 bytes,
 * each ending after a line end or at the 255th byte, the first holding
 * "a,b,eps" and every later one a point. Fed in chunks of any size, so a
 * caller can show progress and never holds the whole file.
 */
class point_file_reader {
public:
    static constexpr int32_t kMaxPoints = 1000000;
    static constexpr int32_t kMinEps = 2;
    static constexpr int32_t kEpsLimit = 4096;

    /* @return false once the file is refused (the message is then set). */
    bool feed(const char *data, size_t len)
    {
        for (size_t i = 0; i < len && message_.empty(); i++) {
            piece_[piece_len_++] = data[i];
            if (data[i] == '\n' || piece_len_ == kPieceMax)
                take_piece();
        }
        return message_.empty();
    }

    bool finish()
    {
        if (message_.empty() && piece_len_ > 0)
            take_piece();
        if (message_.empty() && !have_header_)
            message_ = "idata.txt READ ERROR!";
        return message_.empty();
    }

    const std::string &message() const { return message_; }
    int32_t eps() const { return eps_; }
    size_t count() const { return points_.size(); }
    const std::vector<xy_pt> &points() const { return points_; }

private:
    static constexpr size_t kPieceMax = 255;

    void take_piece()
    {
        /* A zero byte ends the piece's text, as it ends the string the driver scans. */
        size_t text = strnlen(piece_, piece_len_);
        piece_len_ = 0;
        if (!have_header_) {
            have_header_ = true;
            int32_t head[3] = {0, 0, 0};
            if (scan_numbers(piece_, text, head, 3).out_of_range) {
                message_ = "idata.txt RANGE ERROR!(1)";
                return;
            }
            eps_ = head[2];
            if (eps_ < kMinEps || eps_ >= kEpsLimit)
                message_ = "\xe8\x87\x92\x6c ERROR!(" + std::to_string(eps_) + ")";
            return;
        }
        int32_t xy[2] = {0, 0};
        if (scan_numbers(piece_, text, xy, 2).out_of_range) {
            message_ = "idata.txt RANGE ERROR!(" + std::to_string(points_.size() + 2) + ")";
            return;
        }
        points_.push_back(xy_pt{xy[0], xy[1]});
        if (points_.size() > static_cast<size_t>(kMaxPoints))
            message_ = "\x93\x5f\x97\xf1\x82\xaa" + std::to_string(kMaxPoints) +
                       "\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd";
    }

    char piece_[kPieceMax] = {};
    size_t piece_len_ = 0;
    bool have_header_ = false;
    int32_t eps_ = 0;
    std::vector<xy_pt> points_;
    std::string message_;
};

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
        if (reader_.message().empty())
            return py::none();
        return py::bytes(reader_.message());
    }

    int32_t eps()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.eps();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reader_.count();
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
    point_file_reader reader_;
};

/* Writes value at out; @return the end. */
char *put_int(char *out, int64_t value)
{
    return std::to_chars(out, out + 24, value).ptr;
}

char *put_text(char *out, const std::string &text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

/*
 * The group file's bytes: the count line (the largest label), then for each
 * label present, ascending, a header and its points as "index + 2,x,y" in
 * ascending index. Labels are non-negative.
 */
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
        int32_t most = 0;
        for (int32_t i = 0; i < n; i++)
            most = lab[i] > most ? lab[i] : most;
        /* Ascending label, then index: a counting sort while the labels are few, as a grouping's are. */
        std::vector<int32_t> order(static_cast<size_t>(n));
        if (most <= 2 * static_cast<int64_t>(n) + 1024) {
            std::vector<int32_t> start(static_cast<size_t>(most) + 2, 0);
            for (int32_t i = 0; i < n; i++)
                start[static_cast<size_t>(lab[i]) + 1]++;
            for (size_t k = 1; k < start.size(); k++)
                start[k] += start[k - 1];
            for (int32_t i = 0; i < n; i++)
                order[static_cast<size_t>(start[static_cast<size_t>(lab[i])]++)] = i;
        } else {
            for (int32_t i = 0; i < n; i++)
                order[static_cast<size_t>(i)] = i;
            std::stable_sort(order.begin(), order.end(), [lab](int32_t a, int32_t b) { return lab[a] < lab[b]; });
        }
        const std::string count_label = "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94=";
        const std::string group_label = "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86=";
        const std::string size_label = ",\x83\x72\x83\x62\x83\x67\x90\x94=";
        size_t headers = 0;
        for (int32_t j = 0; j < n; j++)
            headers += j == 0 || lab[order[static_cast<size_t>(j)]] != lab[order[static_cast<size_t>(j) - 1]];
        /* Room for the longest lines: numbers of 11 characters at most. */
        size_t line_max = 3 * 11 + 2 + newline.size();
        size_t header_max = group_label.size() + size_label.size() + 2 * 11 + newline.size();
        text.resize(count_label.size() + 11 + newline.size() + static_cast<size_t>(n) * line_max +
                    headers * header_max);
        char *out = text.data();
        out = put_text(out, count_label);
        out = put_int(out, most);
        out = put_text(out, newline);
        for (int32_t j = 0; j < n;) {
            int32_t current = lab[order[static_cast<size_t>(j)]];
            int32_t end = j;
            while (end < n && lab[order[static_cast<size_t>(end)]] == current)
                end++;
            out = put_text(out, group_label);
            out = put_int(out, current);
            out = put_text(out, size_label);
            out = put_int(out, end - j);
            out = put_text(out, newline);
            for (; j < end; j++) {
                int32_t p = order[static_cast<size_t>(j)];
                out = put_int(out, int64_t{p} + 2);
                *out++ = ',';
                out = put_int(out, pts[p].x);
                *out++ = ',';
                out = put_int(out, pts[p].y);
                out = put_text(out, newline);
            }
        }
        text.resize(static_cast<size_t>(out - text.data()));
    }
    return py::bytes(text);
}

} // namespace

void register_density(py::module_ &m); // density_binding.cpp

PYBIND11_MODULE(_varkel, m)
{
    m.doc() = "Compiled entries of varkel; use the varkel package, which checks the arguments.";
    m.attr("STATS_RECORD_BYTES") = py::int_(sizeof(vk_group_stats));
    m.attr("MAX_POINTS_IN_FILE") = py::int_(point_file_reader::kMaxPoints);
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
    void register_label(py::module_ &); register_label(m);
}
