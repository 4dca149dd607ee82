#include "varkel_test_random.h"

uint32_t rand_state = 1;

int32_t rand_draw()
{
    rand_state = rand_state * 214013u + 2531011u;
    return static_cast<int32_t>((rand_state >> 16) & 0x7fff);
}

int32_t coord_from_draw(int32_t d, int32_t lo, int32_t hi)
{
    // The divisor 32767 (not 32768) lets the top draw reach hi + 1. The steps
    // run in double in this order so that every build lands on the same
    // integer; the width is held in 64 bits because hi - lo + 1 can overflow.
    int64_t width = int64_t{hi} - lo + 1;
    double v = d / 32767.0;
    v = v * static_cast<double>(width);
    v = v + lo;
    return static_cast<int32_t>(v);
}

void gen_random_points(int32_t x_min, int32_t x_max, int32_t y_min, int32_t y_max,
                       int32_t count, xy_pt *points)
{
    CHKB(x_min, x_min, x_max);
    CHKB(y_min, y_min, y_max);
    for (int32_t i = 0; i < count; i++) {
        points[i].x = coord_from_draw(rand_draw(), x_min, x_max);
        points[i].y = coord_from_draw(rand_draw(), y_min, y_max);
    }
}
