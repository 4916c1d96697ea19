// A colour picture of a rendered frame for the web page, developed from the
// DNG the pipeline made: the samples of its active area over BlackLevel,
// scaled to WhiteLevel, each 2 x 2 RGGB cell one pixel (red, the mean of the
// greens, blue), balanced by the inverse of AsShotNeutral (the smallest
// multiplier 1), clipped, turned into linear sRGB by the inverse of the
// camera's ColorMatrix2 times the XYZ-from-sRGB matrix (rows normalised so
// that white stays white), clipped, scaled down by area averaging to at most
// the width asked, and encoded with the sRGB transfer. Also a histogram of
// the raw samples per colour channel with the share that reach WhiteLevel.
#pragma once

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

// Develops the DNG of `header` (its 65536-byte header) and `samples`
// (`sample_count` values) into `out`, at most `max_width` pixels wide.
// False when the header does not describe the samples.
[[nodiscard]] bool develop_picture(const uint8_t* header, size_t header_size, const uint16_t* samples,
                                   size_t sample_count, uint32_t max_width, picture* out);
