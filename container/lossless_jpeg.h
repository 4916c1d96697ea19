// Decoder for the lossless JPEG (process 14, SOF3) streams that hold the
// pixels of compressed frames.
#pragma once

#include <cstddef>
#include <cstdint>

struct ljpeg_state;

enum : int { LJPEG_OK = 0, LJPEG_CORRUPT = -1, LJPEG_NO_MEMORY = -2 };

// Parses the stream up to its scan and prepares decoding. On success returns
// LJPEG_OK with *state set and the image's width, height and precision;
// otherwise an error code and *state nullptr.
int ljpeg_open(const uint8_t* stream, size_t length, ljpeg_state** state,
               int* width, int* height, int* precision);

// Decodes the scan into `out` (width × height samples, row after row);
// `out_count` is the number of samples `out` can hold.
int ljpeg_decode(ljpeg_state* state, uint16_t* out, size_t out_count);

void ljpeg_release(ljpeg_state* state);
