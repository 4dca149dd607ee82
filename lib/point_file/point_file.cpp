/*
 * Turns raw input bytes into a threshold and points, and turns labelled points back into the group
 * text. Input passes through point_file_chunks, which cuts pieces, to point_file_reader, which
 * scans them; a non-empty message_ is the one sign of refusal that both consult, and it ends the
 * reading. finish must follow the last feed, since it takes a last line without a line end and
 * refuses an input that gave no piece. For output, the indices must be ordered by label before
 * write_group_file runs, because it finds a group as a run of equal labels.
 */
#include "point_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

// The extern declarations in the header give these const arrays external linkage; without them the
// names would be local to this file.
const char kInputOpenError[] = "idata.txt OPEN ERROR!";
const char kInputReadError[] = "idata.txt READ ERROR!";
const char kOutputOpenError[] = "odata.txt OPEN ERROR!";
const char kOutputWriteError[] = "odata.txt WRITE ERROR!";

namespace {

/* "閾値 ERROR!(%d)" */
const char kEpsError[] = "\xe8\x87\x92\x6c ERROR!(%d)";
/* "idata.txt RANGE ERROR!(%d)": a number outside int32, with the piece's line counted from 1 */
const char kRangeError[] = "idata.txt RANGE ERROR!(%d)";
/* "点列が%d件を超えた" */
const char kTooManyPoints[] = "\x93\x5f\x97\xf1\x82\xaa%d\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd";

/* The group file's labels: "グループ数=", "グループ番号=", ",ビット数=". */
const char kCountLabel[] = "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x90\x94=";
const char kGroupLabel[] = "\x83\x4f\x83\x8b\x81\x5b\x83\x76\x94\xd4\x8d\x86=";
const char kSizeLabel[] = ",\x83\x72\x83\x62\x83\x67\x90\x94=";

/* The white space that the formatted read skips before a number (C locale). */
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

number_scan scan_numbers(const char *piece, size_t len, int32_t *values, int count)
{
    /* A zero byte ends the text just as the end of the piece does. */
    auto at = [&](size_t i) { return i < len ? piece[i] : '\0'; };
    size_t i = 0;
    for (int k = 0; k < count; k++) {
        // White space is skipped only after the comma: "1, 2" stores both numbers, while "1 ,2"
        // stops after the first.
        if (k > 0) {
            if (at(i) != ',')
                return {k, false};
            i++;
        }
        while (is_space(at(i)))
            i++;
        bool negative = false;
        if (at(i) == '+' || at(i) == '-')
            negative = at(i++) == '-';
        if (!is_digit(at(i)))
            return {k, false};
        /* 2^31 is the largest magnitude any int32 needs; beyond it only "too large" matters. */
        const int64_t limit = int64_t{1} << 31;
        int64_t magnitude = 0;
        for (; is_digit(at(i)); i++) {
            // Past the limit the remaining digits are consumed but no longer added, so magnitude
            // stays below 2^35 and cannot overflow.
            if (magnitude <= limit)
                magnitude = magnitude * 10 + (at(i) - '0');
        }
        // The negative side reaches one further: "-2147483648" is stored, "2147483648" is
        // reported.
        if (magnitude > (negative ? limit : limit - 1))
            return {k, true};
        values[k] = static_cast<int32_t>(negative ? -magnitude : magnitude);
    }
    return {count, false};
}

void point_file_reader::refuse(const char *format, int32_t value)
{
    // The formats passed here all start with a non-zero byte, so this call is what makes refused()
    // true.
    snprintf(message_, sizeof message_, format, value);
}

piece_kind point_file_reader::take_piece(const char *piece, size_t len, xy_pt *point)
{
    if (refused())
        return piece_kind::refused;
    len = strnlen(piece, len);
    if (!have_threshold_) {
        have_threshold_ = true;
        /* A first line without a third number leaves the threshold 0, which is refused. */
        int32_t head[3] = {0, 0, 0};
        if (scan_numbers(piece, len, head, 3).out_of_range) {
            refuse(kRangeError, 1);
            return piece_kind::refused;
        }
        eps_ = head[2];
        if (eps_ < kFileMinEps || eps_ >= kFileEpsLimit) {
            refuse(kEpsError, eps_);
            return piece_kind::refused;
        }
        return piece_kind::threshold;
    }
    /* Point i stands on piece i + 2; the count stays below 2^31 (see below). */
    int32_t xy[2] = {0, 0};
    // A number the scan does not reach stays 0: "7" gives the point (7, 0), an empty line (0, 0).
    if (scan_numbers(piece, len, xy, 2).out_of_range) {
        refuse(kRangeError, points_ + 2);
        return piece_kind::refused;
    }
    // The refusal blocks later pieces, so points_ ends at most one past the limit.
    if (++points_ > kFileMaxPoints) {
        refuse(kTooManyPoints, kFileMaxPoints);
        return piece_kind::refused;
    }
    *point = xy_pt{xy[0], xy[1]};
    return piece_kind::point;
}

bool point_file_reader::finish()
{
    if (!refused() && !have_threshold_)
        snprintf(message_, sizeof message_, "%s", kInputReadError);
    return !refused();
}

bool point_file_chunks::feed(const char *data, size_t len)
{
    for (size_t i = 0; i < len && !reader_.refused(); i++) {
        piece_[piece_len_++] = data[i];
        // Cutting at kPieceMax keeps the next write inside piece_. A line of 300 bytes becomes
        // pieces of 255 and 45 bytes, each taken as a line of its own.
        if (data[i] == '\n' || piece_len_ == kPieceMax)
            take_piece();
    }
    return !reader_.refused();
}

bool point_file_chunks::finish()
{
    // After a final newline nothing is pending, so no extra point arises.
    if (!reader_.refused() && piece_len_ > 0)
        take_piece();
    return reader_.finish();
}

void point_file_chunks::take_piece()
{
    xy_pt point;
    if (reader_.take_piece(piece_, piece_len_, &point) == piece_kind::point)
        points_.push_back(point);
    piece_len_ = 0;
}

int32_t largest_label(const int32_t *labels, int32_t n)
{
    int32_t largest = 0;
    for (int32_t i = 0; i < n; i++)
        largest = std::max(largest, labels[i]);
    return largest;
}

void order_by_label(const int32_t *labels, int32_t n, int32_t largest, int32_t *start, int32_t *order)
{
    /* Indices in size_t: a label may be INT32_MAX. */
    const size_t labels_end = static_cast<size_t>(largest) + 1;
    std::fill(start, start + labels_end + 1, 0);
    // Counting one slot up makes start[g], once summed, the number of labels below g, which is the
    // first place for label g. Labels 1, 0, 1 give starts 0 and 1, and the order 1, 0, 2.
    for (int32_t i = 0; i < n; i++)
        start[static_cast<size_t>(labels[i]) + 1]++;
    for (size_t g = 1; g < labels_end; g++)
        start[g] += start[g - 1];
    for (int32_t i = 0; i < n; i++)
        order[start[static_cast<size_t>(labels[i])]++] = i;
}

std::vector<int32_t> order_by_label(const int32_t *labels, int32_t n, int32_t largest)
{
    std::vector<int32_t> order(static_cast<size_t>(n));
    // This keeps start in proportion to n: with n = 10, a largest label of 1044 is still counted,
    // 1045 is sorted. The 64-bit product cannot overflow.
    if (largest <= 2 * static_cast<int64_t>(n) + 1024) {
        std::vector<int32_t> start(static_cast<size_t>(largest) + 2);
        order_by_label(labels, n, largest, start.data(), order.data());
        return order;
    }
    // Ties keep this ascending order because the sort is stable.
    for (int32_t i = 0; i < n; i++)
        order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [labels](int32_t a, int32_t b) { return labels[a] < labels[b]; });
    return order;
}

namespace {

/*
 * Text gathered into blocks before the sink takes it: a stream takes one
 * large write far faster than many small ones. Stops at the first refusal.
 */
class text_blocks {
public:
    text_blocks(text_sink sink, void *context) : sink_(sink), context_(context) {}

    bool ok() const { return ok_; }

    void text(const char *data, size_t len)
    {
        // Flushing first keeps the output in order even when the text exceeds a whole block and
        // goes straight to the sink.
        if (len > sizeof block_ - used_)
            flush();
        if (len > sizeof block_) {
            ok_ = ok_ && sink_(context_, data, len);
            return;
        }
        memcpy(block_ + used_, data, len);
        used_ += len;
    }

    /* As "%d" writes it. */
    void number(int64_t value)
    {
        constexpr size_t kDigits = 20; /* int64 with its sign */
        if (kDigits > sizeof block_ - used_)
            flush();
        used_ = static_cast<size_t>(std::to_chars(block_ + used_, block_ + used_ + kDigits, value).ptr - block_);
    }

    bool flush()
    {
        // Testing ok_ first means a sink that has refused is not called again.
        ok_ = ok_ && (used_ == 0 || sink_(context_, block_, used_));
        // Cleared even after a refusal, so later text still fits the block; it is then dropped.
        used_ = 0;
        return ok_;
    }

private:
    text_sink sink_;
    void *context_;
    bool ok_ = true;
    size_t used_ = 0;
    /* Small enough for the stack of any thread. */
    char block_[1 << 15];
};

} // namespace

bool write_group_file(const xy_pt *points, const int32_t *labels, const int32_t *order, int32_t n,
                      int32_t largest, const char *newline, size_t newline_len, text_sink sink,
                      void *context)
{
    text_blocks out(sink, context);
    out.text(kCountLabel, sizeof kCountLabel - 1);
    out.number(largest);
    out.text(newline, newline_len);
    // j advances in the inner loop, one whole group per turn. A refusal is noticed between groups.
    for (int32_t j = 0; j < n && out.ok();) {
        const int32_t current = labels[order[j]];
        int32_t end = j;
        while (end < n && labels[order[end]] == current)
            end++;
        out.text(kGroupLabel, sizeof kGroupLabel - 1);
        out.number(current);
        out.text(kSizeLabel, sizeof kSizeLabel - 1);
        out.number(end - j);
        out.text(newline, newline_len);
        for (; j < end; j++) {
            const int32_t p = order[j];
            // Index 0 is written as 2, the piece its point came from; 64 bits keep the sum from
            // overflowing.
            out.number(int64_t{p} + 2);
            out.text(",", 1);
            out.number(points[p].x);
            out.text(",", 1);
            out.number(points[p].y);
            out.text(newline, newline_len);
        }
    }
    // The last partial block reaches the sink only here, so success is not known earlier.
    return out.flush();
}
