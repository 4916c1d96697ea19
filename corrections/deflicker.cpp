#include "corrections/deflicker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

int32_t deflicker_frame(frame_headers* headers, int32_t target, const uint16_t* samples,
                        size_t size)
{
    rvf_raw_info& info = headers->rawi.raw_info;
    const int32_t black = info.black_level & 0xFFFF;
    // Samples are 16-bit: beyond 16 bits per pixel every sample already falls
    // below the last bin, so the histogram stops growing there.
    const int bits = std::clamp(info.bits_per_pixel, 0, 16);
    const int32_t limit = (1 << bits) + 1;
    std::unique_ptr<int32_t[]> hist(new (std::nothrow) int32_t[limit + 1]());
    if (!hist)
        return 0;

    // Every second sample, from the second on.
    const size_t n = size / 2;
    for (size_t i = 1; i < n; i += 2)
        hist[std::min<int32_t>(samples[i], limit)]++;
    const int64_t total = (static_cast<int64_t>(size) - 1) / 2 / 2;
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
        return 0;
    const auto ratio = static_cast<float>(static_cast<double>(int64_t{target} - black) /
                                          static_cast<double>(median - black));
    if (!(ratio > 0.0f) || !std::isfinite(ratio))
        return 0;
    const auto result =
        static_cast<int32_t>(std::log(static_cast<double>(ratio)) / std::log(2.0) * 10000);
    info.exposure_bias_num = result;
    info.exposure_bias_den = 10000;
    return result;
}
