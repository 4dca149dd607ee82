/*
 * Scanning of one piece of a line of the point file.
 *
 * The file's lines are comma-separated decimal integers, read the way the
 * formatted-input pattern "%d,%d" (or "%d,%d,%d") reads them, with one
 * difference: a number whose digits lie outside the signed 32-bit range is
 * reported instead of being stored, since the formatted read would have no
 * defined result for it.
 */
#ifndef VARKEL_POINT_READER_H
#define VARKEL_POINT_READER_H

#include <cstddef>
#include <cstdint>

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

#endif
