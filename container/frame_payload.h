// Where a frame's payload lies: the bytes of its VIDF block after the 32-byte
// header and `frame_space` filler bytes, to the block's end. Computed in
// 64-bit arithmetic; a block too small for its own filler has a negative
// length and no payload.
#pragma once

#include "base/byte_source.h"
#include "container/frame_headers.h"

#include <cstdint>

struct rvf_payload {
    uint64_t offset;                // in the file holding the VIDF block
    int64_t length;                 // block_size − 32 − frame_space; may be negative
};

inline rvf_payload rvf_frame_payload(const frame_headers* fh)
{
    return {fh->vidf_offset + sizeof(rvf_vidf_header) + fh->vidf.frame_space,
            static_cast<int64_t>(fh->vidf.header.block_size) - static_cast<int64_t>(sizeof(rvf_vidf_header)) -
                static_cast<int64_t>(fh->vidf.frame_space)};
}

// The number of payload bytes the file can deliver: the payload length, cut
// at the end of the file, and 0 for a negative length.
uint64_t rvf_payload_available(const byte_source& file, const rvf_payload& payload);

// The packed path and the LZMA path of get_image_data.
bool get_image_data_packed(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes);
bool get_image_data_lzma(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes);
