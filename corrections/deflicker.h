// Deflicker: measures the median raw level of a frame and stores, as the
// frame's exposure bias (the DNG's BaselineExposure), the offset in stops that
// would bring that median to the target level. The samples are only read.
#pragma once

#include "container/frame_headers.h"

#include <cstddef>
#include <cstdint>

// target is a raw level including the black level; size is the buffer size
// in bytes. Sets exposure_bias_num / exposure_bias_den to result / 10000 and
// returns result, in ten-thousandths of a stop. When the target or the median
// is at or below the black level (or the histogram cannot be had) the pair
// stays as recorded and the result is 0.
int32_t deflicker_frame(frame_headers* headers, int32_t target, const uint16_t* samples,
                        size_t size);
