// Deflicker: measures the median raw level of a frame and stores, as the
// frame's exposure bias (the DNG's BaselineExposure), the offset in stops that
// would bring that median to the target level. The samples are only read.
#pragma once

#include "base/frame_view.h"

#include <cstdint>
#include <optional>

// target is a raw level including the black level. Returns the offset in
// ten-thousandths of a stop, which the caller stores as the frame's exposure
// bias (result / 10000). None when the target or the median is at or below
// the black level (or the histogram cannot be had): the recorded bias then
// stays. The median is taken over every second sample of the frame in row
// order, from the second on; only the black level's low 16 bits count.
[[nodiscard]] std::optional<int32_t> deflicker_frame(const frame_view& frame, int32_t target);
