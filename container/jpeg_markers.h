// JPEG markers as the lossless decoder meets them: a marker is the byte
// JPEG_MARKER_PREFIX followed by its code. Inside entropy-coded data the same
// byte is followed by a stuffed zero, which is not part of the data.
#pragma once

#include <cstdint>

constexpr uint8_t JPEG_MARKER_PREFIX = 0xFF;

// Marker codes.
constexpr uint8_t JPEG_SOF3 = 0xC3;   // start of frame, lossless, Huffman coded
constexpr uint8_t JPEG_DHT = 0xC4;    // define Huffman tables
constexpr uint8_t JPEG_SOI = 0xD8;    // start of image
constexpr uint8_t JPEG_EOI = 0xD9;    // end of image
constexpr uint8_t JPEG_SOS = 0xDA;    // start of scan
