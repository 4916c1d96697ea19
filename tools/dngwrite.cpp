// dngwrite: writes a DNG file from raw samples and frame metadata given on the
// command line, so that outside raw readers can judge the DNG header.
//
//   dngwrite IN.raw OUT.dng width=W height=H [key=value ...]
//
// IN.raw holds W × H unsigned 16-bit little-endian samples in row order, red
// at (0, 0); they follow the 65536-byte header unchanged. Keys (all optional
// but width and height): camera, lens, reel, black, white, active=Y1,X1,Y2,X2
// (default the whole frame), crop=X,Y, wb_mode, kelvin, gains=R,G,B, fps (the
// frame-rate setting), fps_num, fps_den (the recording's rate, default 25/1),
// frame, iso, shutter_us, aperture, focal_length, focal_distance,
// bias=NUM,DEN, rtci=YEAR,MONTH,DAY,HOUR,MINUTE,SECOND (years since 1900,
// months from 0; the clock block's timestamp is 0), vidf_us (the frame's
// timestamp in microseconds), serial (the camera's serial number). With rtci
// the frame has a clock block.
#include "base/messages.h"
#include "dng/dng_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fills a frame_headers from the key=value arguments, lets write_dng_header turn it into a header
// block and writes that block with the samples behind it. main sets the defaults, then apply takes
// the arguments in their order, so a repeated key keeps its last value. The size check and the
// default active area come after the arguments, since width and height may stand anywhere among
// them. The samples are read and the header is built before the output is opened, so a failure up
// to then leaves an existing file alone.
struct file_closer {
    // unique_ptr calls this only for a non-null pointer. The result of fclose is lost here, which
    // is why main closes the output itself.
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Comma-separated integers, exactly `count` of them.
bool parse_list(const std::string& text, size_t count, std::vector<long long>& out)
{
    out.clear();
    const char* p = text.c_str();
    while (out.size() < count) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // look like a new one.
        errno = 0;
        // Base 0 reads the usual C prefixes: 0x10 is 16 and 010 is 8.
        long long v = std::strtoll(p, &end, 0);
        // end stays at p when there is no number to read, as in an empty value or between two
        // commas.
        if (end == p || errno)
            return false;
        out.push_back(v);
        p = end;
        if (*p == ',')
            p++;
        else
            break;
    }
    // Too few numbers fail on the size, and leftover text fails on the end test: with a count of
    // 2, "1,2,3" stops at the "3".
    return out.size() == count && *p == '\0';
}

// Clears the whole field first, so a shorter text is padded with zeros. A text as long as the
// field or longer fills it completely, with no NUL at the end.
void set_text(char* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

bool apply(frame_headers& fh, double& fps, std::string& reel, const std::string& key, const std::string& value)
{
    rvf_raw_info& raw = fh.rawi.raw_info;
    // The keys that take more than one number. The branches below index v by these counts, so a
    // branch that reads v[3] needs a 4 here; a key not listed takes one number.
    static const std::pair<const char*, size_t> counts[] = {{"active", 4}, {"crop", 2}, {"gains", 3},
                                                            {"bias", 2},   {"rtci", 6}};
    size_t count = 1;
    for (auto [name, n] : counts)
        if (key == name)
            count = n;
    // The text keys return before parse_list, which would refuse anything but integers.
    if (key == "camera") {
        set_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name, value);
        return true;
    }
    if (key == "serial") {
        set_text(fh.idnt.camera_serial, sizeof fh.idnt.camera_serial, value);
        return true;
    }
    if (key == "lens") {
        set_text(fh.lens.lens_name, sizeof fh.lens.lens_name, value);
        return true;
    }
    if (key == "reel") {
        reel = value;
        return true;
    }
    if (key == "fps") {
        // fps is read apart from the integer keys because it may have a fraction. An end still at
        // the start means no number was read, and "25x" leaves it at the "x"; both are refused.
        char* end = nullptr;
        fps = std::strtod(value.c_str(), &end);
        return end != value.c_str() && *end == '\0';
    }
    std::vector<long long> v;
    if (!parse_list(value, count, v))
        return false;
    if (key == "width") fh.rawi.x_res = static_cast<uint16_t>(v[0]);
    else if (key == "height") fh.rawi.y_res = static_cast<uint16_t>(v[0]);
    else if (key == "black") raw.black_level = static_cast<int32_t>(v[0]);
    else if (key == "white") raw.white_level = static_cast<int32_t>(v[0]);
    else if (key == "active") {
        // The row comes before the column in both corners, while crop below takes X first.
        raw.active_y1 = static_cast<int32_t>(v[0]);
        raw.active_x1 = static_cast<int32_t>(v[1]);
        raw.active_y2 = static_cast<int32_t>(v[2]);
        raw.active_x2 = static_cast<int32_t>(v[3]);
    } else if (key == "crop") {
        raw.crop_x = static_cast<int32_t>(v[0]);
        raw.crop_y = static_cast<int32_t>(v[1]);
    } else if (key == "bias") {
        raw.exposure_bias_num = static_cast<int32_t>(v[0]);
        raw.exposure_bias_den = static_cast<int32_t>(v[1]);
    } else if (key == "wb_mode") fh.wbal.wb_mode = static_cast<uint32_t>(v[0]);
    else if (key == "kelvin") fh.wbal.kelvin = static_cast<uint32_t>(v[0]);
    else if (key == "gains") {
        fh.wbal.gain_red = static_cast<uint32_t>(v[0]);
        fh.wbal.gain_green = static_cast<uint32_t>(v[1]);
        fh.wbal.gain_blue = static_cast<uint32_t>(v[2]);
    } else if (key == "fps_num") fh.file_header.fps_numerator = static_cast<uint32_t>(v[0]);
    else if (key == "fps_den") fh.file_header.fps_denominator = static_cast<uint32_t>(v[0]);
    else if (key == "frame") fh.vidf.frame_number = static_cast<uint32_t>(v[0]);
    else if (key == "vidf_us") fh.vidf.header.timestamp = static_cast<uint64_t>(v[0]);
    else if (key == "iso") fh.expo.iso = static_cast<uint32_t>(v[0]);
    else if (key == "shutter_us") fh.expo.shutter_us = static_cast<uint64_t>(v[0]);
    else if (key == "aperture") fh.lens.aperture = static_cast<uint16_t>(v[0]);
    else if (key == "focal_length") fh.lens.focal_length = static_cast<uint16_t>(v[0]);
    else if (key == "focal_distance") fh.lens.focal_distance = static_cast<uint16_t>(v[0]);
    else if (key == "rtci") {
        uint16_t* fields[6] = {&fh.rtci.year, &fh.rtci.month, &fh.rtci.day,
                               &fh.rtci.hour, &fh.rtci.minute, &fh.rtci.second};
        // main starts from zeroed headers, so this tag is what sets a given clock block apart from
        // an absent one.
        std::memcpy(fh.rtci.header.block_type, "RTCI", 4);
        for (int i = 0; i < 6; i++)
            *fields[i] = static_cast<uint16_t>(v[i]);
    } else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        msg_error("usage: dngwrite IN.raw OUT.dng width=W height=H [key=value ...]\n");
        return 1;
    }
    // Zeroes the fields, so a key that is not given leaves 0 apart from the defaults set below.
    frame_headers fh{};
    fh.file_header.fps_numerator = 25;
    fh.file_header.fps_denominator = 1;
    fh.rawi.raw_info.white_level = 65535;
    // Marks the active area as not given; it cannot be filled in yet because the frame size is
    // still unknown.
    fh.rawi.raw_info.active_y2 = -1;
    double fps = 0.0;
    std::string reel = "/dngwrite.RVF";
    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        // The first "=" splits the argument, so a value may hold more of them: "lens=a=b" gives
        // the text "a=b". With nothing after the "=", the value is empty.
        size_t eq = arg.find('=');
        if (eq == std::string::npos || !apply(fh, fps, reel, arg.substr(0, eq), arg.substr(eq + 1))) {
            msg_error("dngwrite: bad argument '%s'\n", argv[i]);
            return 1;
        }
    }
    if (fh.rawi.x_res == 0 || fh.rawi.y_res == 0) {
        msg_error("dngwrite: width and height are required\n");
        return 1;
    }
    // Without an active key the first corner is still (0, 0) from the zeroed headers, so setting
    // the second one covers the whole frame.
    if (fh.rawi.raw_info.active_y2 == -1) {
        fh.rawi.raw_info.active_y2 = fh.rawi.y_res;
        fh.rawi.raw_info.active_x2 = fh.rawi.x_res;
    }

    // Starting with size_t keeps the product out of int: sides of 65535 give 8589672450 bytes,
    // more than 32 bits hold.
    size_t sample_bytes = size_t{fh.rawi.x_res} * fh.rawi.y_res * 2;
    // One byte more than needed, so that the read below can notice a file that is too long. For a
    // 2 × 2 frame it asks for 9 bytes: a fitting file gives 8, a longer one gives 9 and is
    // refused.
    std::vector<uint8_t> samples(sample_bytes + 1);
    file_ptr in(std::fopen(argv[1], "rb"));
    if (!in) {
        msg_error("dngwrite: fopen('%s') error: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (std::fread(samples.data(), 1, samples.size(), in.get()) != sample_bytes) {
        msg_error("dngwrite: '%s' does not hold %zu bytes of samples\n", argv[1], sample_bytes);
        return 1;
    }

    std::vector<uint8_t> header(DNG_HEADER_SIZE);
    if (write_dng_header(&fh, header.data(), header.size(), fps, reel.c_str()) != DNG_HEADER_SIZE) {
        msg_error("dngwrite: write_dng_header failed\n");
        return 1;
    }
    file_ptr out(std::fopen(argv[2], "wb"));
    if (!out) {
        msg_error("dngwrite: fopen('%s') error: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Stops at the first failure, header before samples. Closing is part of the test because
    // buffered data may fail to be written only then; release() gives up ownership, so that
    // file_closer does not close the file a second time. If a write fails earlier, out still owns
    // the file and closes it on return.
    if (std::fwrite(header.data(), 1, header.size(), out.get()) != header.size() ||
        std::fwrite(samples.data(), 1, sample_bytes, out.get()) != sample_bytes ||
        std::fclose(out.release()) != 0) {
        msg_error("dngwrite: write('%s') error: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    return 0;
}
