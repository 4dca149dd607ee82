// C++20 interface to the fast engine (varkel_engine.h): points in as a span,
// a grouping out with its labels, count and statistics. Failures come back as
// a std::error_code in a result<T> (shaped like std::expected, which g++ 12
// and clang 14 lack); nothing here throws.
//
//     varkel::engine eng = varkel::engine::create().value();  // or check has_value()
//     auto got = eng.group(points, 2, {.threads = 0, .stats = true});
//     if (!got)
//         return got.error();                                  // std::error_code
//     for (int32_t label : got->labels()) ...                  // 0 alone, 1..count()
//     const vk_group_stats &first = got->stats()[0];           // group 1
//
// cancel() is the one member another thread may call during a call: that
// call then fails with errc::canceled (vk_cancel).
#ifndef VARKEL_ENGINE_HPP
#define VARKEL_ENGINE_HPP

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varkel_engine.h"

namespace varkel {

// The engine's error codes as a std::error_code enum.
enum class errc { invalid_argument = VK_EARG, out_of_memory = VK_ENOMEM, busy = VK_EBUSY, canceled = VK_ECANCELED };

namespace detail {
class engine_category_t final : public std::error_category {
public:
    const char *name() const noexcept override { return "varkel"; }
    std::string message(int code) const override
    {
        return vk_error_text(code);
    }
    std::error_condition default_error_condition(int code) const noexcept override
    {
        switch (code) {
        case VK_EARG: return std::errc::invalid_argument;
        case VK_ENOMEM: return std::errc::not_enough_memory;
        case VK_EBUSY: return std::errc::device_or_resource_busy;
        case VK_ECANCELED: return std::errc::operation_canceled;
        default: return std::error_condition(code, *this);
        }
    }
};
} // namespace detail

inline const std::error_category &engine_category() noexcept
{
    static const detail::engine_category_t category;
    return category;
}

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), engine_category()}; }

} // namespace varkel

template <> struct std::is_error_code_enum<varkel::errc> : std::true_type {};

namespace varkel {

// A value or the error that prevented it.
template <typename T> class result {
public:
    result(T value) : v_(std::move(value)) {}
    result(std::error_code error) : v_(error) {}
    result(errc error) : v_(make_error_code(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // Precondition: has_value().
    T &operator*() & { return std::get<0>(v_); }
    const T &operator*() const & { return std::get<0>(v_); }
    T &&operator*() && { return std::get<0>(std::move(v_)); }
    T *operator->() { return &std::get<0>(v_); }
    const T *operator->() const { return &std::get<0>(v_); }
    // Throws std::system_error with the error when there is no value.
    T &value() &
    {
        check();
        return std::get<0>(v_);
    }
    T &&value() &&
    {
        check();
        return std::get<0>(std::move(v_));
    }
    // The error; a default (no-error) code when there is a value.
    std::error_code error() const noexcept { return has_value() ? std::error_code{} : std::get<1>(v_); }

private:
    void check() const
    {
        if (!has_value())
            throw std::system_error(std::get<1>(v_));
    }
    std::variant<T, std::error_code> v_;
};

struct options {
    int32_t threads = 1; // 0: all cores
    bool stats = false;  // fill one statistics record per group
};

// The outcome of one grouping: owns its labels and statistics.
class grouping {
public:
    // One label per point: 0 alone, 1..count() by each group's lowest index.
    std::span<const int32_t> labels() const noexcept { return labels_; }
    // Number of groups of two or more points.
    int32_t count() const noexcept { return count_; }
    // count() records (group 1 first) when statistics were asked for, else empty.
    std::span<const vk_group_stats> stats() const noexcept { return stats_; }

private:
    friend class engine;
    std::vector<int32_t> labels_;
    std::vector<vk_group_stats> stats_;
    int32_t count_ = 0;
};

// The outcome of one grouping in three dimensions: owns its labels and statistics.
class grouping3 {
public:
    // One label per point: 0 alone, 1..count() by each group's lowest index.
    std::span<const int32_t> labels() const noexcept { return labels_; }
    // Number of groups of two or more points.
    int32_t count() const noexcept { return count_; }
    // count() records (group 1 first) when statistics were asked for, else empty.
    std::span<const vk_group3_stats> stats() const noexcept { return stats_; }

private:
    friend class engine;
    std::vector<int32_t> labels_;
    std::vector<vk_group3_stats> stats_;
    int32_t count_ = 0;
};

// A volume's sides, and its strides in bytes (0: the planes and rows packed).
struct volume_shape {
    int32_t depth = 0, height = 0, width = 0;
    int64_t plane_stride = 0, row_stride = 0;
};

// The outcome of labelling a volume: owns its labels and statistics.
class volume_labels {
public:
    // One label per voxel in C order: 0 background, 1..count() by each object's first voxel.
    std::span<const int32_t> labels() const noexcept { return labels_; }
    int32_t count() const noexcept { return count_; }
    // count() records (object 1 first) when statistics were asked for, else empty.
    std::span<const vk_volume_stats> stats() const noexcept { return stats_; }

private:
    friend class engine;
    std::vector<int32_t> labels_;
    std::vector<vk_volume_stats> stats_;
    int32_t count_ = 0;
};

struct density_options {
    int32_t threads = 1;     // 0: all cores
    bool stats = false;      // fill one statistics record per cluster
    int32_t min_samples = 0; // required: >= 1
    int32_t metric = -1;     // required: VK_EUCLIDEAN, VK_CHEBYSHEV or VK_MANHATTAN
};

// The outcome of one density grouping: owns its labels, core flags and
// statistics (vk_cluster_stats in the plane, vk_cluster3_stats in space).
template <typename Record> class basic_clustering {
public:
    // One label per point: 0 noise, 1..count() by each cluster's lowest core index.
    std::span<const int32_t> labels() const noexcept { return labels_; }
    // One flag per point: 1 for a core point.
    std::span<const uint8_t> core() const noexcept { return core_; }
    int32_t count() const noexcept { return count_; }
    // count() records (cluster 1 first) when statistics were asked for, else empty.
    std::span<const Record> stats() const noexcept { return stats_; }
    // Euclidean pairs decided within rounding of eps (vk_density_ties): 0 means
    // any rule inside that band, a tree's included, gives these labels.
    int64_t ties() const noexcept { return ties_; }

private:
    friend class engine;
    std::vector<int32_t> labels_;
    std::vector<uint8_t> core_;
    std::vector<Record> stats_;
    int32_t count_ = 0;
    int64_t ties_ = 0;
};
using clustering = basic_clustering<vk_cluster_stats>;
using clustering3 = basic_clustering<vk_cluster3_stats>;

// Owns a vk_engine and its buffers; movable, not copyable. Use one engine on
// one thread at a time (cancel() excepted); separate engines may run at once.
class engine {
public:
    static result<engine> create() noexcept
    {
        vk_engine *e = nullptr;
        int rc = vk_engine_create(&e);
        if (rc != 0)
            return std::error_code(rc, engine_category());
        return engine(e);
    }

    engine(engine &&other) noexcept
        : e_(std::exchange(other.e_, nullptr)), stats_count_(std::exchange(other.stats_count_, 0))
    {
    }
    engine &operator=(engine &&other) noexcept
    {
        if (this != &other) {
            vk_engine_destroy(e_);
            e_ = std::exchange(other.e_, nullptr);
            stats_count_ = std::exchange(other.stats_count_, 0);
        }
        return *this;
    }
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;
    ~engine() { vk_engine_destroy(e_); }

    // Groups the points into a new grouping.
    result<grouping> group(std::span<const xy_pt> points, int32_t eps, options opt = {}) noexcept
    {
        try {
            grouping out;
            out.labels_.resize(points.size());
            std::error_code ec = group_into(points, out.labels_, eps, opt, out.count_);
            if (ec)
                return ec;
            if (opt.stats && out.count_ > 0) {
                const vk_group_stats *s = vk_stats(e_);
                out.stats_.assign(s, s + out.count_);
            }
            return out;
        } catch (const std::bad_alloc &) {
            return errc::out_of_memory;
        }
    }

    // Groups points in three dimensions into a new grouping (vk_group3): anything that is a span of
    // xyz_pt (a vector, an array). A template, so that group({}, eps) stays the plane's.
    template <typename Points>
        requires std::is_convertible_v<const Points &, std::span<const xyz_pt>>
    result<grouping3> group(const Points &points3, int32_t eps, options opt = {}) noexcept
    {
        const std::span<const xyz_pt> points(points3);
        stats_count_ = 0;
        if (points.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || e_ == nullptr)
            return errc::invalid_argument;
        try {
            grouping3 out;
            out.labels_.resize(points.size());
            vk_options o{opt.threads, opt.stats ? 1 : 0};
            const int32_t g =
                vk_group3(e_, static_cast<int32_t>(points.size()), points.data(), eps, &o, out.labels_.data());
            if (g < 0)
                return std::error_code(g, engine_category());
            out.count_ = g;
            if (opt.stats && g > 0) {
                const vk_group3_stats *s = vk_group3_stats_get(e_);
                out.stats_.assign(s, s + g);
            }
            return out;
        } catch (const std::bad_alloc &) {
            return errc::out_of_memory;
        }
    }

    // Groups into the caller's labels (labels.size() == points.size()); count gets G.
    // Statistics, when asked for, stay readable through last_stats() until the next call.
    std::error_code group_into(std::span<const xy_pt> points, std::span<int32_t> labels, int32_t eps,
                               options opt, int32_t &count) noexcept
    {
        count = 0;
        stats_count_ = 0;
        if (points.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
            labels.size() != points.size() || e_ == nullptr)
            return errc::invalid_argument;
        vk_options o{opt.threads, opt.stats ? 1 : 0};
        int32_t g = vk_group(e_, static_cast<int32_t>(points.size()), points.data(), eps, &o, labels.data());
        if (g < 0)
            return std::error_code(g, engine_category());
        count = g;
        stats_count_ = opt.stats ? g : 0;
        return {};
    }

    // Statistics of the last call made with them on; empty otherwise.
    std::span<const vk_group_stats> last_stats() const noexcept
    {
        const vk_group_stats *s = vk_stats(e_);
        if (s == nullptr)
            return {};
        return {s, static_cast<size_t>(stats_count_)};
    }

    // Labels the objects of a volume (vk_label_volume); volume holds every byte up to the last voxel.
    result<volume_labels> label_volume(std::span<const uint8_t> volume, volume_shape shape, int32_t connectivity,
                                       int32_t eps, options opt = {}) noexcept
    {
        stats_count_ = 0;
        if (shape.depth < 0 || shape.height < 0 || shape.width < 0 || e_ == nullptr)
            return errc::invalid_argument;
        const int64_t rows = shape.row_stride != 0 ? shape.row_stride : shape.width;
        const int64_t planes = shape.plane_stride != 0 ? shape.plane_stride : rows * shape.height;
        const uint64_t voxels = uint64_t(shape.depth) * uint64_t(shape.height) * uint64_t(shape.width);
        // The last voxel's offset; the engine refuses strides that overflow it.
        if (voxels > 0 && rows >= shape.width && planes >= 0 &&
            uint64_t(shape.depth - 1) * uint64_t(planes) + uint64_t(shape.height - 1) * uint64_t(rows) +
                    uint64_t(shape.width) > volume.size())
            return errc::invalid_argument;
        try {
            volume_labels out;
            if (voxels > (std::numeric_limits<size_t>::max() >> 3))
                return errc::invalid_argument;
            out.labels_.resize(voxels);
            vk_options o{opt.threads, opt.stats ? 1 : 0};
            int32_t n = vk_label_volume(e_, shape.depth, shape.height, shape.width, volume.data(), planes, rows,
                                        connectivity, eps, &o, out.labels_.data());
            if (n < 0)
                return std::error_code(n, engine_category());
            out.count_ = n;
            if (opt.stats && n > 0) {
                const vk_volume_stats *s = vk_label_volume_stats(e_);
                out.stats_.assign(s, s + n);
            }
            return out;
        } catch (const std::bad_alloc &) {
            return errc::out_of_memory;
        }
    }

    // Density grouping of integer points (vk_density_i32).
    result<clustering> density(std::span<const xy_pt> points, double eps, density_options opt) noexcept
    {
        return density_with(points.size(), eps, opt, [&](int32_t n, const vk_density_options *o, int32_t *l, uint8_t *c) {
            return vk_density_i32(e_, n, points.data(), eps, o, l, c);
        });
    }

    // Density grouping of float points given as x0, y0, x1, y1, ... (vk_density_f64).
    result<clustering> density(std::span<const double> xy, double eps, density_options opt) noexcept
    {
        if (xy.size() % 2 != 0)
            return errc::invalid_argument;
        return density_with(xy.size() / 2, eps, opt, [&](int32_t n, const vk_density_options *o, int32_t *l, uint8_t *c) {
            return vk_density_f64(e_, n, xy.data(), eps, o, l, c);
        });
    }

    // Density grouping with a weight per point (vk_density_weighted_f64): a point is core when
    // the weights within eps, its own included, sum to min_samples or more.
    result<clustering> density(std::span<const double> xy, std::span<const double> weights, double eps,
                               density_options opt) noexcept
    {
        if (xy.size() % 2 != 0 || weights.size() != xy.size() / 2)
            return errc::invalid_argument;
        return density_with(xy.size() / 2, eps, opt, [&](int32_t n, const vk_density_options *o, int32_t *l, uint8_t *c) {
            return vk_density_weighted_f64(e_, n, xy.data(), weights.data(), eps, o, l, c);
        });
    }

    // Density grouping of integer points in space (vk_density3_i32).
    result<clustering3> density3(std::span<const xyz_pt> points, double eps, density_options opt) noexcept
    {
        return density_with<vk_cluster3_stats>(
            points.size(), eps, opt, [&](int32_t n, const vk_density_options *o, int32_t *l, uint8_t *c) {
                return vk_density3_i32(e_, n, points.data(), eps, o, l, c);
            });
    }

    // Density grouping of float points in space given as x0, y0, z0, x1, ... (vk_density3_f64).
    result<clustering3> density3(std::span<const double> xyz, double eps, density_options opt) noexcept
    {
        if (xyz.size() % 3 != 0)
            return errc::invalid_argument;
        return density_with<vk_cluster3_stats>(
            xyz.size() / 3, eps, opt, [&](int32_t n, const vk_density_options *o, int32_t *l, uint8_t *c) {
                return vk_density3_f64(e_, n, xyz.data(), eps, o, l, c);
            });
    }

    // Stops the call in progress on this engine, if any, from any thread: it
    // returns errc::canceled soon after. One made with no call in progress is
    // lost (vk_cancel). Not during a move of this engine.
    void cancel() const noexcept { vk_cancel(e_); }

    // Bytes the engine holds now, every buffer counted.
    int64_t bytes() const noexcept { return vk_engine_bytes(e_); }

    vk_engine *native_handle() const noexcept { return e_; }

private:
    explicit engine(vk_engine *e) noexcept : e_(e) {}

    template <typename Record = vk_cluster_stats, typename Call>
    result<basic_clustering<Record>> density_with(size_t n, double, density_options opt, Call &&call) noexcept
    {
        stats_count_ = 0;
        if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || e_ == nullptr)
            return errc::invalid_argument;
        try {
            basic_clustering<Record> out;
            out.labels_.resize(n);
            out.core_.resize(n);
            vk_density_options o{opt.threads, opt.stats ? 1 : 0, opt.min_samples, opt.metric};
            int32_t g = call(static_cast<int32_t>(n), &o, out.labels_.data(), out.core_.data());
            if (g < 0)
                return std::error_code(g, engine_category());
            out.count_ = g;
            out.ties_ = vk_density_ties(e_);
            if (opt.stats && g > 0) {
                const Record *s;
                if constexpr (std::is_same_v<Record, vk_cluster3_stats>)
                    s = vk_cluster3_stats_get(e_);
                else
                    s = vk_cluster_stats_get(e_);
                out.stats_.assign(s, s + g);
            }
            return out;
        } catch (const std::bad_alloc &) {
            return errc::out_of_memory;
        }
    }

    vk_engine *e_ = nullptr;
    int32_t stats_count_ = 0;
};

} // namespace varkel

#endif
