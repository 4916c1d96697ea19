// Extraction of a frame's pixels into width × height 16-bit samples in row
// order: packed samples, LZMA-compressed packed samples or lossless JPEG.
#pragma once

#include "base/byte_source.h"
#include "container/frame_headers.h"

#include <cstddef>
#include <cstdint>

// Fills `samples` (size_bytes bytes) with the frame that `fh` describes; `file`
// is the member of the file set at position fh->file_number. True when every
// one of the size_bytes / 2 samples was written (a short payload gives zero
// samples); failures are reported on standard error, return false and leave
// the buffer as it was.
bool get_image_data(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes);

// The lossless-JPEG path of get_image_data: reads the payload, decodes it and
// puts the samples back into mosaic order.
bool get_image_data_lossless_jpeg(const frame_headers* fh, const byte_source& file, uint16_t* samples,
                                  size_t size_bytes);

// The bit unpacking of uncompressed and LZMA frames. `packed` must hold at
// least the packed size of size_bytes / 2 samples plus two 16-bit words.
void unpack_samples(const frame_headers* fh, const uint8_t* packed, uint16_t* samples, size_t size_bytes);
