/*
 * Sort path (any eps). A grid of side eps is laid from the smallest x and y
 * and every point becomes a word holding its cell key (sort_job.h). A cell
 * holds only neighbours (both offsets < eps), so union-find runs over cells.
 * Each thread runs the passes of run_cells in order:
 *
 *   keys          words and their digit histograms, by point chunk
 *   sort          the words by cell key, column-major (sort_words.h, on radix_sort.h)
 *   column cuts   position ranges for the threads, cut where a column begins
 *   unite         the cells of my range with their neighbours
 *   seams         the last column of each range with the next range
 *   rank          the groups' bits ranked: a bit's rank is its group's number
 *   labels        each point's number into the caller's array
 *
 * Each cell A meets its up neighbour (the next cell, when its key is one
 * more) and its three right neighbours, found by a pointer that walks the
 * next column in step with A:
 *
 *         U D
 *         A R       U: up (same column)   D, R, L: right column, row + 1, row, row - 1
 *         . L
 *
 * Side by side cells meet when the gap between the facing extremes is below
 * eps; diagonal cells when some pair is close in both axes, tested exactly
 * on the points (pairwise, or by a sweep over both cells sorted by x).
 * Roots are linked by lowest input index, and a bitmap over the input holds
 * a bit at the first index of each root with two or more points, kept so at
 * every union: a bit's rank among the set bits is its group's number.
 */
#include "engine/sort_words.h"
#include "engine/sort_job.h"
#include "varkel_testing.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vk {
namespace {

/* Exact division of 32-bit values by eps >= 2 (a multiply by ceil(2^64 / eps)). */
struct divider {
    u64 magic;
    explicit divider(u32 d) : magic(d >= 2 ? ~u64{0} / d + 1 : 0) {}
    u32 operator()(u32 x) const { return static_cast<u32>((static_cast<unsigned __int128>(magic) * x) >> 64); }
};

/* Links roots a and b: the one with the higher first index goes under the other. */
template <word_kind Kind, bool Shared>
inline void join_nodes(const word_view<Kind> &v, node *f, u64 *mark, u32 a, u32 b)
{
    u32 ia = v.idx(a), ib = v.idx(b);
    if (ib < ia) {
        std::swap(a, b);
        std::swap(ia, ib);
    }
    f[b].parent = a;
    if (f[b].flag)
        clear_mark<Shared>(mark, ib);
    if (!f[a].flag) {
        f[a].flag = 1;
        set_mark<Shared>(mark, ia);
    }
}

/* Do cells A = [a0, a1) and B = [b0, b1) meet? how: 0 up, 1 right, 2 right-up, 3 right-down. */
template <word_kind Kind>
bool cells_meet(const word_view<Kind> &v, size_t a0, size_t a1, size_t b0, size_t b1, int how, u32 *tmp, size_t tmp_cap)
{
    const u64 ka = v.key(a0), kb = v.key(b0);
    /* Side by side along one axis: some b nearer its cell's start than A's farthest a from its own. */
    auto facing = [&](auto offset) {
        u32 far = 0;
        for (size_t k = a0; k < a1; ++k)
            far = std::max(far, offset(k, ka));
        for (size_t k = b0; k < b1; ++k)
            if (offset(k, kb) < far)
                return true;
        return false;
    };
    if (how == 0) /* B above */
        return facing([&](size_t k, u64 key) { return v.oy(k, key); });
    if (how == 1)
        return facing([&](size_t k, u64 key) { return v.ox(k, key); });
    /* Diagonal: a pair with ox(b) < ox(a) and oy(b) < oy(a) (up) or oy(b) > oy(a) (down). */
    const bool up = how == 2;
    const size_t na = a1 - a0, nb = b1 - b0;
    if (na * nb <= 64 || na + nb > tmp_cap) {
        for (size_t k = b0; k < b1; ++k) {
            u32 bx = v.ox(k, kb), byy = v.oy(k, kb);
            for (size_t m = a0; m < a1; ++m)
                if (v.ox(m, ka) > bx && (up ? byy < v.oy(m, ka) : byy > v.oy(m, ka)))
                    return true;
        }
        return false;
    }
    /* Both sorted by x offset, swept from the right: the highest (up) or lowest (down) a so far. */
    u32 *la = tmp, *lb = tmp + na;
    for (size_t k = 0; k < na; ++k)
        la[k] = static_cast<u32>(a0 + k);
    for (size_t k = 0; k < nb; ++k)
        lb[k] = static_cast<u32>(b0 + k);
    std::sort(la, la + na, [&](u32 p, u32 q) { return v.ox(p, ka) > v.ox(q, ka); });
    std::sort(lb, lb + nb, [&](u32 p, u32 q) { return v.ox(p, kb) > v.ox(q, kb); });
    i64 best = up ? -1 : INT64_MAX;
    size_t ia = 0;
    for (size_t ib = 0; ib < nb; ++ib) {
        u32 bx = v.ox(lb[ib], kb);
        i64 byy = v.oy(lb[ib], kb);
        for (; ia < na && v.ox(la[ia], ka) > bx; ++ia) {
            i64 ay = v.oy(la[ia], ka);
            best = up ? std::max(best, ay) : std::min(best, ay);
        }
        if (up ? best > byy : best < byy)
            return true;
    }
    return false;
}

/* The right neighbour d rows above A's row - 1 (d = 0, 1, 2): its how in cells_meet, found without a branch. */
inline int right_how(u64 d) { return static_cast<int>((0x213u >> (4 * d)) & 0xf); }

/* Links cell A = [k, e) with cell B = [b0, b1) when they meet; how as in cells_meet. */
template <word_kind Kind, bool Shared>
inline void try_join(const word_view<Kind> &v, node *f, u64 *mark, size_t k, size_t e, u64 kk, size_t b0, size_t b1,
                     int how, u32 *tmp, size_t tmp_cap)
{
    if (e == k + 1 && b1 == b0 + 1) {
        /* One point each, the common case: two compares, made before any find. */
        const u64 kb = has_offsets(Kind) ? 0 : v.key(b0);
        const u32 ax = v.ox(k, kk), bx = v.ox(b0, kb), ay = v.oy(k, kk), byy = v.oy(b0, kb);
        /* Bits of the facts each direction needs: x closer, y below, y above. No branch on how. */
        constexpr u32 needs = 0b010 | 0b001 << 4 | 0b011 << 8 | 0b101 << 12;
        const u64 dy = static_cast<u64>(i64{byy} - i64{ay}); /* signs, not compares: those the compiler branches on */
        const u32 facts = u32{bx < ax} | static_cast<u32>(dy >> 63) << 1 | static_cast<u32>((0 - dy) >> 63) << 2;
        const u32 need = (needs >> (4 * how)) & 0b111;
        if ((facts & need) != need)
            return;
        u32 ra = find_root(f, static_cast<u32>(k)), rb = find_root(f, static_cast<u32>(b0));
        if (ra != rb)
            join_nodes<Kind, Shared>(v, f, mark, ra, rb);
        return;
    }
    u32 ra = find_root(f, static_cast<u32>(k)), rb = find_root(f, static_cast<u32>(b0));
    if (ra != rb && cells_meet(v, k, e, b0, b1, how, tmp, tmp_cap))
        join_nodes<Kind, Shared>(v, f, mark, ra, rb);
}

/*
 * The cell at k with a second point, an up neighbour or right neighbours:
 * runs its tests. @return the end of the cell.
 */
template <word_kind Kind, bool Shared>
__attribute__((noinline)) size_t busy_cell(const word_view<Kind> &v, node *f, u64 *mark, size_t k, u64 kk, size_t j,
                                           u64 kj, u64 lo, u64 key_limit, u64 up_step, u32 *tmp, size_t tmp_cap)
{
    size_t e = k + 1;
    u64 ke = v.key(e);
    if (ke == kk) {
        do
            ke = v.key(++e);
        while (ke == kk);
        u32 r = find_root(f, static_cast<u32>(k));
        if (!f[r].flag) {
            f[r].flag = 1;
            set_mark<Shared>(mark, v.idx(r));
        }
    }
    if (ke == kk + up_step) {
        size_t e2 = e + 1;
        while (v.key(e2) == ke)
            ++e2;
        try_join<Kind, Shared>(v, f, mark, k, e, kk, e, e2, 0, tmp, tmp_cap);
    }
    size_t r = j;
    u64 kr = kj;
    while (kr <= lo + 2 && kr < key_limit) {
        size_t re = r + 1;
        u64 kn;
        while ((kn = v.key(re)) == kr)
            ++re;
        try_join<Kind, Shared>(v, f, mark, k, e, kk, r, re, right_how(kr - lo), tmp, tmp_cap);
        r = re;
        kr = kn;
    }
    return e;
}

/*
 * Unites the cells that start in [a_begin, a_end) with their up neighbour
 * (when vertical) and with their right neighbours that start before
 * b_limit. a_begin and a_end are column borders.
 */
template <word_kind Kind, bool Shared>
void walk_cells(const word_view<Kind> v, node *f, u64 *mark, size_t a_begin, size_t a_end, size_t b_limit,
                bool vertical, u32 *tmp, size_t tmp_cap, cancel_flag cancel)
{
    /* The word after the last is a sentinel above every key and every lo below (the
       column field has room for one column more); keys from b_limit on are not this
       walk's (the first key there is a column border). Most cells are alone: the
       loop only moves the right-column pointer and hands the others to busy_cell. */
    const u64 *const w = v.w;
    const int ks = v.key_shift; /* 0 for wide keys */
    auto key = [w, ks](size_t k) -> u64 { return w[k] >> ks; };
    const u64 col_step = u64{1} << v.by;
    const u64 key_limit = key(b_limit);
    const u64 up_step = vertical ? 1 : 0; /* 0 never matches: the next key differs */
    size_t j = a_begin;
    u64 kj = key(j);
    size_t k = a_begin;
    u64 kk = key(k);
    for (size_t limit = stride_end(k, a_end); k < a_end; limit = stride_end(k, a_end)) {
        if (cancel.raised())
            return;
        while (k < limit) {
            const u64 lo = kk + col_step - 1;
            /* The pointer moves a few steps a cell: taken without a branch, looped only past that. */
            j += kj < lo;
            kj = key(j);
            j += kj < lo;
            kj = key(j);
            j += kj < lo;
            kj = key(j);
            while (kj < lo)
                kj = key(++j);
            const u64 ke = key(k + 1);
            if (ke == kk || ke == kk + up_step || (kj <= lo + 2 && kj < key_limit)) {
                k = busy_cell<Kind, Shared>(v, f, mark, k, kk, j, kj, lo, key_limit, up_step, tmp, tmp_cap);
                kk = key(k);
            } else {
                ++k;
                kk = ke;
            }
        }
    }
}

} // namespace

void sort_job::plan()
{
    u32 eps = static_cast<u32>(L.eps);
    u64 cx_max = L.span_x / eps, cy_max = L.span_y / eps;
    cells_meet_ = eps >= 2;
    /* Rows are stored + 1, and 2 more fit, so row - 1 and row + 1 never carry into the column. */
    by = cells_meet_ ? bits_of(cy_max + 2) : bits_of(cy_max);
    /* One column more than used, so that the right neighbours of the last column lie below the sentinel. */
    int bx = cells_meet_ ? bits_of(cx_max + 1) : bits_of(cx_max);
    key_bits = bx + by; /* at most 32 + 32 for eps >= 2 (columns up to 2^31), 32 + 32 for eps 1 */
    int obx = cells_meet_ ? bits_of(std::min<u64>(eps - 1, L.span_x)) : 0;
    int oby = cells_meet_ ? bits_of(std::min<u64>(eps - 1, L.span_y)) : 0;
    int ib = bits_of(static_cast<u64>(L.n) - 1);
    idx_mask = (u64{1} << ib) - 1;
    ox_mask = (u64{1} << obx) - 1;
    oy_mask = (u64{1} << oby) - 1;
    /* The offsets from bit low up, y then x. @return the bit above them. */
    auto offsets_at = [&](int low) {
        oy_shift = low;
        ox_shift = low + oby;
        return low + oby + obx;
    };
    if (key_bits + obx + oby + ib <= 64) {
        kind = word_kind::narrow;
        key_shift = offsets_at(ib);
    } else if (cells_meet_ && key_bits + obx + oby <= 64 && key_bits + ib <= 64) {
        /* Offsets read back from the points cost a random access each: 4 bytes more a point is cheaper. */
        kind = word_kind::split;
        key_shift = offsets_at(0);
    } else if (int over = key_bits + obx + oby - 64; cells_meet_ && key_bits + ib <= 64 && over <= oby &&
                                                   ib + over <= 32) {
        /* The key and offsets overflow a word by a few bits: the y offset's lowest go beside the index. */
        kind = word_kind::split_over;
        oy_low = over;
        oy_shift = ib; /* in the index word */
        ox_shift = oby - over;
        key_shift = obx + oby - over;
        oy_mask = (u64{1} << (oby - over)) - 1;
    } else if (key_bits + ib <= 64) {
        kind = word_kind::mid;
        key_shift = ib;
    } else if (ib + obx + oby <= 32) {
        kind = word_kind::wide_packed;
        key_shift = 0;
        offsets_at(ib);
    } else {
        kind = word_kind::wide;
        key_shift = 0;
    }
    passes = (key_bits + digit_bits_max - 1) / digit_bits_max;
    digit_bits = passes > 0 ? (key_bits + passes - 1) / passes : 0;
}

/* Wide keys: buckets by the top bits, a few points each on spread input; the histograms stay small. */
void sort_job::plan_msd()
{
    if (!is_wide(kind))
        return;
    int top = bits_of(static_cast<u64>(L.n) / (4 * static_cast<u64>(threads)));
    top = std::clamp(top, 8, 17);
    top = std::min(top, key_bits);
    msd = true;
    passes = 1;
    digit_bits = top;
    msd_shift = key_bits - top;
}

size_t sort_job::bytes_needed() const
{
    carver cv;
    size_t n = static_cast<size_t>(L.n);
    size_t mark_words = (n + 63) / 64;
    cv.take<u64>(n + 1);
    cv.take<u64>(n + 1);
    if (index_beside(kind))
        cv.take<u32>(n);
    cv.take<u32>(static_cast<size_t>(threads + 1) * static_cast<size_t>(passes) << digit_bits);
    cv.take<u64>(mark_words);
    cv.take<u32>(mark_words + 1);
    return cv.used;
}

void sort_job::place(unsigned char *base)
{
    carver cv;
    size_t n = static_cast<size_t>(L.n);
    size_t mark_words = (n + 63) / 64;
    w0 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
    w1 = reinterpret_cast<u64 *>(base + cv.take<u64>(n + 1));
    i0 = index_beside(kind) ? reinterpret_cast<u32 *>(base + cv.take<u32>(n)) : nullptr;
    hist = reinterpret_cast<u32 *>(
        base + cv.take<u32>(static_cast<size_t>(threads + 1) * static_cast<size_t>(passes) << digit_bits));
    mark = reinterpret_cast<u64 *>(base + cv.take<u64>(mark_words));
    mark_rank = reinterpret_cast<u32 *>(base + cv.take<u32>(mark_words + 1));
    scratch = reinterpret_cast<u32 *>(L.groups);
    /* Above every key: ends the scans of the cell walk. */
    w0[n] = ~u64{0};
    w1[n] = ~u64{0};
}

template <word_kind Kind> word_view<Kind> sort_job::view() const
{
    word_view<Kind> v;
    v.w = sorted;
    v.ix = i0;
    v.pts = L.pts;
    v.x_min = L.x_min;
    v.y_min = L.y_min;
    v.eps = static_cast<u64>(L.eps);
    v.idx_mask = idx_mask;
    v.ox_mask = ox_mask;
    v.oy_mask = oy_mask;
    v.row_mask = (u64{1} << by) - 1;
    v.row_bias = cells_meet_ ? 1 : 0;
    v.key_shift = key_shift;
    v.ox_shift = ox_shift;
    v.oy_shift = oy_shift;
    v.oy_low = oy_low;
    v.by = by;
    return v;
}

/* DivKind 0: eps 1; 1: eps a power of two; 2: any other eps. */
template <word_kind Kind, int DivKind> VK_INLINE void sort_job::make_words(size_t b, size_t e, u32 *h)
{
    const u32 eps = static_cast<u32>(L.eps);
    const int log_eps = std::countr_zero(eps);
    const divider div(eps);
    const u64 row_bias = cells_meet_ ? 1 : 0;
    const int P = passes, D = digit_bits, row_bits = by, ks = key_shift, oxs = ox_shift, oys = oy_shift;
    const int low = oy_low;
    const u64 low_mask = (u64{1} << low) - 1;
    const bool msd = this->msd;
    const int msd_shift = this->msd_shift;
    const u64 dmask = (u64{1} << D) - 1;
    const size_t dsize = size_t{1} << D;
    const i64 xm = L.x_min, ym = L.y_min;
    const xy_pt *pts = L.pts;
    u64 *out = w0;
    u32 *iout = i0;
    for (size_t s = b; s < e; s = stride_end(s, e)) {
        if (cancel.raised())
            return;
        for (size_t i = s, m = stride_end(s, e); i < m; ++i) {
            u32 X = static_cast<u32>(pts[i].x - xm);
            u32 Y = static_cast<u32>(pts[i].y - ym);
            u32 cx, cy;
            if constexpr (DivKind == 0) {
                cx = X;
                cy = Y;
            } else if constexpr (DivKind == 1) {
                cx = X >> log_eps;
                cy = Y >> log_eps;
            } else {
                cx = div(X);
                cy = div(Y);
            }
            assert(u64{cx} * eps <= X && X - u64{cx} * eps < eps);
            u64 key = (u64{cx} << row_bits) | (cy + row_bias);
            if constexpr (Kind == word_kind::narrow)
                out[i] = (key << ks) | (u64{X - cx * eps} << oxs) | (u64{Y - cy * eps} << oys) | i;
            else if constexpr (Kind == word_kind::split) {
                out[i] = (key << ks) | (u64{X - cx * eps} << oxs) | (u64{Y - cy * eps} << oys);
                iout[i] = static_cast<u32>(i);
            } else if constexpr (Kind == word_kind::split_over) {
                const u64 oy = Y - cy * eps;
                out[i] = (key << ks) | (u64{X - cx * eps} << oxs) | (oy >> low);
                iout[i] = static_cast<u32>(((oy & low_mask) << oys) | i);
            } else if constexpr (Kind == word_kind::mid)
                out[i] = (key << ks) | i;
            else if constexpr (Kind == word_kind::wide_packed) {
                out[i] = key;
                iout[i] = static_cast<u32>((u64{X - cx * eps} << oxs) | (u64{Y - cy * eps} << oys) | i);
            } else {
                out[i] = key;
                iout[i] = static_cast<u32>(i);
            }
            if (msd) {
                ++h[key >> msd_shift];
                continue;
            }
            /* At most 6 digits (64 key bits, 11 a digit); the branches go the same way every time. */
            ++h[key & dmask];
            if (P > 1)
                ++h[dsize + ((key >> D) & dmask)];
            if (P > 2)
                ++h[2 * dsize + ((key >> 2 * D) & dmask)];
            if (P > 3)
                ++h[3 * dsize + ((key >> 3 * D) & dmask)];
            if (P > 4)
                ++h[4 * dsize + ((key >> 4 * D) & dmask)];
            if (P > 5)
                ++h[5 * dsize + ((key >> 5 * D) & dmask)];
        }
    }
}

template <word_kind Kind> VK_INLINE void sort_job::make_keys(int t, int T)
{
    const size_t n = static_cast<size_t>(L.n);
    const size_t dsize = size_t{1} << digit_bits;
    u32 *h = hist + static_cast<size_t>(t) * passes * dsize;
    std::memset(h, 0, sizeof(u32) * passes * dsize);
    size_t b = chunk_begin(n, t, T), e = chunk_begin(n, t + 1, T);
    if (L.eps == 1)
        make_words<Kind, 0>(b, e, h);
    else if ((L.eps & (L.eps - 1)) == 0)
        make_words<Kind, 1>(b, e, h);
    else
        make_words<Kind, 2>(b, e, h);
}

/* Ranges of positions for the threads, cut where a column begins; then each clears its forest and bitmap share. */
template <word_kind Kind>
VK_INLINE void sort_job::cut_columns(const word_view<Kind> &v, node *f, int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    if (t == 0) {
        cut[0] = 0;
        for (int s = 1; s < T; ++s) {
            size_t c = std::max(chunk_begin(n, s, T), cut[s - 1]);
            while (c > 0 && c < n && (v.key(c) >> by) == (v.key(c - 1) >> by))
                ++c;
            cut[s] = c;
        }
        cut[T] = n;
    }
    bar.wait();
    const size_t p0 = cut[t], p1 = cut[t + 1];
    for (size_t s = p0; s < p1 && !cancel.raised(); s = stride_end(s, p1))
        for (size_t k = s, e = stride_end(s, p1); k < e; ++k)
            f[k] = node{static_cast<u32>(k), 0};
    const size_t mark_words = (n + 63) / 64;
    size_t b = chunk_begin(mark_words, t, T), e = chunk_begin(mark_words, t + 1, T);
    std::memset(mark + b, 0, sizeof(u64) * (e - b));
}

/* Cells meet within my range; the first column of the next range is left to the seams. */
template <word_kind Kind> VK_INLINE void sort_job::unite_cells(const word_view<Kind> &v, node *f, int t, int T)
{
    const size_t p0 = cut[t], p1 = cut[t + 1];
    if (cells_meet_) {
        if (T == 1)
            walk_cells<Kind, false>(v, f, mark, p0, p1, p1, true, scratch + p0, p1 - p0, cancel);
        else
            walk_cells<Kind, true>(v, f, mark, p0, p1, p1, true, scratch + p0, p1 - p0, cancel);
        return;
    }
    /* eps 1: only equal points meet, and they share a cell. */
    for (size_t k = p0, look = p0; k < p1;) {
        if (k >= look) {
            if (cancel.raised())
                return;
            look = k + cancel_stride;
        }
        size_t e = k + 1;
        const u64 key = v.key(k);
        while (e < p1 && v.key(e) == key)
            ++e;
        if (e - k >= 2) {
            f[k].flag = 1;
            if (T == 1)
                set_mark<false>(mark, v.idx(k));
            else
                set_mark<true>(mark, v.idx(k));
        }
        k = e;
    }
}

/* One thread: the last column of each range with its right neighbours in the next. */
template <word_kind Kind> VK_INLINE void sort_job::join_seams(const word_view<Kind> &v, node *f, int T)
{
    const size_t n = static_cast<size_t>(L.n);
    for (int s = 0; s + 1 < T; ++s) {
        size_t e = cut[s + 1];
        if (e == cut[s] || e >= n)
            continue;
        size_t b = e - 1;
        const u64 col = v.key(b) >> by;
        while (b > cut[s] && (v.key(b - 1) >> by) == col)
            --b;
        walk_cells<Kind, false>(v, f, mark, b, e, n, false, scratch, n, cancel);
    }
}

/* The rank of a group's bit among all is its number. */
VK_INLINE void sort_job::rank_groups(int t, int T, team_barrier &bar)
{
    const size_t n = static_cast<size_t>(L.n);
    const size_t mark_words = (n + 63) / 64;
    u32 at = rank_marks(mark, mark_rank, mark_sum, mark_words, t, T, bar);
    if (t == T - 1) {
        mark_rank[mark_words] = at;
        num_groups = static_cast<int32_t>(at);
    }
    /* The caller's array is free: points alone keep these zeros. */
    size_t gb = chunk_begin(n, t, T), ge = chunk_begin(n, t + 1, T);
    for (size_t s = gb; s < ge && !cancel.raised(); s = stride_end(s, ge))
        std::memset(L.groups + s, 0, sizeof(int32_t) * (stride_end(s, ge) - s));
}

template <word_kind Kind> VK_INLINE void sort_job::write_labels(const word_view<Kind> &v, node *f, int t, int T)
{
    const size_t p0 = cut[t], p1 = cut[t + 1];
    const u64 *mk = mark;
    const u32 *mr = mark_rank;
    auto group_of = [&](u32 r) -> int32_t { return f[r].flag ? static_cast<int32_t>(mark_number(mk, mr, v.idx(r))) : 0; };
    /* Nothing writes the forest now: with one thread the finds may compress. */
    int32_t *groups = L.groups;
    int32_t g = 0;
    u64 prev = v.key(p0) ^ 1;
    for (size_t s = p0; s < p1; s = stride_end(s, p1)) {
        if (cancel.raised())
            return;
        for (size_t k = s, m = stride_end(s, p1); k < m; ++k) {
            const u64 key = v.key(k);
            if (key != prev) {
                u32 r = static_cast<u32>(k);
                r = T == 1 ? find_root(f, r) : root_of(f, r);
                g = group_of(r);
            }
            prev = key;
            if (g != 0)
                groups[v.idx(k)] = g;
        }
    }
}

/* A pass cut short by a cancel leaves its arrays half made: every thread leaves at the barrier after it. */
template <word_kind Kind> VK_INLINE void sort_job::run_cells(int t, int T, team_barrier &bar)
{
    make_keys<Kind>(t, T);
    if (bar.wait())
        return;
    node *f = reinterpret_cast<node *>(sort_keys<Kind>(t, T, bar));
    if (f == nullptr)
        return;
    const word_view<Kind> v = view<Kind>();
    cut_columns(v, f, t, T, bar);
    if (bar.wait())
        return;
    unite_cells(v, f, t, T);
    if (bar.wait())
        return;
    if (cells_meet_) {
        if (t == 0)
            join_seams(v, f, T);
        if (bar.wait())
            return;
    }
    rank_groups(t, T, bar);
    if (bar.wait())
        return;
    write_labels(v, f, t, T);
}

void sort_job::run(int t, int T, team_barrier &bar)
{
    switch (kind) {
    case word_kind::narrow: run_cells<word_kind::narrow>(t, T, bar); break;
    case word_kind::split: run_cells<word_kind::split>(t, T, bar); break;
    case word_kind::split_over: run_cells<word_kind::split_over>(t, T, bar); break;
    case word_kind::mid: run_cells<word_kind::mid>(t, T, bar); break;
    case word_kind::wide: run_cells<word_kind::wide>(t, T, bar); break;
    default: run_cells<word_kind::wide_packed>(t, T, bar); break;
    }
}

namespace {

VK_TUNED void sort_run_tuned(sort_job &J, int t, int T, team_barrier &bar) { J.run(t, T, bar); }
void sort_run_plain(sort_job &J, int t, int T, team_barrier &bar) { J.run(t, T, bar); }

} // namespace

int32_t group_sorted(vk_engine *engine, const layout &L, int want)
{
    sort_job J;
    J.L = L;
    J.cancel = engine->cancel();
    J.plan();
    std::atomic_ref<int>(varkel_engine_last_layout).store(static_cast<int>(J.kind) + 1, std::memory_order_relaxed);
    J.threads = want;
    J.plan_msd();
    const bool tuned = cpu_tuned();
    if (!engine->work.reserve(J.bytes_needed()))
        return VK_ENOMEM;
    J.place(engine->work.base);
    run_team(want, engine->bar, [&](int t, int T) {
        if (tuned)
            sort_run_tuned(J, t, T, engine->bar);
        else
            sort_run_plain(J, t, T, engine->bar);
    });
    return engine->cancelled() ? VK_ECANCELED : J.num_groups;
}

} // namespace vk
