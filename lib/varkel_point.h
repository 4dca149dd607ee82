/* The point record every varkel interface takes. */
#ifndef VARKEL_POINT_H
#define VARKEL_POINT_H

#include <stdint.h>

/* An input point. */
typedef struct xy_pt {
    int32_t x;
    int32_t y;
} xy_pt;

/* A point in three dimensions. */
typedef struct xyz_pt {
    int32_t x;
    int32_t y;
    int32_t z;
} xyz_pt;

#endif
