// Frames and their metadata built by hand for the correction tests.
#pragma once

#include "base/frame_view.h"
#include "base/vector_lanes.h"
#include "container/frame_headers.h"
#include "corrections/frame_view_of.h"

#include <cstdint>
#include <vector>

inline frame_headers make_headers(int w, int h, int black = 2048, int white = 15000)
{
    frame_headers fh{};
    fh.rawi.x_res = static_cast<uint16_t>(w);
    fh.rawi.y_res = static_cast<uint16_t>(h);
    fh.rawi.raw_info.black_level = black;
    fh.rawi.raw_info.white_level = white;
    fh.rawi.raw_info.bits_per_pixel = 14;
    fh.rawi.raw_info.raw_width = w;
    fh.rawi.raw_info.raw_height = h;
    fh.rawi.raw_info.raw_frame_size = w * h * 14 / 8;
    fh.rawi.raw_info.exposure_bias_num = 0;
    fh.rawi.raw_info.exposure_bias_den = 1;
    return fh;
}

// A w × h frame held in row order without padding.
inline frame_view dense_view(uint16_t* samples, int w, int h, int black = 2048, int white = 15000,
                             int bits_per_pixel = 14)
{
    return frame_view{samples, w, h, w, black, white, bits_per_pixel};
}

struct frame {
    int w;
    int h;
    std::vector<uint16_t> s;

    frame(int width, int height, uint16_t fill) : w(width), h(height), s(size_t(width) * height, fill) {}
    uint16_t& at(int x, int y) { return s[size_t(y) * w + x]; }
    uint16_t at(int x, int y) const { return s[size_t(y) * w + x]; }
};

// Runs check(wide) with the 256-bit lanes in use (where the processor has
// them) and again with the 128-bit lanes only, then uses the wide ones again.
template <typename Check>
void for_lane_widths(Check check)
{
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        check(wide);
    }
    use_wide_lanes(true);
}
