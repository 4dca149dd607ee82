/*
 * Density stage 6: the clusters numbered in the order of their keys (the
 * lowest input index of their core points) through a bitmap over the input,
 * ranked; the labels written with the core bit, then freed of it in input
 * order with the core flags and the statistics beside.
 */
#include "engine/density_internal.h"
#include "engine/stats.h"
#include "engine/union_find.h"

#include <cstring>

namespace vk::density {

bool number_clusters(job_base &J, int32_t *labels, int32_t &G, int t, int T, team_barrier &bar)
{
    /* The cell keys are dead once the borders are found; the coordinates too. */
    u64 *mark = J.key;
    u32 *mark_rank = reinterpret_cast<u32 *>(J.xy);
    const size_t mark_words = (J.n + 63) / 64;
    const size_t w0 = chunk_begin(mark_words, t, T), w1 = chunk_begin(mark_words, t + 1, T);
    std::memset(mark + w0, 0, (w1 - w0) * sizeof(u64));
    if (bar.wait())
        return false;
    const size_t j0 = chunk_begin(J.n, t, T), j1 = chunk_begin(J.n, t + 1, T);
    each_index(J.cancel, j0, j1, [&](size_t j) {
        if (J.is_core(j) && J.parent[j] == j)
            set_mark<true>(mark, J.input(j));
    });
    if (bar.wait())
        return false;
    const u32 ranked = rank_marks(mark, mark_rank, J.mark_sum, mark_words, t, T, bar);
    if (t == T - 1)
        G = static_cast<int32_t>(ranked);
    if (bar.wait())
        return false;
    /* Numbers with the core bit, by sorted position, where the cell starts were. */
    u32 *out = J.start;
    each_index(J.cancel, j0, j1, [&](size_t j) {
        const u32 k = J.is_core(j) ? J.input(J.parent[j]) : J.parent[j];
        out[j] = (k != no_key ? mark_number(mark, mark_rank, k) : 0) | (J.idx[j] & core_bit);
    });
    if (bar.wait())
        return false;
    each_index(J.cancel, j0, j1, [&](size_t j) { labels[J.input(j)] = static_cast<int32_t>(out[j]); });
    return !bar.wait();
}

} // namespace vk::density

namespace vk {

/* Density grouping in space: point i at (x, y, z), core or not; input order makes the first core point the lowest. */
template <> struct record_of<vk_cluster3_stats> {
    static vk_cluster3_stats empty()
    {
        return vk_cluster3_stats{0,         0,         -1,        0,   INFINITY, INFINITY, INFINITY,
                                 -INFINITY, -INFINITY, -INFINITY, 0.0, 0.0,      0.0};
    }
    VK_INLINE static void add(vk_cluster3_stats &r, int32_t i, double x, double y, double z, bool core)
    {
        ++r.count;
        if (core && r.core_count++ == 0)
            r.first = i;
        r.x_min = std::min(r.x_min, x);
        r.y_min = std::min(r.y_min, y);
        r.z_min = std::min(r.z_min, z);
        r.x_max = std::max(r.x_max, x);
        r.y_max = std::max(r.y_max, y);
        r.z_max = std::max(r.z_max, z);
        r.sum_x += x;
        r.sum_y += y;
        r.sum_z += z;
    }
};

} // namespace vk

namespace vk::density {
namespace {

/*
 * The statistics policy of stats.h without its run buffer: in input order a
 * cluster's points seldom follow each other (blobs and noise interleave), and
 * the buffer's two record copies a switch cost 1.5-2% of a call's instructions.
 */
template <typename Record> class cluster_stats_op {
public:
    explicit cluster_stats_op(Record *rec) : rec_(rec) {}
    void init(int32_t g) { rec_[g - 1] = record_of<Record>::empty(); }
    template <typename... Item> VK_INLINE void operator()(int32_t g, Item... item)
    {
        record_of<Record>::add(rec_[g - 1], item...);
    }
    void finish() {}

private:
    Record *rec_;
};

template <core_from From, typename Points, typename Stats>
void finish_with(const Points &P, size_t i0, size_t i1, int32_t *labels, uint8_t *core, Stats &stats,
                 cancel_flag cancel)
{
    each_index(cancel, i0, i1, [&](size_t i) {
        const u32 v = static_cast<u32>(labels[i]);
        const u32 g = v & index_mask;
        bool is_core;
        if constexpr (From == core_from::bit)
            is_core = (v & core_bit) != 0;
        else if constexpr (From == core_from::all)
            is_core = true;
        else
            is_core = g != 0;
        labels[i] = static_cast<int32_t>(g);
        if (core != nullptr)
            core[i] = is_core ? 1 : 0;
        if (g != 0)
            over_axes<Points::dims>([&](auto... A) {
                stats(static_cast<int32_t>(g), static_cast<int32_t>(i), P.at(i, A)..., is_core);
                return 0;
            });
    });
    stats.finish();
}

} // namespace

template <core_from From, typename Points>
void finish_points(const Points &P, size_t i0, size_t i1, int32_t *labels, uint8_t *core,
                   cluster_record<Points::dims> *rec, cancel_flag cancel)
{
    if (rec != nullptr) {
        cluster_stats_op<cluster_record<Points::dims>> stats(rec);
        finish_with<From>(P, i0, i1, labels, core, stats, cancel);
    } else {
        no_stats none;
        finish_with<From>(P, i0, i1, labels, core, none, cancel);
    }
}

namespace {

/* Where the records of G clusters go: spare (dead arrays of the call) when they fit. @return null without memory. */
template <typename Record>
Record *stats_space(vk_density_state &S, unsigned char *spare, size_t spare_bytes, int32_t G)
{
    const size_t bytes = sizeof(Record) * static_cast<size_t>(G);
    if (spare != nullptr && bytes <= spare_bytes)
        return reinterpret_cast<Record *>(spare);
    if (!S.extra.reserve(bytes))
        return nullptr;
    return reinterpret_cast<Record *>(S.extra.base);
}

template <typename Record> void stats_init(Record *rec, int32_t G)
{
    cluster_stats_op<Record> stats(rec);
    for (int32_t g = 1; g <= G; ++g)
        stats.init(g);
}

} // namespace

template <typename Points> int32_t trivial(const call &C, const Points &P, bool all_core, bool one_cluster)
{
    const size_t n = C.n;
    if (!all_core) {
        std::memset(C.labels, 0, n * sizeof(int32_t));
        if (C.core != nullptr)
            std::memset(C.core, 0, n);
        return 0;
    }
    int32_t G = 0;
    for (size_t i = 0; i < n; ++i)
        C.labels[i] = one_cluster ? 1 : ++G;
    if (one_cluster)
        G = 1;
    return finish_call<core_from::all>(C, P, G, nullptr, 0);
}

template <core_from From, typename Points>
int32_t finish_call(const call &C, const Points &P, int32_t G, unsigned char *spare, size_t spare_bytes)
{
    using Record = cluster_record<Points::dims>;
    Record *rec = nullptr;
    if (C.want_stats && G > 0) {
        rec = stats_space<Record>(*C.S, spare, spare_bytes, G);
        if (rec == nullptr)
            return VK_ENOMEM;
        stats_init(rec, G);
    }
    finish_points<From>(P, 0, C.n, C.labels, C.core, rec, C.cancel);
    C.S->rec = rec;
    C.S->rec_num = rec != nullptr ? G : 0;
    C.S->rec_dims = Points::dims;
    return G;
}

#define VK_POINTS_INSTANCES(P)                                                                                         \
    template void finish_points<core_from::bit>(const P &, size_t, size_t, int32_t *, uint8_t *,                      \
                                                cluster_record<P::dims> *, cancel_flag);                               \
    template int32_t finish_call<core_from::bit>(const call &, const P &, int32_t, unsigned char *, size_t);          \
    template int32_t trivial(const call &, const P &, bool, bool);
VK_POINTS_INSTANCES(i32_points)
VK_POINTS_INSTANCES(f64_points<2>)
VK_POINTS_INSTANCES(i32_points3)
VK_POINTS_INSTANCES(f64_points<3>)
template int32_t finish_call<core_from::all>(const call &, const i32_points &, int32_t, unsigned char *, size_t);
template int32_t finish_call<core_from::labelled>(const call &, const i32_points &, int32_t, unsigned char *, size_t);

} // namespace vk::density
