// Where the DNG time codes of a recording count from: with time codes from
// the camera clock, its first frame; otherwise, or for a recording without a
// clock block, nothing (the frame count from 00:00:00:00). Such a recording
// is reported once for the life of the mount.
#pragma once

#include "container/recording.h"
#include "settings/settings.h"

#include <mutex>
#include <set>
#include <string>

struct time_code_notices {
    std::mutex lock;
    std::set<std::string> told;     // recordings reported as having no clock
};

// The first frame to pass to write_dng_header as its clock origin, or nullptr.
[[nodiscard]] const frame_headers* time_code_origin(time_code_notices& notices, const recording& rec,
                                                    const settings_values& settings);

// True when the recording's time codes come from its clock under the
// settings; reports a recording without a clock once, as above.
[[nodiscard]] bool time_codes_from_clock(time_code_notices& notices, const recording& rec,
                                         const settings_values& settings);
