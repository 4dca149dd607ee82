/*
 * varkel fast engine: the same grouping as group_points, built for speed,
 * with optional per-group statistics and worker threads. Engines are
 * independent: separate engines may be used on separate threads at once.
 * One engine serves one call at a time: a call on an engine already in a
 * call fails at once with VK_EBUSY and leaves the other call alone. Reading
 * vk_stats or vk_engine_bytes while another thread groups on the same
 * engine is the caller's fault and is not detected. vk_cancel, from any
 * thread, stops a call in progress: it returns VK_ECANCELED soon after.
 * The engine lives in the static library (varkel::varkel); the shared
 * library exports only its three entry points.
 */
#ifndef VARKEL_ENGINE_H
#define VARKEL_ENGINE_H

#include <stdint.h>

#include "varkel_point.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque; owns every buffer, reused between calls. */
typedef struct vk_engine vk_engine;

typedef struct vk_options {
    int32_t threads; /* worker threads; 0 = all cores */
    int32_t stats;   /* nonzero: fill one vk_group_stats record per group */
} vk_options;

/* One record per group 1..G. */
typedef struct vk_group_stats {
    int32_t count, first;              /* number of points; lowest input index */
    int32_t x_min, y_min, x_max, y_max; /* inclusive bounding box */
    int64_t sum_x, sum_y;              /* for the centroid */
} vk_group_stats;

enum { VK_EARG = -1, VK_ENOMEM = -2, VK_EBUSY = -3, VK_ECANCELED = -4 };

/*
 * @return a short English text for an error code of any call ("out of
 * memory" for VK_ENOMEM), "no error" for a result >= 0 and "unknown varkel
 * error" for any other negative value; never null, never to be freed.
 */
const char *vk_error_text(int code);

/* @return 0 with *engine set, or VK_ENOMEM with *engine null. */
int vk_engine_create(vk_engine **engine);

/* Releases the engine and every buffer it holds; null is fine. */
void vk_engine_destroy(vk_engine *engine);

/*
 * Asks the call in progress on this engine (vk_group, vk_group3, vk_label_mask,
 * vk_label_volume or a vk_density* call), if any, to stop. Safe from any thread
 * and from a signal handler (one atomic operation); null is fine. The call
 * looks for it between stages and every few thousand items of its long
 * loops, on every thread, and returns VK_ECANCELED within milliseconds,
 * its outputs all 0 as on any error; the engine stays usable. A cancel
 * reaches only a call that holds the engine when it is made: one made with
 * no call in progress, or before a call has claimed the engine, is lost and
 * never stops a later call, so a thread that may race the start of a call
 * repeats it until the call returns. A cancelled call returns VK_ECANCELED
 * even when its work was done, or failed for memory, as the cancel came.
 */
void vk_cancel(vk_engine *engine);

/*
 * Groups n points: groups[i] = 0 for a point without a neighbour, 1..G by
 * each group's lowest input index, exactly as group_points. options may be
 * null (one thread, no statistics). The points are never written.
 * @return G, VK_EARG for eps < 1, n < 0, a null array with n > 0, a null
 * engine or options->threads < 0, VK_ENOMEM without memory, VK_EBUSY when
 * another thread is in a call on this engine, VK_ECANCELED after vk_cancel
 * during the call; on an error groups (when
 * given) is all 0 and the engine stays usable. Calls too small to gain
 * from threads run on one; worker threads are started on first need, kept
 * by the engine for later calls and joined by vk_engine_destroy.
 */
int32_t vk_group(vk_engine *engine, int32_t n, const xy_pt *points, int32_t eps,
                 const vk_options *options, int32_t *groups);

/* One record per group 1..G of vk_group3. */
typedef struct vk_group3_stats {
    int32_t count, first;                             /* number of points; lowest input index */
    int32_t x_min, y_min, z_min, x_max, y_max, z_max; /* inclusive bounding box */
    int64_t sum_x, sum_y, sum_z;                      /* for the centroid */
} vk_group3_stats;

/*
 * Groups n points in three dimensions: two points are neighbours when
 * |dx| < eps, |dy| < eps and |dz| < eps; groups[i] = 0 for a point without
 * a neighbour, 1..G by each group's lowest input index, as vk_group.
 * options may be null (one thread, no statistics); with options->stats
 * nonzero, vk_group3_stats_get gives one record per group. vk_stats gives
 * null after this call. The points are never written.
 * @return G, or the errors of vk_group for the same causes; on an error
 * groups (when given) is all 0 and the engine stays usable.
 */
int32_t vk_group3(vk_engine *engine, int32_t n, const xyz_pt *points, int32_t eps,
                  const vk_options *options, int32_t *groups);

/*
 * @return the G records (group 1 first) of the last vk_group3 call when it
 * was made with statistics on and succeeded, valid until the next call on
 * this engine; else null. Not while another thread is in a call on this engine.
 */
const vk_group3_stats *vk_group3_stats_get(const vk_engine *engine);

/*
 * Labels the objects of a mask: height rows of width bytes, row y at
 * mask + y * row_stride, a nonzero byte a set pixel (x the column, y the
 * row). Two set pixels are neighbours when both differences are below eps,
 * as in vk_group; eps 2 makes the objects the 8-connected components.
 * labels (height * width int32, rows width apart) is written in full: 0 for
 * background, 1..N for the objects in raster order of each object's first
 * pixel, a lone set pixel an object of its own (unlike vk_group). eps 1 and
 * 2 work on the mask's bits and runs directly; a larger eps groups the set
 * pixels as points. options may be null (one thread, no statistics); with
 * options->stats nonzero, vk_label_stats gives one record per object.
 * vk_stats gives null after this call. The mask is never written.
 * @return N, VK_EARG for a null engine, a null mask or labels with a
 * nonempty image, a negative side, row_stride < width, rows beyond the
 * address space, eps < 1, options->threads < 0 or more than 2^31 - 1 set
 * pixels, VK_ENOMEM without memory, VK_EBUSY when another thread is in a
 * call on this engine, VK_ECANCELED after vk_cancel during the call; on an
 * error labels (when given) is all 0 and the engine stays usable.
 */
int32_t vk_label_mask(vk_engine *engine, int32_t height, int32_t width, const uint8_t *mask,
                      int64_t row_stride, int32_t eps, const vk_options *options, int32_t *labels);

/* One record per object 1..N of a labelled mask; x is the column, y the row. */
typedef struct vk_object_stats {
    int64_t count, first;               /* pixels; flat index y * width + x of the first pixel */
    int32_t x_min, y_min, x_max, y_max; /* inclusive bounding box */
    int64_t sum_x, sum_y;               /* for the centroid */
} vk_object_stats;

/*
 * @return the N records (object 1 first) of the last vk_label_mask call on
 * this engine when it was made with statistics on and succeeded, valid until
 * the next vk_label_mask call or vk_engine_destroy; else null.
 * Not while another thread is in a call on this engine.
 */
const vk_object_stats *vk_label_stats(const vk_engine *engine);

/*
 * Labels the objects of a volume: depth planes of height rows of width
 * bytes, voxel (z, y, x) at volume + z * plane_stride + y * row_stride + x,
 * a nonzero byte a set voxel. connectivity 6 joins voxels that share a
 * face, 18 a face or an edge, 26 a face, an edge or a corner, all with eps
 * 2; with connectivity 26 a larger eps joins voxels whose three differences
 * are all below eps, as vk_label_mask's gap. labels (depth * height * width
 * int32 in C order) is written in full: 0 for background, 1..N for the
 * objects in raster order of each object's first voxel, a lone voxel an
 * object of its own. options may be null (one thread, no statistics); with
 * options->stats nonzero, vk_label_volume_stats gives one record per object.
 * vk_stats and vk_label_stats give null after this call. The volume is
 * never written.
 * @return N, VK_EARG for a null engine, a null volume or labels with a
 * nonempty volume, a negative side, row_stride < width, plane_stride below
 * (height - 1) * row_stride + width, planes beyond the address space, more
 * voxels than int32 labels can address, a connectivity other than 6, 18 or
 * 26, eps < 2, eps > 2 without connectivity 26, options->threads < 0 or more
 * than 2^31 - 1 runs (rows' stretches of set voxels), VK_ENOMEM without
 * memory, VK_EBUSY when another thread is in a call on this engine,
 * VK_ECANCELED after vk_cancel during the call; on an error labels (when
 * given) is all 0 and the engine stays usable.
 */
int32_t vk_label_volume(vk_engine *engine, int32_t depth, int32_t height, int32_t width, const uint8_t *volume,
                        int64_t plane_stride, int64_t row_stride, int32_t connectivity, int32_t eps,
                        const vk_options *options, int32_t *labels);

/* One record per object 1..N of a labelled volume; x is the column, y the row, z the plane. */
typedef struct vk_volume_stats {
    int64_t count, first;                             /* voxels; flat index (z * height + y) * width + x of the first */
    int32_t x_min, y_min, z_min, x_max, y_max, z_max; /* inclusive bounding box */
    int64_t sum_x, sum_y, sum_z;                      /* for the centroid */
} vk_volume_stats;

/*
 * @return the N records (object 1 first) of the last vk_label_volume call on
 * this engine when it was made with statistics on and succeeded, valid until
 * the next vk_label_volume or vk_label_mask call or vk_engine_destroy; else
 * null. Not while another thread is in a call on this engine.
 */
const vk_volume_stats *vk_label_volume_stats(const vk_engine *engine);

/*
 * @return the G statistics records (group 1 first) of the last call made with
 * statistics on, valid until the next call on this engine; null when there are none.
 * Not while another thread is in a call on this engine.
 */
const vk_group_stats *vk_stats(const vk_engine *engine);

/* Density grouping: a point is core when at least min_samples points (itself
 * included) lie within eps; clusters are connected sets of core points; a
 * non-core point within eps of a core point is a border point of the
 * lowest-numbered such cluster; every other point is noise. */
enum { VK_EUCLIDEAN = 0, VK_CHEBYSHEV = 1, VK_MANHATTAN = 2 };

typedef struct vk_density_options {
    int32_t threads;     /* worker threads; 0 = all cores */
    int32_t stats;       /* nonzero: one vk_cluster_stats record per cluster */
    int32_t min_samples; /* >= 1 */
    int32_t metric;      /* VK_EUCLIDEAN, VK_CHEBYSHEV or VK_MANHATTAN */
} vk_density_options;

typedef struct vk_cluster_stats {
    int32_t count;      /* points, border points included */
    int32_t core_count; /* core points */
    int32_t first;      /* lowest input index among its core points: the numbering key */
    int32_t reserved;   /* 0 */
    double x_min, y_min, x_max, y_max; /* inclusive bounding box of all its points */
    double sum_x, sum_y;               /* for the centroid */
} vk_cluster_stats;

/*
 * The metrics are evaluated in double precision on dx = x_i - x_j and
 * dy = y_i - y_j: euclidean dx*dx + dy*dy <= eps*eps, chebyshev
 * max(|dx|, |dy|) <= eps, manhattan |dx| + |dy| <= eps. Integer points give
 * the answer their conversions to double give.
 * labels[i] = 0 for noise, 1..G for the clusters in ascending order of each
 * cluster's lowest core-point index; core (may be null) gets 1 for core points,
 * else 0. options are required (no default min_samples or metric would be
 * right for everyone).
 * @return G, VK_EARG (n < 0, a null array with n > 0, a null engine or options, eps not
 * finite or <= 0, min_samples < 1, an unknown metric, threads < 0, and for
 * vk_density_f64 a coordinate that is NaN or infinite), VK_ENOMEM, VK_EBUSY
 * while another thread is in a call on this engine, VK_ECANCELED after
 * vk_cancel during the call; on an error
 * labels and core (when given) are all 0 and the engine stays usable.
 */
int32_t vk_density_i32(vk_engine *engine, int32_t n, const xy_pt *points, double eps,
                       const vk_density_options *options, int32_t *labels, uint8_t *core);
int32_t vk_density_f64(vk_engine *engine, int32_t n, const double *xy /* x0,y0,x1,y1,... */, double eps,
                       const vk_density_options *options, int32_t *labels, uint8_t *core);

/*
 * vk_density_f64 with a weight per point: a point is core when the sum of
 * the weights of the points within eps, itself included, is >= min_samples.
 * Weights may be zero or negative; null weights count every point 1. Sums
 * are in double, in an order left to the engine: weights whose partial sums
 * are exact (integers, small binary fractions) give exact decisions.
 * @return as vk_density_f64, and VK_EARG for a NaN or infinite weight.
 */
int32_t vk_density_weighted_f64(vk_engine *engine, int32_t n, const double *xy, const double *weights, double eps,
                                const vk_density_options *options, int32_t *labels, uint8_t *core);

/* @return the G records (cluster 1 first) of the last density call, when it was
 * a two-dimensional one made with statistics on, valid until the next call on this engine; null when there are none. */
const vk_cluster_stats *vk_cluster_stats_get(const vk_engine *engine);

/*
 * Density grouping in three dimensions: as vk_density_i32/f64, with
 * dz = z_i - z_j as a third difference, in axis order: euclidean
 * dx*dx + dy*dy + dz*dz <= eps*eps (summed left to right, unfused), chebyshev
 * max(|dx|, |dy|, |dz|) <= eps, manhattan |dx| + |dy| + |dz| <= eps. Same
 * options, labels, core flags, errors, threads and vk_cancel; statistics
 * (options->stats) are vk_cluster3_stats records. The engine holds 40 bytes
 * a point during a call (32 in the plane), reused between calls.
 */
typedef struct vk_cluster3_stats {
    int32_t count;      /* points, border points included */
    int32_t core_count; /* core points */
    int32_t first;      /* lowest input index among its core points: the numbering key */
    int32_t reserved;   /* 0 */
    double x_min, y_min, z_min, x_max, y_max, z_max; /* inclusive bounding box of all its points */
    double sum_x, sum_y, sum_z;                      /* for the centroid */
} vk_cluster3_stats;

int32_t vk_density3_i32(vk_engine *engine, int32_t n, const xyz_pt *points, double eps,
                        const vk_density_options *options, int32_t *labels, uint8_t *core);
int32_t vk_density3_f64(vk_engine *engine, int32_t n, const double *xyz /* x0,y0,z0,x1,... */, double eps,
                        const vk_density_options *options, int32_t *labels, uint8_t *core);

/* @return the G records (cluster 1 first) of the last density call, when it was
 * a three-dimensional one made with statistics on, valid until the next call on
 * this engine; null when there are none. */
const vk_cluster3_stats *vk_cluster3_stats_get(const vk_engine *engine);

/* @return the ties the last euclidean density call on this engine met: pair
 * decisions whose squared sum lay within a few ulps of eps*eps (relatively
 * 2^-44), where the squared rule and a tree's root rule (sqrt(s) <= eps, as
 * scikit-learn's k-d tree prunes and takes its nodes) may disagree, and every
 * pair when eps*eps overflows and a squared sum may reach it. 0: the result
 * is the same under any rule inside that band (always 0 for chebyshev and
 * manhattan, after an error under the claim, and on a null engine; VK_EARG and
 * VK_EBUSY leave the engine's count as it was, as for the statistics). */
int64_t vk_density_ties(const vk_engine *engine);

/* @return the bytes the engine holds now, every buffer counted. Not while another thread is in a call on it. */
int64_t vk_engine_bytes(const vk_engine *engine);

#ifdef __cplusplus
}
#endif

#endif
