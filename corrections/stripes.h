// Vertical stripe correction. Sensors that read their columns through eight
// channels show faint stripes repeating every eight columns. One gain per
// column position (column modulo 8) is estimated per container, from the
// first frame rendered with the correction on, as the median ratio of each
// column to the reference columns 0 and 1 of its group and of the next group;
// every later frame of that container is scaled by those gains.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One recording's gains, keyed by the caller's name for the recording (the
// mount's: its real path and the fingerprint of its files), compared
// exactly (on Linux two paths that differ in case are two recordings).
struct stripe_record {
    std::string key;
    bool needs_correction = false;  // some gain differs from 1 by more than 0.2 %
    int32_t factors[8] = {};        // 16.16 fixed point; 0: the position is never changed
};

// The records of a mount in creation order, behind their own lock (taken
// through sys_lock_guard, so that the fault guard can release it). A record
// never moves once created; all are freed with the list.
struct stripe_records {
    std::mutex lock;
    std::vector<std::unique_ptr<stripe_record>> records;
};

// Under the list lock: finds the record of `key`, or creates it,
// appends it and computes its factors from this frame (only read).
// raw_frame_size is the recording's raw buffer size in bytes, which sets the
// fewest ratios a column position needs for a factor. Returns the record, or
// none with errno ENOMEM when it could not be created. A returned record is
// complete and never changes afterwards; it lives as long as the list.
// The factors are computed with the pool's workers, as below.
[[nodiscard]] stripe_record* get_stripe_record(stripe_records& list, const char* key,
                                               const frame_view& frame, int32_t raw_frame_size,
                                               worker_pool* pool);

// The record of `key` if it exists, under the list lock as above; none if not.
[[nodiscard]] stripe_record* find_stripe_record(stripe_records& list, const char* key, worker_pool* pool);

// Estimates the record's factors and flag from one frame (only read), in
// bands of rows on the pool's workers (none: all on the caller); the factors
// do not depend on their number.
void compute_stripe_factors(const frame_view& frame, int32_t raw_frame_size,
                            stripe_record* record, worker_pool* pool);

// The same factors from one pass over the pairs in row order, each counted
// as it comes: the plain form that the bands match, slower on large frames.
void compute_stripe_factors_in_order(const frame_view& frame, int32_t raw_frame_size, stripe_record* record);

// Scales the frame's samples in place by the record's factors (column x by
// factor x mod 8); nothing when the record is none, needs no correction, or
// the width is not a multiple of 8. Bands of rows go to the pool's workers.
void apply_stripe_factors(const frame_view& frame, const stripe_record* record, worker_pool* pool);

// The same for the rows from `begin` to `end` (clipped to the frame), on the
// calling thread: each row's samples depend only on that row.
void apply_stripe_factors_to_rows(const frame_view& frame, const stripe_record* record, int64_t begin, int64_t end);
