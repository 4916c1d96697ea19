#include "corrections/deflicker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

std::optional<int32_t> deflicker_frame(const frame_view& frame, int32_t target)
{
    const int32_t black = frame.black_level & 0xFFFF;
    // Samples are 16-bit: beyond 16 bits per pixel every sample already falls
    // below the last bin, so the histogram stops growing there.
    const int bits = std::clamp(frame.bits_per_pixel, 0, 16);
    const int32_t limit = (1 << bits) + 1;
    std::unique_ptr<int32_t[]> hist(new (std::nothrow) int32_t[limit + 1]());
    if (!hist)
        return std::nullopt;

    // Every second sample in row order, from the second on: in each row the
    // samples whose index in the frame is odd.
    const size_t w = frame.width > 0 ? static_cast<size_t>(frame.width) : 0;
    for (int32_t y = 0; y < frame.height && w > 0; y++) {
        const uint16_t* row = frame_row(frame, y);
        for (size_t x = (static_cast<size_t>(y) * w + 1) % 2; x < w; x += 2)
            hist[std::min<int32_t>(row[x], limit)]++;
    }
    const int64_t total = (static_cast<int64_t>(frame_sample_count(frame)) * 2 - 1) / 2 / 2;
    const int64_t half = total / 2;

    int32_t median = 0;
    int64_t sum = 0;
    for (int32_t k = 0; k <= limit; k++) {
        sum += hist[k];
        if (sum > half) {
            median = k;
            break;
        }
    }

    if (target <= black || median <= black)
        return std::nullopt;
    const auto ratio = static_cast<float>(static_cast<double>(int64_t{target} - black) /
                                          static_cast<double>(median - black));
    if (!(ratio > 0.0f) || !std::isfinite(ratio))
        return std::nullopt;
    return static_cast<int32_t>(std::log(static_cast<double>(ratio)) / std::log(2.0) * 10000);
}
