// Fuzz target: bytes become the point file. It is cut into pieces the way the
// driver reads it (at most 255 characters up to a line end), and every piece
// is scanned as a threshold line and as a point line. Wherever the numbers are
// in range, the scanner must agree with the formatted read it stands in for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    char piece[256];
    while (fgets(piece, sizeof piece, f) != nullptr) {
        compare(piece, 3);
        compare(piece, 2);
    }
    fclose(f);
    return 0;
}
