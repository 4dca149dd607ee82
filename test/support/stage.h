// A context prepared the way the grouping entry prepares it before the sweep
// (cells built, diagonal-test arrays sized and reset), so that the stages can
// be called one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "context_guard.h"
#include "varkel.h"

class Stage {
public:
    // Throws std::runtime_error when the cells cannot be built.
    Stage(std::vector<xy_pt> p, int32_t eps);

    qrv_t *q() const { return ctx.get(); }

    // The box of cell (xi, yi), found through the column list; -1 when empty.
    int32_t box_at(int32_t xi, int32_t yi) const;

    // A list of point indices along next (or prev), cut off if it runs too long.
    std::vector<int32_t> walk(int32_t from, bool backwards = false) const;

    std::vector<int32_t> members(int32_t b) const { return walk(q()->box[b].top_def); }

    Ctx ctx;
    std::vector<xy_pt> pts;
    int32_t eps;
};
