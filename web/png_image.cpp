#include "web/png_image.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <new>
#include <utility>

namespace {

struct sink {
    std::string bytes;
    bool failed = false;
};

// A failed append is noted, not thrown through the C library.
void append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<sink*>(png_get_io_ptr(png));
    if (out->failed)
        return;
    try {
        out->bytes.append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        out->failed = true;
    }
}

void no_flush(png_structp) {}

}  // namespace

std::string encode_png(const uint8_t* rgb, uint32_t width, uint32_t height)
{
    if (!rgb || width == 0 || height == 0)
        return {};
    sink out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return {};
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    // libpng reports its errors by a long jump back here; nothing with a
    // destructor is made between here and the end.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append, no_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    // Fast compression: the picture is made for one look in a browser. Each
    // row is the difference from the pixel to its left (no search over the
    // filters per row) coded by Huffman codes alone, which on a developed
    // photo is more than twice as fast as the adaptive filters with level 1
    // and within a few per cent of their size.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * width * 3));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out.failed ? std::string() : std::move(out.bytes);
}
