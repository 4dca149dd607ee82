/*
 * The point-file format, written once for the driver and the Python module:
 * its limits, its messages, the scan of the input file and the text of the
 * group file.
 *
 * Input ("idata.txt"): a first line "a,b,eps", then one point "x,y" a line.
 * It is read in pieces of at most 255 bytes, each ending after a line end or
 * at the 255th byte, and every piece is scanned the way the formatted-input
 * pattern "%d,%d" ("%d,%d,%d" for the first) reads it, with one difference: a
 * number whose digits lie outside the signed 32-bit range is reported instead
 * of being stored, since the formatted read would have no defined result for
 * it.
 *
 * Output ("odata.txt"): the count line, then for each label present,
 * ascending, a header and the group's points as "index + 2,x,y".
 *
 * Messages and labels are CP932 bytes, messages without their line end. No
 * call allocates but the ones that say so: the driver's arrays are static.
 */
#ifndef VARKEL_POINT_FILE_H
#define VARKEL_POINT_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varkel_point.h"

/* A file may hold this many points; the one after is refused. */
constexpr int32_t kFileMaxPoints = 1000000;
/* The threshold is accepted from kFileMinEps to kFileEpsLimit - 1. */
constexpr int32_t kFileMinEps = 2;
constexpr int32_t kFileEpsLimit = 4096;
/* The longest piece one read of a line takes (a 256-byte fgets buffer). */
constexpr size_t kPieceMax = 255;

/* The driver's fixed messages. */
extern const char kInputOpenError[];   /* "idata.txt OPEN ERROR!" */
extern const char kInputReadError[];   /* "idata.txt READ ERROR!": no first line */
extern const char kOutputOpenError[];  /* "odata.txt OPEN ERROR!" */
extern const char kOutputWriteError[]; /* "odata.txt WRITE ERROR!" */

struct number_scan {
    int stored;        /* numbers stored, from values[0] on */
    bool out_of_range; /* the scan stopped at number values[stored], which lay outside int32 */
};

/*
 * Scans up to count numbers from the bytes [piece, piece + len), reading them
 * as the pattern of count "%d" joined by "," would: each number may follow
 * white space (newlines and tabs included) and carries an optional sign and at
 * least one decimal digit; each comma must be the very next byte after the
 * number before it. A zero byte ends the piece, as it ends a C string. The scan
 * stops at the first mismatch; values past the last stored number are left as
 * they were.
 * @return the count of numbers stored and whether the scan stopped at a number
 * outside the signed 32-bit range (that number is not stored).
 */
number_scan scan_numbers(const char *piece, size_t len, int32_t *values, int count);

enum class piece_kind { threshold, point, refused };

/*
 * The input file's rules, piece by piece: the first piece gives the
 * threshold, every later one a point, and the first piece that breaks a rule
 * refuses the file with the driver's message.
 */
class point_file_reader {
public:
    /*
     * Takes one piece as fgets with a buffer of kPieceMax + 1 bytes reads it
     * (point_file_chunks cuts the same pieces); a zero byte ends its text.
     * @return what the piece was: the threshold line, a point (stored in
     * *point) or the refusal of the file (message() says why; nothing after
     * it is taken).
     */
    piece_kind take_piece(const char *piece, size_t len, xy_pt *point);

    /* At the end of the file. @return false when the file is refused (message() says why). */
    bool finish();

    /* The refusal, "" while the file is accepted. */
    const char *message() const { return message_; }
    bool refused() const { return message_[0] != '\0'; }
    int32_t eps() const { return eps_; }

private:
    void refuse(const char *format, int32_t value);

    bool have_threshold_ = false;
    int32_t eps_ = 0;
    int32_t points_ = 0;
    char message_[64] = {};
};

/*
 * Cuts bytes that arrive in chunks of any size into the pieces a read of the
 * file takes, and collects the points (this one allocates).
 */
class point_file_chunks {
public:
    /* @return false once the file is refused. */
    bool feed(const char *data, size_t len);
    /* At the end of the file. @return false when the file is refused. */
    bool finish();

    const point_file_reader &rules() const { return reader_; }
    const std::vector<xy_pt> &points() const { return points_; }

private:
    void take_piece();

    point_file_reader reader_;
    char piece_[kPieceMax] = {};
    size_t piece_len_ = 0;
    std::vector<xy_pt> points_;
};

/* The largest label, the group count of a grouping's labels; 0 without points. */
int32_t largest_label(const int32_t *labels, int32_t n);

/*
 * Orders the indices 0..n-1 ascending by label, then by index, into order: a
 * counting sort, with start holding room for largest + 2 entries. Labels lie
 * in 0..largest.
 */
void order_by_label(const int32_t *labels, int32_t n, int32_t largest, int32_t *start, int32_t *order);

/*
 * The same for any non-negative labels: a counting sort while the labels are
 * few, as a grouping's are (G <= n / 2), else a stable comparison sort. Allocates.
 */
std::vector<int32_t> order_by_label(const int32_t *labels, int32_t n, int32_t largest);

/* Takes the group file's text block by block. @return false when a block could not be taken. */
using text_sink = bool (*)(void *context, const char *data, size_t len);

/*
 * Writes the group file: the count line with largest, then, for each label
 * present in order (see order_by_label), the header with the label and its
 * count, and each of its points as "index + 2,x,y". Every line ends with
 * newline, "\n" for a stream in text mode.
 * @return true when every block was taken; false as soon as the sink refuses one.
 */
bool write_group_file(const xy_pt *points, const int32_t *labels, const int32_t *order, int32_t n,
                      int32_t largest, const char *newline, size_t newline_len, text_sink sink,
                      void *context);

#endif
