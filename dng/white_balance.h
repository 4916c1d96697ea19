// The white balance of a frame as the DNG AsShotNeutral: the camera's response
// to the light the frame was balanced for, relative to green. A custom white
// balance gives it directly as recorded gains; every other mode names a colour
// temperature, whose illuminant is run through the camera's D65 colour matrix.
#pragma once

#include "container/rvf_format.h"
#include "dng/camera_profiles.h"

#include <array>
#include <cstdint>

struct dng_rational {
    uint32_t numerator;
    uint32_t denominator;
};

// Red, green and blue neutral of the frame's WBAL block.
std::array<dng_rational, 3> as_shot_neutral(const rvf_wbal_block& wbal, const camera_profile& profile);

// Linear sRGB of a daylight or black-body illuminant of `temperature` kelvin,
// divided by its largest component.
std::array<double, 3> kelvin_to_rgb(double temperature);

// White-balance multipliers for `temperature` (the reciprocal of the camera's
// response to that illuminant), normalised to green; the illuminant's green is
// divided by `green_scale` first.
std::array<double, 3> camera_neutral(double temperature, double green_scale, const camera_profile& profile);
