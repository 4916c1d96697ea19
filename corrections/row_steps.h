// Row steps: a correction that works on a frame's rows in row order, each
// row seeing the rows above it as already corrected, handed the frame a
// segment of rows at a time by a pass that runs further steps on every
// segment soon after it is done, while its rows are still in the cache.
#pragma once

#include "base/worker_pool.h"

#include <cstdint>
#include <functional>

// The pass calls start once, first, with the number of segments (numbered
// from 0, top to bottom, together covering every row of the frame once);
// then, for every segment, prepare and finish:
//   - prepare(index, begin, end) at any time before that segment's finish,
//     on any thread, alongside the other segments' steps: it may read rows
//     from begin to end + 8 (rows below the segment are then as they were
//     before any finish), and writes nothing in the frame;
//   - finish(index, begin, end) in segment order, one at a time, each after
//     its own prepare: it may read rows from begin − 8 to end + 8 and leaves
//     the rows of [begin, end) as the correction in row order would; no
//     later step of the correction changes them.
struct row_steps {
    std::function<void(int64_t count)> start;
    std::function<void(int64_t index, int64_t begin, int64_t end)> prepare;
    std::function<void(int64_t index, int64_t begin, int64_t end)> finish;
};

// Runs `source` over `count` segments, segment k being rows bounds(k) to
// bounds(k + 1) (bounds(0) = 0, bounds(count) the frame's height), on the
// calling thread and the pool's workers (none: all on the caller), and after
// each segment's finish calls after_finish(k) (in segment order, one at a
// time, before the next finish) and band(k), which may run on any thread
// alongside the other steps once segment k + 1 is finished (the last once it
// is itself). band(k) may read and write rows of segment k and read the rows
// of segment k + 1 that no finish writes any more. Every call is made once,
// whatever the pool; no step waits for another.
void run_row_segments(worker_pool* pool, int64_t count, const std::function<int64_t(int64_t)>& bounds,
                      const row_steps& source, const std::function<void(int64_t)>& after_finish,
                      const std::function<void(int64_t)>& band);

// The source over the whole frame of `height` rows as one segment, on the
// calling thread; nothing when the source is empty.
void run_row_steps_whole(const row_steps* source, int64_t height);

// The source with `rows_done` handed each segment of `segment_rows` rows
// (at least 8; the last may be shorter) as soon as no step of the source
// reads or writes it any more (in any order, on any thread): a step that
// changes each row on its own then follows the source in the same pass.
void run_row_steps(worker_pool* pool, int64_t height, const row_steps& source,
                   const std::function<void(int64_t begin, int64_t end)>& rows_done, int64_t segment_rows = 32);
