// Time-of-day time code: the camera clock at a recording's first frame as
// an SMPTE label (hours, minutes, seconds, frames), and the labels of the
// frames after it, counted at the recording's frame rate. Whole rates count
// that many frames a second; 23.976 counts 24 without dropping labels (the
// usual non-drop convention); 29.97 and 59.94 drop two or four labels at the
// start of every minute that is not a tenth, so that the labels keep pace
// with the clock. The same start gives the audio's time reference, the
// samples since midnight of the first frame's label.
#pragma once

#include <cstdint>
#include <optional>

struct clock_time_code {
    uint32_t seconds = 0;       // whole seconds since midnight of the first frame's label, below 86400
    uint32_t frames = 0;        // frames into that second, below `rate`
    uint32_t rate = 1;          // labels per second: the frame rate rounded to a whole number
    bool drop_frame = false;    // labels are dropped (29.97 and 59.94)
};

struct time_code_label {
    uint32_t hours, minutes, seconds, frames;
};

// The label of a first frame recorded `after_us` microseconds after the clock
// read hour:minute:second, at rate_numerator / rate_denominator frames a
// second. Days are dropped: labels run from 00:00:00:00 to 23:59:59 and the
// last frame of the day. std::nullopt when the rate is not positive or the
// clock reading is not a time of day (hour 24 or more, minute or second 60 or
// more).
[[nodiscard]] std::optional<clock_time_code> clock_time_code_at(uint32_t hour, uint32_t minute, uint32_t second,
                                                                uint64_t after_us, uint32_t rate_numerator,
                                                                uint32_t rate_denominator);

// The label `frames_after` frames after the first one, wrapping past midnight.
[[nodiscard]] time_code_label clock_time_code_label(const clock_time_code& start, uint64_t frames_after);

// Samples at `sampling_rate` from midnight to the first frame's label.
[[nodiscard]] uint64_t clock_time_reference(const clock_time_code& start, uint32_t sampling_rate);
