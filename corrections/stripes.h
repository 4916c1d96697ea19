// Vertical stripe correction. Sensors that read their columns through eight
// channels show faint stripes repeating every eight columns. One gain per
// column position (column modulo 8) is estimated per container, from the
// first frame rendered with the correction on, as the median ratio of each
// column to the reference columns 0 and 1 of its group and of the next group;
// every later frame of that container is scaled by those gains.
#pragma once

#include "container/frame_headers.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One container's gains. Kept in a process-wide list in creation order, keyed
// by the container's real path compared exactly (on Linux two paths that
// differ in case are two recordings).
struct stripe_record {
    stripe_record* next;
    std::string path;
    int32_t needs_correction;       // some gain differs from 1 by more than 0.2 %
    int32_t factors[8];             // 16.16 fixed point; 0: the position is never changed
};

// Under the list lock: finds the record of `container_path`, or creates it,
// appends it and computes its factors from this frame (x_res × y_res samples).
// Returns the record, or none with errno ENOMEM when it could not be created.
// A returned record is complete and never changes afterwards.
stripe_record* get_stripe_record(const char* container_path, const frame_headers* headers,
                                 const uint16_t* samples);

// Estimates the record's factors and flag from one frame (only read).
void compute_stripe_factors(const frame_headers* headers, stripe_record* record,
                            const uint16_t* samples);

// Scales sample_count samples in place by the record's factors; nothing when
// the record is none, needs no correction, or the width is not a multiple of 8.
void apply_stripe_factors(const frame_headers* headers, const stripe_record* record,
                          uint16_t* samples, size_t sample_count);

// Frees every record (teardown).
void release_stripe_records();
