// Fuzz target: bytes become the point file. It is cut into pieces the way the
// driver reads it (at most 255 characters up to a line end), and every piece
// is scanned as a threshold line and as a point line. Wherever the numbers are
// in range, the scanner must agree with the formatted read it stands in for.
// The whole file, fed in chunks whose sizes the first byte picks, must read
// exactly as those pieces read: the same threshold, points and message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "point_file.h"

namespace {

void compare(const char *piece, int count)
{
    int32_t mine[3] = {0, 0, 0}, theirs[3] = {0, 0, 0};
    number_scan scan = scan_numbers(piece, strlen(piece), mine, count);
    if (scan.out_of_range)
        return; // the formatted read has no defined result there
    int got = count == 3 ? sscanf(piece, "%d,%d,%d", &theirs[0], &theirs[1], &theirs[2])
                         : sscanf(piece, "%d,%d", &theirs[0], &theirs[1]);
    if (got < 0)
        got = 0;
    if (got != scan.stored || memcmp(mine, theirs, sizeof mine) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    point_file_reader reader;
    std::vector<xy_pt> points;
    FILE *f = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr;
    if (f != nullptr) {
        char piece[kPieceMax + 1];
        while (fgets(piece, sizeof piece, f) != nullptr) {
            compare(piece, 3);
            compare(piece, 2);
            xy_pt point;
            if (reader.take_piece(piece, strlen(piece), &point) == piece_kind::point)
                points.push_back(point);
        }
        fclose(f);
    }
    reader.finish();

    point_file_chunks chunks;
    const size_t step = size > 0 ? data[0] % 97 + 1 : 1;
    for (size_t at = 0; at < size; at += step)
        chunks.feed(reinterpret_cast<const char *>(data) + at, size - at < step ? size - at : step);
    chunks.finish();
    if (strcmp(chunks.rules().message(), reader.message()) != 0 || chunks.rules().eps() != reader.eps())
        abort();
    if (!reader.refused() && (chunks.points().size() != points.size() ||
                              (!points.empty() && memcmp(chunks.points().data(), points.data(),
                                                         points.size() * sizeof(xy_pt)) != 0)))
        abort();
    return 0;
}
