// The animated grey preview of a recording: ten frames, a quarter of the
// frame size each way.
#pragma once

#include <cstddef>
#include <cstdint>

struct recording;

// Size of the preview of a W × H recording.
inline uint64_t gif_preview_size(uint64_t width, uint64_t height)
{
    uint64_t d = (width / 4) * (height / 4) + 1;
    return 10 * (d + 2 * (d / 125)) + 637;
}

// Fills `buffer` with the preview (at most `size` bytes, written in place);
// returns `size`, or 0, with the buffer all zeros, when nothing could be
// produced. Its working memory is one frame of samples (x_res × y_res × 2
// bytes) and what decoding a frame stages.
size_t write_gif_preview(const recording& rec, uint8_t* buffer, size_t size);
