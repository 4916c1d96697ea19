// Chroma smoothing on 2×2 Bayer cells. The greens of a cell stay; its two
// other samples (red and blue in RGGB) are rewritten so that their difference
// to the cell's green, in EV, is the median of that difference over the cell's
// neighbourhood: the four edge neighbours (method 2), the 3×3 cells (method 3)
// or the 5×5 cells (method 5). Cells whose greens are less than two stops
// above black, and results at most one stop above black, are left alone.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"
#include "corrections/row_steps.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Smooths the frame in place with method 2, 3 or 5 (another method prints
// "Unsupported chroma smooth method"). Without memory for its scratch (the
// differences of a band of cell rows for each thread that works on the frame,
// and of the rows along every border between bands) nothing is written. Rows
// of cells are shared out over the pool's workers (none: all on the caller);
// the result does not depend on their number.
//
// `rows_done`, if any, is handed every row of the frame once, as soon as the
// smoothing is done with it (bands of rows from the workers, in any order,
// and the rows it leaves alone at the end): a step that changes each row on
// its own may follow in the same pass, while the rows are in the cache, with
// the result of running it after the smoothing.
//
// `source`, if any, is a step that comes before the smoothing and works on
// the rows in row order (corrections/row_steps.h): it is run in the same
// pass, each band of rows smoothed as soon as the source is done with it and
// with the rows below, and the result is that of the source over the whole
// frame followed by the smoothing.
using rows_handler = std::function<void(int64_t begin, int64_t end)>;
void chroma_smooth_frame(const frame_view& frame, int method, worker_pool* pool, const rows_handler& rows_done = {},
                         const row_steps* source = nullptr);

// The same three methods on 32-bit images, with the caller's own tables:
// raw2ev has raw2ev_entries entries indexed by the sample (samples outside are
// clamped to the nearest entry), ev2raw is indexed by the EV index from 0 to
// EV_INDEX_MAX and its entry is stored as the new sample as it is. Reads `in`,
// writes the changed samples into `out` (a copy of `in`, or `in` itself).
void chroma_smooth_32(int w, int h, const int32_t* in, int32_t* out, int method,
                      const int32_t* raw2ev, size_t raw2ev_entries, const int32_t* ev2raw,
                      worker_pool* pool);

// Medians of 5, 9 and 25 values. median9 and median25 may reorder the array.
int32_t median5(const int32_t* a);
int32_t median9(int32_t* a);
int32_t median25(int32_t* a);
