// The bridge between a recording's frame metadata and the image code: the
// frame view of a decoded frame, where it lies on the sensor, and the two
// header fields that corrections compute (the levels after a dual-ISO merge,
// the exposure bias of the deflicker), written back by the caller so that the
// DNG header built afterwards states them.
#pragma once

#include "base/frame_view.h"
#include "container/frame_headers.h"
#include "corrections/focus_pixels.h"

#include <cstdint>

// The x_res × y_res frame in row order (pitch x_res) with the recorded
// black and white levels and bits per pixel.
frame_view frame_view_of(const frame_headers& fh, uint16_t* samples);

// The camera model and sensor size of the IDNT and RAWI blocks, the crop
// offset of the VIDF block.
frame_on_sensor frame_on_sensor_of(const frame_headers& fh);

// Copies the view's black and white levels into the frame's metadata.
void store_levels(frame_headers& fh, const frame_view& view);

// Stores `bias` ten-thousandths of a stop as the frame's exposure bias
// (exposure_bias_num / exposure_bias_den = bias / 10000).
void store_exposure_bias(frame_headers& fh, int32_t bias);
