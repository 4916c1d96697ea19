// The time of a frame as the DNG header states it: the DateTime text from the
// camera clock of the RTCI block, and the SMPTE time code from the frame
// number and the frame rate.
#pragma once

#include "base/clock_time_code.h"
#include "container/frame_headers.h"

#include <cstdint>
#include <optional>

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

// Time-of-day time code of frame `fh` of a recording whose first frame is
// `first`: the camera clock at the first frame (its clock block's reading
// plus the time to the frame's timestamp) as the first label, and one label
// more for each frame number after it, at rate_numerator / rate_denominator.
// False, and `out` untouched, when the first frame has no clock block or the
// rate or the clock reading cannot give a label.
[[nodiscard]] bool dng_clock_time_code(const frame_headers& fh, const frame_headers& first, uint32_t rate_numerator,
                                       uint32_t rate_denominator, uint8_t out[dng_time_code_size]);

// The label of the first frame, as the clock time code counts it; what the
// audio's time reference is taken from. std::nullopt as above.
[[nodiscard]] std::optional<clock_time_code> first_frame_time_code(const frame_headers& first, uint32_t rate_numerator,
                                                                   uint32_t rate_denominator);
