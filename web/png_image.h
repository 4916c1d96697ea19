// PNG files of 8-bit RGB pictures, written with libpng.
#pragma once

#include <cstdint>
#include <string>

// The PNG file of a width x height picture of 8-bit R, G, B values in row
// order; empty when it cannot be made.
[[nodiscard]] std::string encode_png(const uint8_t* rgb, uint32_t width, uint32_t height);
