// The preview is written without compression: every pixel is one literal
// 8-bit LZW code (minimum code size 7, so the clear code is 128 and the end
// code 129), and a clear code before every run of 125 pixels keeps the code
// table from growing to 9-bit codes. The file size therefore depends on the
// frame size alone (gif_preview_size). Grey levels follow the square of a
// logarithmic curve over the ten stops above the black level.
#include "outputs/gif_preview.h"

#include "base/messages.h"
#include "container/frame_budget.h"
#include "container/image_data.h"
#include "container/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int frames_shown = 10;
constexpr int grey_levels = 128;
constexpr int run_length = 125;
constexpr uint8_t clear_code = 128;
constexpr uint8_t end_code = 129;
constexpr uint16_t frame_delay = 50;        // hundredths of a second
constexpr size_t grey_table_size = 1024;    // indexed by sample / 16

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// Appends bytes to the working buffer; the layout is computed so that the
// buffer always has room, and a write past its end is dropped, not made.
struct gif_writer {
    uint8_t* data;
    size_t size;
    size_t at = 0;

    void byte(uint8_t b)
    {
        if (at < size)
            data[at] = b;
        at++;
    }
    void u16(uint16_t v)
    {
        byte(static_cast<uint8_t>(v & 0xFF));
        byte(static_cast<uint8_t>(v >> 8));
    }
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++)
            byte(b[i]);
    }
};

// Entry i covers the samples 16 i to 16 i + 15: 0 up to the black level,
// then v × v / 510 with v = trunc(log2(i − z) × 255 / 10), in single precision.
void build_grey_table(uint8_t table[grey_table_size], int32_t black_level)
{
    uint32_t z = static_cast<uint16_t>(black_level) / 16;
    for (uint32_t i = 0; i < grey_table_size; i++) {
        if (i <= z) {
            table[i] = 0;
            continue;
        }
        int v = static_cast<int>(std::log2(static_cast<float>(i - z)) * 255.0f / 10.0f);
        table[i] = static_cast<uint8_t>(v * v / 510);
    }
}

void write_screen(gif_writer& out, uint16_t w, uint16_t h)
{
    out.bytes("GIF89a", 6);
    out.u16(w);
    out.u16(h);
    out.byte(0xF6);     // global colour table of 128 entries, 8-bit colour resolution
    out.byte(0);        // background colour index
    out.byte(0);        // pixel aspect ratio
    for (int k = 0; k < grey_levels; k++) {
        uint8_t grey = static_cast<uint8_t>(2 * k);
        out.byte(grey);
        out.byte(grey);
        out.byte(grey);
    }
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x00, 0x00, 0x00};
    out.bytes(loop, sizeof loop);
}

// One frame record: graphic control extension, image descriptor, and the
// pixels at row 4y, column 4x + 1 of the frame (a green sample in RGGB).
void write_frame(gif_writer& out, const uint16_t* samples, uint32_t width, uint16_t w, uint16_t h,
                 const uint8_t table[grey_table_size])
{
    const uint8_t control[] = {0x21, 0xF9, 0x04, 0x00, frame_delay & 0xFF, frame_delay >> 8, 0x00, 0x00};
    out.bytes(control, sizeof control);
    out.byte(0x2C);
    out.u16(0);
    out.u16(0);
    out.u16(w);
    out.u16(h);
    out.byte(0x00);
    out.byte(7);        // LZW minimum code size

    uint64_t pixels = uint64_t{w} * h;     // still to write
    int in_run = 0;
    for (uint32_t y = 0; y < h; y++) {
        const uint16_t* row = samples + uint64_t{4} * y * width;
        for (uint32_t x = 0; x < w; x++) {
            if (in_run == 0) {  // a sub-block: its size, the clear code, up to 125 pixels
                out.byte(static_cast<uint8_t>(pixels >= run_length ? run_length + 1 : pixels + 2));
                out.byte(clear_code);
            }
            out.byte(table[std::min<size_t>(row[4 * x + 1] / 16, grey_table_size - 1)]);
            pixels--;
            if (++in_run == run_length)
                in_run = 0;
        }
    }
    if (in_run == 0) {  // every run was full: the end code gets a sub-block of its own
        out.byte(2);
        out.byte(clear_code);
    }
    out.byte(end_code);
    out.byte(0x00);     // block terminator
}

}  // namespace

size_t write_gif_preview(const recording& rec, uint8_t* buffer, size_t size)
{
    std::memset(buffer, 0, size);
    frame_headers first;
    if (!recording_frame_headers(rec, 0, &first))
        return 0;

    uint32_t width = first.rawi.x_res;
    uint32_t height = first.rawi.y_res;
    uint16_t w = static_cast<uint16_t>(width / 4);
    uint16_t h = static_cast<uint16_t>(height / 4);
    uint32_t frames = rec.frame_count;
    if (w == 0 || h == 0 || first.file_number >= rec.files.size() ||
        !rvf_frame_buffer_allowed("write_gif_preview", &first, rec.files[first.file_number]))
        return 0;

    uint8_t table[grey_table_size];
    build_grey_table(table, first.rawi.raw_info.black_level);

    // The file is written straight into the caller's buffer; what would not
    // fit is dropped, and then no file is made.
    uint64_t file_size = gif_preview_size(width, height);
    size_t frame_bytes = rvf_frame_bytes(&first);
    std::unique_ptr<uint16_t, free_deleter> samples(static_cast<uint16_t*>(std::calloc(frame_bytes, 1)));
    if (!samples)
        return 0;

    gif_writer out{buffer, size};
    write_screen(out, w, h);
    int written = 0;
    for (int k = 0; k < frames_shown; k++) {
        uint32_t n = static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(k)} * frames / frames_shown);
        frame_headers fh;
        // A frame whose geometry differs from frame 0 would not fit the
        // frame buffer; it is left out like a frame that cannot be read.
        if (!recording_frame_headers(rec, n, &fh) || fh.file_number >= rec.files.size() ||
            fh.rawi.x_res != width || fh.rawi.y_res != height) {
            msg_error("GIF Error: could not get RVF frame headers\n");
            continue;
        }
        get_image_data(&fh, rec.files[fh.file_number], samples.get(), frame_bytes);
        write_frame(out, samples.get(), width, w, h, table);
        written++;
    }
    out.byte(0x3B);

    // No frame at all, or a buffer too small for the whole file, is no GIF.
    if (written == 0 || out.at > size || out.at > file_size) {
        std::memset(buffer, 0, size);
        return 0;
    }
    return size;
}
