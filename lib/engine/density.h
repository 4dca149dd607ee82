// What the engine keeps for density grouping: one pointer in struct vk_engine,
// released with the engine and counted in its bytes.
#pragma once

#include <cstdint>

#include "varkel_engine.h"

struct vk_density_state;

void vk_density_free(vk_density_state *state);
int64_t vk_density_bytes(const vk_density_state *state);
// The engine's slot for it; defined beside struct vk_engine.
vk_density_state *&vk_density_slot(vk_engine *engine);
