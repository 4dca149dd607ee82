// Point sets of the benchmark: a 15-bit linear congruential draw and the
// spreading of draws over an inclusive coordinate range.
#pragma once

#include <cstdint>

#include "varkel.h"

// Generator state. It starts at 1 and the program never reseeds it, so every
// run groups the same point sets; tests set it to replay a sequence.
extern uint32_t rand_state;

// Advances rand_state. @return a draw from 0 to 32767.
int32_t rand_draw();

// Spreads draw d over lo..hi: d = 0 gives lo, d = 32767 gives hi + 1, and a
// negative value is truncated toward zero.
int32_t coord_from_draw(int32_t d, int32_t lo, int32_t hi);

// Fills points[0..count-1], x then y of each point, from successive draws.
// Reversed bounds are reported as failed checks and used all the same.
void gen_random_points(int32_t x_min, int32_t x_max, int32_t y_min, int32_t y_max,
                       int32_t count, xy_pt *points);
