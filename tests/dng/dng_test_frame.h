// Test helpers: a frame_headers record built by hand (a 1920 × 1080 5D Mark III
// frame at 25 fps) and a small bounds-checked reader of the header's TIFF
// directories.
#pragma once

#include "base/byte_view.h"
#include "container/frame_headers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

inline void set_text(char* field, size_t width, const char* text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

inline frame_headers test_frame()
{
    frame_headers fh{};
    std::memcpy(fh.file_header.block_type, "RVFI", 4);
    fh.file_header.fps_numerator = 25;
    fh.file_header.fps_denominator = 1;
    std::memcpy(fh.vidf.header.block_type, "VIDF", 4);
    fh.vidf.header.timestamp = 40000000;
    fh.vidf.frame_number = 1000;
    fh.rawi.x_res = 1920;
    fh.rawi.y_res = 1080;
    fh.rawi.raw_info.black_level = 2048;
    fh.rawi.raw_info.white_level = 15000;
    fh.rawi.raw_info.active_y2 = 1080;
    fh.rawi.raw_info.active_x2 = 1920;
    fh.rtci.header.timestamp = 10000000;
    fh.rtci.year = 124;
    fh.rtci.month = 5;
    fh.rtci.day = 14;
    fh.rtci.hour = 10;
    fh.rtci.minute = 20;
    fh.rtci.second = 5;
    set_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name, "Canon EOS 5D Mark III");
    fh.expo.iso = 400;
    fh.expo.shutter_us = 20000;
    fh.lens.aperture = 280;
    fh.lens.focal_length = 50;
    fh.lens.focal_distance = 3;
    set_text(fh.lens.lens_name, sizeof fh.lens.lens_name, "EF24-105mm f/4L IS USM");
    fh.wbal.wb_mode = 6;
    fh.wbal.gain_red = 2048;
    fh.wbal.gain_green = 1024;
    fh.wbal.gain_blue = 1600;
    return fh;
}

struct tiff_entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;
};

inline size_t tiff_type_size(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 7: return 1;
    case 3: return 2;
    case 4: return 4;
    case 5: case 10: return 8;
    default: return 0;
    }
}

inline uint16_t read16(byte_view v, size_t offset)
{
    uint16_t x = 0;
    v.get(offset, x);
    return x;
}

inline uint32_t read32(byte_view v, size_t offset)
{
    uint32_t x = 0;
    v.get(offset, x);
    return x;
}

// The entries of the directory at `offset`; empty when it does not fit.
inline std::vector<tiff_entry> read_ifd(byte_view v, size_t offset)
{
    std::vector<tiff_entry> out;
    uint16_t n = 0;
    if (!v.get(offset, n) || !v.has(offset + 2, 12 * size_t{n} + 4))
        return out;
    for (size_t i = 0; i < n; i++) {
        size_t e = offset + 2 + 12 * i;
        out.push_back({read16(v, e), read16(v, e + 2), read32(v, e + 4), read32(v, e + 8)});
    }
    return out;
}

inline std::optional<tiff_entry> find_tag(const std::vector<tiff_entry>& ifd, uint16_t tag)
{
    for (const tiff_entry& e : ifd)
        if (e.tag == tag)
            return e;
    return std::nullopt;
}

// Where IFD0's ExifIFD entry points; 0 without one.
inline size_t exif_ifd_offset(byte_view, const std::vector<tiff_entry>& ifd0)
{
    std::optional<tiff_entry> e = find_tag(ifd0, 0x8769);
    return e ? e->value : 0;
}

inline bool has_serial(const frame_headers& fh)
{
    return fh.idnt.camera_serial[0] != '\0';
}

// Where the value of `e` lies in the file: its entry field or the data area.
// Only meaningful for values outside their entry (more than 4 bytes).
inline size_t value_bytes(const tiff_entry& e)
{
    return tiff_type_size(e.type) * e.count;
}

// The value bytes of `e` (from the entry when they fit, else from the file).
inline std::vector<uint8_t> entry_data(byte_view v, const tiff_entry& e)
{
    size_t n = value_bytes(e);
    std::vector<uint8_t> out(n);
    if (n <= 4)
        std::memcpy(out.data(), &e.value, n);
    else if (!v.copy(e.value, out.data(), n))
        out.clear();
    return out;
}

inline uint32_t word_at(const std::vector<uint8_t>& bytes, size_t i)
{
    uint32_t x = 0;
    byte_view{bytes.data(), bytes.size()}.get(4 * i, x);
    return x;
}

inline std::string entry_text(byte_view v, const tiff_entry& e)
{
    std::vector<uint8_t> d = entry_data(v, e);
    std::string s(d.begin(), d.end());
    if (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}
