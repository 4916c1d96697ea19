// Hot and cold pixel repair. Each sample is compared with its eight nearest
// neighbours of the same Bayer colour (two samples away in each direction):
// a sample more than 96 below the black level is cold and takes the fifth
// smallest neighbour; one more than two stops above the second-brightest
// neighbour (and more than 96 above black) is hot and takes the third-largest.
// Aggressive mode also replaces samples more than one stop above the second-
// or third-brightest neighbour. A border of 6 samples is never examined.
// In an interlaced dual-ISO frame the rows two apart hold the other exposure:
// the neighbours above and below are then taken four rows away, from rows of
// the same exposure.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"
#include "corrections/row_steps.h"

// Works in place on the frame's samples; dual_iso for an interlaced frame.
// Samples are visited in row order, each seeing the neighbours above and to
// its left as already repaired; with the pool's workers (which may be none)
// the result is the same.
void fix_bad_pixels(const frame_view& frame, bool aggressive, bool dual_iso, worker_pool* pool);

// The same repair as one plain pass in row order, sample after sample: what
// fix_bad_pixels falls back on when memory for its lists is short, and the
// definition its results are checked against.
void fix_bad_pixels_in_order(const frame_view& frame, bool aggressive, bool dual_iso);

// The same repair as row steps (corrections/row_steps.h), for a pass that
// runs further steps on each segment of rows as soon as the repair is done
// with it: the rows come out as fix_bad_pixels leaves them.
[[nodiscard]] row_steps bad_pixel_row_steps(const frame_view& frame, bool aggressive, bool dual_iso);
