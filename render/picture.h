// A colour picture of a rendered frame for the web page: the frame the
// pipeline made for its DNG, developed as the proxy movie's frames are
// (render/develop.h: the levels of the DNG header, bilinear demosaic,
// AsShotNeutral, the inverse of ColorMatrix2, clipped) at half size, with
// the sRGB transfer; where that is wider than asked, scaled down by area in
// linear light. Also a histogram of the raw samples of the active area per
// colour channel with the share that reach the white level.
#pragma once

#include "base/worker_pool.h"
#include "container/frame_headers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t picture_histogram_bins = 64;

struct picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;       // width x height x 3, sRGB, 8 bits
    // Raw samples of the active area per channel (red, green, blue) in bins
    // over black to white, and the share of each channel's samples at or
    // above white.
    std::array<std::array<uint32_t, picture_histogram_bins>, 3> histogram{};
    std::array<double, 3> clipped{};
    double black = 0, white = 0;
};

// Develops frame `fh` from its DNG as the pipeline made it: `header` (its
// header bytes) and `samples` (`sample_count` values, x_res × y_res of the
// frame), into `out`, at most `max_width` pixels wide; bands of rows run on
// `pool` too when one is given. False when the samples do not cover the
// frame or nothing is left to show.
[[nodiscard]] bool develop_picture(const frame_headers& fh, const uint8_t* header, size_t header_size,
                                   const uint16_t* samples, size_t sample_count, uint32_t max_width,
                                   worker_pool* pool, picture* out);

// Whether frame `fh`'s samples as recorded (`samples`, x_res × y_res, no
// correction applied) hold two interlaced exposures (dual ISO).
[[nodiscard]] bool picture_dual_iso(const frame_headers& fh, const uint16_t* samples);
