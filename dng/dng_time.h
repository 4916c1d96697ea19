// The time of a frame as the DNG header states it: the DateTime text from the
// camera clock of the RTCI block, and the SMPTE time code from the frame
// number and the frame rate.
#pragma once

#include "container/frame_headers.h"

#include <cstdint>

constexpr size_t dng_date_time_size = 20;   // "YYYY:MM:DD HH:MM:SS" and its zero
constexpr size_t dng_time_code_size = 8;

// The clock reading of the RTCI block moved on by the whole seconds between
// the RTCI and VIDF timestamps, as a valid calendar date. Dates past year 9999
// are written as 9999:12:31 23:59:59, so the text is always 19 characters.
void dng_date_time(const frame_headers& fh, char out[dng_date_time_size]);

constexpr size_t dng_sub_seconds_size = 4;  // "mmm" and its zero

// The milliseconds that dng_date_time leaves out: the fraction of a second
// between the RTCI and VIDF timestamps, as three digits ("000" for a frame
// stamped before its clock reading).
void dng_sub_seconds(const frame_headers& fh, char out[dng_sub_seconds_size]);

// Time code of frame `frame_number` at `rate` frames per second (hours not
// reduced modulo 24); byte 0 carries the drop-frame flag 0x80. A rate that is
// not positive gives the time code 00:00:00:00.
void dng_time_code(uint32_t frame_number, double rate, bool drop_frame, uint8_t out[dng_time_code_size]);
