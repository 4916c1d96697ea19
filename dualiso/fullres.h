// The full-resolution candidate keeps each row's native samples (the bright
// rows unless they clipped), so it has the sensor's full vertical detail but
// the dark exposure's noise in the shadows. The alias map marks where it and
// the half-resolution candidate disagree by more than noise explains: there
// the half-resolution image would show aliasing.
#pragma once

#include "base/worker_pool.h"
#include "dualiso/ev_tables.h"
#include "dualiso/interpolate.h"

#include <cstdint>

// Prints "Full-res reconstruction..." and fills the w × h image `fullres`.
// Both steps here share their rows out over the pool's workers (none: all
// on the caller); the result does not depend on their number.
void fullres_reconstruction(const hdr_frame& f, int32_t* fullres, worker_pool* pool);

// Fills `alias_map` (zero-filled by the caller) from the two smoothed
// candidates; noise is the dark exposure's noise on the 20-bit scale. `lut`
// is the half-res blending's table set, whose lock the caller holds; `curve`
// the full-resolution curve for the frame's black level. Values end at most
// 15000, uniform over the 2 × 2 cells of the frame's inner part. Its working
// buffers come from `stock`.
void build_alias_map(scratch_stock& stock, const hdr_frame& f, uint16_t* alias_map, const int32_t* fullres_smooth,
                     const int32_t* halfres_smooth, int32_t noise, const ev_lut& lut,
                     const fullres_curve& curve, worker_pool* pool);
