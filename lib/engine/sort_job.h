/*
 * The sort path's words and the job that holds them, shared by the path
 * (sort_path.cpp) and its sort of the words (sort_words.h).
 *
 * Every point becomes one 64-bit word: cell column, cell row + 1, then (when
 * they fit) its offsets inside the cell and its input index:
 *
 *     | column | row + 1 | x offset | y offset | input index |    (narrow)
 *     | column | row + 1 | x offset | y offset |  + index array    (split: large eps; 4 bytes more a point)
 *     | column | row + 1 | x offset | y offset's top |  + index array with the y offset's lowest bits
 *                                                                  (split_over: large eps on spans near 2^32)
 *     | column | row + 1 | input index |                          (mid: offsets read from the points)
 *     key words | offsets and index words, two arrays              (wide: keys of up to 64 bits;
 *                                                                   offsets only when they fit)
 *
 * A cell is a run of equal keys in the sorted words and is named by the
 * position of its first word; the forest has one node per position.
 */
#ifndef VARKEL_ENGINE_SORT_JOB_H
#define VARKEL_ENGINE_SORT_JOB_H

#include "engine/internal.h"
#include "engine/union_find.h"

namespace vk {

constexpr int digit_bits_max = 11;

enum class word_kind { narrow, split, mid, wide, wide_packed, split_over };

/* Wide keys fill a word: the index sits in an array beside them, with the offsets when they fit. */
constexpr bool is_wide(word_kind k) { return k == word_kind::wide || k == word_kind::wide_packed; }
/* The index sits in an array beside the words, sorted along with them. */
constexpr bool index_beside(word_kind k) { return is_wide(k) || k == word_kind::split || k == word_kind::split_over; }
constexpr bool has_offsets(word_kind k)
{
    return k == word_kind::narrow || k == word_kind::split || k == word_kind::split_over || k == word_kind::wide_packed;
}

/* Everything the hot loops read, copied by value so that no store can alias it. */
template <word_kind Kind> struct word_view {
    const u64 *w;  /* words (narrow, mid) or keys (wide) */
    const u32 *ix; /* split, wide: indices */
    const xy_pt *pts;
    i64 x_min, y_min;
    u64 eps;
    u64 idx_mask, ox_mask, oy_mask, row_mask, row_bias;
    int key_shift, ox_shift, oy_shift, by;
    int oy_low; /* split_over: the y offset's bits beside the index, above bit oy_shift there */

    u64 key(size_t k) const
    {
        if constexpr (is_wide(Kind))
            return w[k];
        else
            return w[k] >> key_shift;
    }
    u32 idx(size_t k) const
    {
        if constexpr (index_beside(Kind))
            return static_cast<u32>(ix[k] & idx_mask);
        else
            return static_cast<u32>(w[k] & idx_mask);
    }
    /* Offsets inside the cell; mid and wide words read them from the point. */
    u32 ox(size_t k, u64 key) const
    {
        if constexpr (Kind == word_kind::narrow || Kind == word_kind::split || Kind == word_kind::split_over)
            return static_cast<u32>((w[k] >> ox_shift) & ox_mask);
        else if constexpr (Kind == word_kind::wide_packed)
            return static_cast<u32>((ix[k] >> ox_shift) & ox_mask);
        else
            return static_cast<u32>(static_cast<u64>(pts[idx(k)].x - x_min) - (key >> by) * eps);
    }
    u32 oy(size_t k, u64 key) const
    {
        if constexpr (Kind == word_kind::narrow || Kind == word_kind::split)
            return static_cast<u32>((w[k] >> oy_shift) & oy_mask);
        else if constexpr (Kind == word_kind::split_over)
            return static_cast<u32>(((w[k] & oy_mask) << oy_low) | (ix[k] >> oy_shift));
        else if constexpr (Kind == word_kind::wide_packed)
            return static_cast<u32>((ix[k] >> oy_shift) & oy_mask);
        else
            return static_cast<u32>(static_cast<u64>(pts[idx(k)].y - y_min) - ((key & row_mask) - row_bias) * eps);
    }
    i64 x(size_t k, u64 key) const { return x_min + static_cast<i64>((key >> by) * eps + ox(k, key)); }
    i64 y(size_t k, u64 key) const
    {
        return y_min + static_cast<i64>(((key & row_mask) - row_bias) * eps + oy(k, key));
    }
};

struct sort_job {
    layout L;
    word_kind kind;
    bool cells_meet_; /* eps >= 2: neighbouring cells can meet */
    int by;           /* bits of the row field */
    int key_bits;
    int key_shift; /* narrow, mid: bit of the key's lowest bit */
    int ox_shift = 0, oy_shift = 0;
    int oy_low = 0; /* split_over: the y offset's lowest bits, kept beside the index */
    u64 ox_mask = 0, oy_mask = 0, idx_mask = 0;
    int passes;
    int digit_bits;
    int threads = 1;  /* the most threads the arrays are sized for */
    cancel_flag cancel;
    bool msd = false; /* wide keys: one pass on the top bits, then each bucket in cache */
    int msd_shift = 0;

    u64 *w0, *w1;   /* words (narrow, mid) or keys (wide); w1 later holds the forest */
    u32 *i0;        /* split, wide: indices beside the words */
    u32 *hist;      /* [thread][pass][digit] */
    u64 *mark;      /* one bit per input index */
    u32 *mark_rank; /* set bits before each mark word */
    u32 *scratch;   /* the caller's group array while it is free */

    /* Shared between the threads of one call; each written by one thread between barriers. */
    bool run_pass[8];
    u64 *sorted;
    size_t cut[max_threads + 1]; /* first position of each thread's range, at column borders */
    u32 mark_sum[max_threads];
    int32_t num_groups = 0;

    void plan();
    void plan_msd();
    size_t bytes_needed() const;
    void place(unsigned char *base);
    template <word_kind Kind> word_view<Kind> view() const;
    VK_INLINE void run(int t, int T, team_barrier &bar);

    /*
     * Sorts the words stably by key into sorted (sort_words.h).
     * @return the other word array, free for the forest; null, on every
     * thread, when a cancel cut the sort short.
     */
    template <word_kind Kind> VK_INLINE u64 *sort_keys(int t, int T, team_barrier &bar);

private:
    /* The passes of the path, in order (sort_path.cpp). */
    template <word_kind Kind> VK_INLINE void run_cells(int t, int T, team_barrier &bar);
    template <word_kind Kind> VK_INLINE void make_keys(int t, int T);
    template <word_kind Kind, int DivKind> VK_INLINE void make_words(size_t b, size_t e, u32 *h);
    template <word_kind Kind>
    VK_INLINE void cut_columns(const word_view<Kind> &v, node *f, int t, int T, team_barrier &bar);
    template <word_kind Kind> VK_INLINE void unite_cells(const word_view<Kind> &v, node *f, int t, int T);
    template <word_kind Kind> VK_INLINE void join_seams(const word_view<Kind> &v, node *f, int T);
    VK_INLINE void rank_groups(int t, int T, team_barrier &bar);
    template <word_kind Kind> VK_INLINE void write_labels(const word_view<Kind> &v, node *f, int t, int T);

    /* The sort's parts (sort_words.h). */
    template <word_kind Kind>
    VK_INLINE void sort_pass(int p, int t, int T, u64 *src, u64 *dst, u32 *isrc, u32 *idst);
    /* @return false, on every thread, when a cancel cut it short. */
    template <word_kind Kind> VK_INLINE bool msd_sort(int t, int T, team_barrier &bar);
    VK_INLINE void sort_bucket(size_t b, size_t e);
};

} // namespace vk

#endif
