// One frame as the image code sees it: 16-bit samples in rows, the frame's
// size, the distance from one row to the next, and the levels that give the
// samples their meaning. The corrections and the dual-ISO merge take this
// record instead of the recording's metadata, so they can work on any
// buffer: a frame as decoded, a region of a larger buffer, a test's pattern.
//
// A view does not own its samples. Rows are `pitch` samples apart, pitch at
// least width; the samples of row y are samples[y × pitch] to
// samples[y × pitch + width − 1], and the code never touches the samples
// between the end of one row and the start of the next.
#pragma once

#include <cstddef>
#include <cstdint>

struct frame_view {
    uint16_t* samples = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;              // samples from the start of a row to the next
    int32_t black_level = 0;
    int32_t white_level = 0;
    int32_t bits_per_pixel = 0;     // significant bits of a sample as recorded
};

inline uint16_t* frame_row(const frame_view& f, int32_t y)
{
    return f.samples + static_cast<ptrdiff_t>(y) * f.pitch;
}

// Number of samples inside the frame (width × height, never negative).
inline size_t frame_sample_count(const frame_view& f)
{
    if (f.width <= 0 || f.height <= 0)
        return 0;
    return static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
}
