// How large a frame's sample buffer may be. The buffer of a frame is
// x_res × y_res × 2 bytes, whatever its payload holds, so a damaged RAWI
// block (65535 × 65535 over a payload of a few bytes) would have every
// renderer allocate 8 GiB for a frame of zeros. Every path that allocates a
// frame buffer asks here first. Buffers up to a fixed ceiling, far above any
// sensor's frame, are always allowed; a larger one only when the payload the
// file actually holds could fill it: packed and lossless-JPEG payloads give at
// most 16 sample bytes per payload byte (1-bit samples; every JPEG difference
// takes at least one bit), while LZMA turns flat content into a stream some
// thousand times smaller than its packed samples, so its allowance is large.
// The sizes that listings report stay the formulas over the frame size.
#pragma once

#include "base/byte_source.h"
#include "container/frame_headers.h"

#include <cstdint>

constexpr uint64_t RVF_FRAME_BYTES_CEILING = uint64_t{256} << 20;
constexpr uint64_t RVF_PLAIN_EXPANSION = 16;
constexpr uint64_t RVF_LZMA_EXPANSION = 16384;

// x_res × y_res × 2, the size of the frame's sample buffer.
inline uint64_t rvf_frame_bytes(const frame_headers* fh)
{
    return uint64_t{fh->rawi.x_res} * fh->rawi.y_res * 2;
}

// The largest sample buffer allowed for a frame whose payload holds
// `payload_bytes` bytes in the file.
uint64_t rvf_frame_bytes_allowed(const frame_headers* fh, uint64_t payload_bytes);

// True when the frame's sample buffer may be allocated; `file` is the member
// of the file set that holds the frame. Otherwise prints a line that starts
// with `caller` and returns false.
bool rvf_frame_buffer_allowed(const char* caller, const frame_headers* fh, const byte_source& file);
