// Cell building as plain list pushes, one point at a time: row lists, then
// column lists, then boxes cut from runs of one row. The library builds the
// same state with counting sorts; this slow form is the reference it must
// match field for field.
#pragma once

#include "varkel.h"

// Builds def, box, BT_x, BT_y, x_num and max_box_def into qrv as the
// library's build_cells must. @return 0, or -1 when an allocation fails.
int plain_build_cells(int32_t numDef, const xy_pt *pt, int32_t eps, qrv_t *qrv);
