// AMaZE (Aliasing Minimization and Zipper Elimination) demosaic of an RGGB
// mosaic held in single-precision planes. The edge-directed interpolation of
// the dual-ISO reconstruction uses it to get a full-colour estimate of the
// squeezed mosaic.
//
// The frame is cut into tiles of 160 × 160 samples that step by 128, so that
// every sample written has 16 samples of context on each side; outside the
// region the tile is filled by mirroring about the region's outermost rows and
// columns, which keeps the Bayer parity.
#pragma once

#include "base/worker_pool.h"

// `raw_data`, `red`, `green` and `blue` are arrays of row pointers (a plane of
// the dual-ISO reconstruction has height rows of width + 16 samples). Only the
// region (rows top to top + height − 1, columns left to left + width − 1) is
// read and written: it is treated as the whole frame. The sample at (row,
// column) is red when both are even, blue when both are odd, green otherwise.
// The outputs are on the input's scale and not clamped.
//
// The rows of tiles are shared out over the pool's workers (none: all on
// the caller); the result does not depend on their number. Prints "AMaZE
// interpolation ...\n" and "Amaze took %.2f s\n" (processor time of the
// process) on standard output. Returns false, with nothing written, when the
// working storage cannot be allocated.
[[nodiscard]] bool amaze_demosaic(const float* const* raw_data, float* const* red,
                                  float* const* green, float* const* blue, int left, int top,
                                  int width, int height, worker_pool* pool);
