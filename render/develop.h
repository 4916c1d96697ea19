// Colour development of a raw frame as its DNG describes it: the samples
// over the black level, scaled to the white level, balanced by the inverse of
// AsShotNeutral, turned from camera RGB into linear RGB on the sRGB / Rec. 709
// primaries by the inverse of the camera's D65 ColorMatrix (each row of the
// camera-from-RGB matrix normalised to sum to 1, so that white stays white),
// clipped, and encoded with the Rec. 709 transfer for video or the sRGB
// transfer for stills. The demosaic is bilinear; half and quarter sizes
// average 2 × 2 or 4 × 4 demosaiced pixels in linear light.
#pragma once

#include "base/worker_pool.h"
#include "container/frame_headers.h"

#include <cstdint>
#include <vector>

struct develop_params {
    double black = 0;
    double white = 1;
    double multipliers[3] = {1, 1, 1};   // white balance on camera RGB, the smallest 1
    double rgb_from_camera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The parameters the frame's DNG header states: its levels, AsShotNeutral
// and the D65 ColorMatrix of the camera profile.
[[nodiscard]] develop_params develop_params_of(const frame_headers& fh);

// The same with the levels taken from the DNG header the pipeline made for
// the frame (`dng`, `size` bytes), which differ from the recording's where a
// correction changed them (a dual-ISO frame has its own); the recording's
// where the header does not state them.
[[nodiscard]] develop_params develop_params_of(const frame_headers& fh, const uint8_t* dng, size_t size);

enum class transfer_curve { rec709, srgb };

// The active area of the frame as develop_frame takes it: [x1, x2) × [y1, y2)
// of the x_res × y_res samples, inside them.
struct sample_area {
    int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
[[nodiscard]] sample_area develop_area(const frame_headers& fh);

// A developed picture: width × height pixels of three 8-bit R'G'B' values.
struct developed_image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

// Develops the active area of the frame (`samples`: x_res × y_res, RGGB at
// the active area's top-left corner) at 1/scale of its size, scale 1, 2 or
// 4; sizes are rounded down to even numbers of pixels. Empty when the area
// holds no whole pixel at that scale.
// Bands of rows run on `pool` too when one is given.
[[nodiscard]] developed_image develop_frame(const frame_headers& fh, const develop_params& params,
                                            const uint16_t* samples, int scale, transfer_curve curve,
                                            worker_pool* pool = nullptr);

// develop_frame with the parameters of the frame's headers and Rec. 709.
[[nodiscard]] developed_image develop_frame(const frame_headers& fh, const uint16_t* samples, int scale,
                                            worker_pool* pool = nullptr);

// The size develop_frame gives the frame at that scale (0 × 0 for none).
void developed_size(const frame_headers& fh, int scale, uint32_t* width, uint32_t* height);

// The Rec. 709 and sRGB transfers of linear light in [0, 1].
[[nodiscard]] double rec709_encode(double linear);
[[nodiscard]] double srgb_encode(double linear);

// Players that are not told the matrix of 4:2:2 video take Rec. 709 for
// pictures taller than 576 lines and Rec. 601 for the others; the proxy
// follows them.
[[nodiscard]] bool uyvy_uses_rec709(uint32_t width, uint32_t height);

// The picture as 8-bit 4:2:2 UYVY in limited range (Y 16–235, Cb and Cr
// 16–240, each pair of pixels sharing the mean of their chroma), with the
// matrix above: width × height × 2 bytes.
void developed_to_uyvy(const developed_image& img, uint8_t* out);
