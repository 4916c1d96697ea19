// Fixed pattern noise: columns and rows that sit at a constant offset from
// their neighbours in every frame. Each Bayer plane is compared with an
// edge-preserving, horizontally smoothed estimate of itself, and every plane
// column is shifted by the negated median residual of that column, leaving
// out samples at edges, clipped samples and samples where the scene is not
// flat against the plane's own noise (there the residual is picture, not
// pattern, and a bright textured frame is left as it is). Columns are fixed
// on the frame, rows on its transposed copy.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"

#include <cstdint>

// Prints "Fixing pattern noise...", then fixes the column and the row offsets
// of the frame in place; samples at or above the white level count as
// clipped. The frame is unchanged when the working memory cannot be had.
// Rows and columns are shared out over the pool's workers (none: all on the
// caller); the result does not depend on their number.
void fix_pattern_noise_frame(const frame_view& frame, worker_pool* pool);

// The working memory fix_pattern_noise_frame allocates for a frame of
// width × height samples, in bytes: about six bytes per sample, whatever the
// frame's shape.
uint64_t pattern_noise_scratch_bytes(int width, int height);

// One pass (column offsets of the frame). Returns false, leaving the frame
// unchanged, when the working memory cannot be had.
[[nodiscard]] bool pattern_noise_pass(const frame_view& frame, worker_pool* pool);

// The estimates S of the four planes (each pw × ph values): per plane row, the
// medians of a window of up to 49 columns centred on each column, ended on
// either side by a green step of more than 500 (one-sided where the room on
// one side is under two columns).
void smooth_planes(const int16_t* p00, const int16_t* p10, const int16_t* p01,
                   const int16_t* p11, int16_t* s00, int16_t* s10, int16_t* s01, int16_t* s11,
                   int pw, int ph, worker_pool* pool);

// Shifts each column of a w × h plane by the negated median of its usable
// (flat, unclipped, off-edge) residuals against the estimate, then the whole plane by the median shift.
// Returns false, leaving the plane unchanged, when its working memory cannot
// be had.
[[nodiscard]] bool fix_plane_columns(int16_t* plane, const int16_t* estimate, int w, int h,
                                     int32_t white_level, worker_pool* pool);
