// Lossless JPEG fixtures from an independent encoder, DCMTK, and the camera's
// storage order of a Bayer mosaic, so that recordings with lossless-JPEG
// frames can be written and our decoder judged against streams it never made.
#pragma once

#include <cstdint>
#include <vector>

// The JPEG stream (from FF D8 to FF D9) that DCMTK's `dcmcjpeg +el +sv
// predictor` writes for width × height samples of `precision` bits (2 to 16)
// in row order; predictor 1 to 7. DCMTK's lossless codec writes the frame
// precision of the stored sample size: 8 bits up to `precision` 8, else 16
// (whatever `precision` is, 12 and 14 included). Throws
// std::runtime_error, naming the Debian package, when the tools are missing
// or fail.
std::vector<uint8_t> dcmtk_lossless_jpeg_encode(const uint16_t* samples, int width, int height,
                                                int precision, int predictor);

// Row i or column i of n in the mosaic as the camera stores it: the first
// ceil(n / 2) rows (columns) of the stored image are the mosaic's even ones,
// the rest its odd ones. `camera_position` gives the stored index of mosaic
// index i.
int camera_position(int i, int n);

// The mosaic (width × height, row order) in the camera's storage order: the
// even rows first, then the odd rows, and within each row the even columns
// first, then the odd ones. The inverse of the reordering on decoding.
std::vector<uint16_t> camera_order(const uint16_t* mosaic, int width, int height);
