// DNG header writer. Layout: TIFF header at 0, IFD0 at 8, the EXIF IFD right
// after it, then the data area in the order of the entries that use it, zeros
// up to DNG_HEADER_SIZE where the samples begin. Without a serial number and
// a clock block IFD0 has 40 entries, the EXIF IFD 11 at 494 and the data area
// starts at 632.
// Values of at most four bytes stand in their entries; longer ones go to the
// data area, every item there starting on an even offset.
#include "dng/dng_header.h"

#include "dng/camera_profiles.h"
#include "dng/dng_time.h"
#include "dng/tiff_tags.h"
#include "dng/white_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

constexpr size_t ifd0_offset = 8;
// IFD0 has 40 entries, and one more (CameraSerialNumber) when the recording
// names the camera's serial number. The EXIF IFD follows it with 11 entries,
// and up to three more: DateTimeOriginal and SubSecTimeOriginal when the
// recording has a clock block, BodySerialNumber with the serial number. The
// data area follows the EXIF IFD. The samples stay at DNG_HEADER_SIZE.
constexpr uint16_t ifd0_base_entries = 40;
constexpr uint16_t exif_base_entries = 11;

constexpr size_t ifd_end(size_t offset, uint16_t entries)
{
    return offset + 2 + 12 * size_t{entries} + 4;
}

static_assert(ifd_end(ifd0_offset, ifd0_base_entries) == 494);
static_assert(ifd_end(494, exif_base_entries) == 632);

// The largest data area: both directories with every optional entry, four
// camera texts (name twice, serial twice) and the lens name of at most 33
// bytes (each padded to 34), Software, DateTime twice, the reel name and the
// fixed binary items.
static_assert(ifd_end(ifd_end(ifd0_offset, ifd0_base_entries + 1), exif_base_entries + 3) + 6 * 34 + 6 + 2 * 20 +
                  (DNG_MAX_REEL_NAME + 2) + 16 + 4 * 72 + 24 + 8 + 16 + 8 + 8 + 8 + 6 * 8 <=
              DNG_HEADER_SIZE);

// Two independent cursors over one buffer: `entry` is set anew for each IFD, while `data` runs on
// through both. The helpers that advance them make no bounds test, so the size sum asserted above
// has to cover every item that is added.
struct tiff_builder {
    uint8_t* buf;                   // DNG_HEADER_SIZE bytes, zeroed
    size_t entry;                   // where the next entry goes
    size_t data;                    // end of the data area
};

// Stored byte by byte, low byte first, to match the "II" mark of the TIFF header whatever the byte
// order of the host. It also spares the aligned access that a 16-bit or 32-bit store could need.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The count is written up front and not checked against the entries that follow: exactly `entries`
// calls that add one must come before the next IFD begins. The offset of the next IFD is never
// written; its zero bytes mean that there is none.
void begin_ifd(tiff_builder& b, size_t offset, uint16_t entries)
{
    put16(b.buf + offset, entries);
    b.entry = offset + 2;
}

// An entry whose value fits the 4-byte field; `value` is left-aligned there.
void add_entry(tiff_builder& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    uint8_t* e = b.buf + b.entry;
    put16(e, tag);
    put16(e + 2, type);
    put32(e + 4, count);
    put32(e + 8, value);
    b.entry += 12;
}

// The first value takes the low half, which the little-endian store puts first in the file: 1920
// and 1080 are stored as 80 07 38 04.
void add_short_pair(tiff_builder& b, uint16_t tag, uint16_t first, uint16_t second)
{
    add_entry(b, tag, TIFF_SHORT, 2, static_cast<uint32_t>(first) | static_cast<uint32_t>(second) << 16);
}

// Bytes in the entry when they fit, else appended to the data area.
void add_bytes(tiff_builder& b, uint16_t tag, uint16_t type, uint32_t count, const void* bytes, size_t length)
{
    // The bytes decide where a value goes, not the element count: one rational has count 1 but 8
    // bytes, so it goes to the data area.
    if (length <= 4) {
        uint8_t field[4] = {0, 0, 0, 0};
        if (length)
            std::memcpy(field, bytes, length);
        // Packing the first byte lowest undoes the byte order of put32, so the bytes land in the
        // file in their original order.
        add_entry(b, tag, type, count, field[0] | field[1] << 8 | field[2] << 16 | static_cast<uint32_t>(field[3]) << 24);
        return;
    }
    add_entry(b, tag, type, count, static_cast<uint32_t>(b.data));
    std::memcpy(b.buf + b.data, bytes, length);
    // An odd length is followed by one zero byte, which keeps the next item on an even offset; the
    // area itself starts at the even 632.
    b.data += length + (length & 1);
}

// ASCII with its terminating zero (the buffer is zeroed, so the zero is there).
void add_text(tiff_builder& b, uint16_t tag, std::string_view text)
{
    // The terminating zero counts towards the four bytes: three characters still fit the entry,
    // while four need five bytes and go to the data area.
    if (text.size() + 1 <= 4) {
        add_bytes(b, tag, TIFF_ASCII, 1 + static_cast<uint32_t>(text.size()), text.data(), text.size());
        return;
    }
    add_entry(b, tag, TIFF_ASCII, 1 + static_cast<uint32_t>(text.size()), static_cast<uint32_t>(b.data));
    std::memcpy(b.buf + b.data, text.data(), text.size());
    // Terminator first, then padding: "RVFFS" advances by 6 and needs none, a text of four
    // characters advances by 5 and then by 1.
    b.data += text.size() + 1;
    b.data += b.data & 1;
}

// Rationals as numerator, denominator pairs; signed ones pass their bits.
void add_rationals(tiff_builder& b, uint16_t tag, uint16_t type, const uint32_t* words, size_t count)
{
    // Room for nine rationals, the size of a matrix; `count` must not exceed that.
    uint8_t bytes[18 * 4];
    for (size_t i = 0; i < 2 * count; i++)
        put32(bytes + 4 * i, words[i]);
    add_bytes(b, tag, type, static_cast<uint32_t>(count), bytes, 8 * count);
}

void add_rational(tiff_builder& b, uint16_t tag, uint16_t type, uint32_t numerator, uint32_t denominator)
{
    const uint32_t words[2] = {numerator, denominator};
    add_rationals(b, tag, type, words, 1);
}

// Negative elements go through unsigned words unchanged in their bits, and the SRATIONAL type
// makes a reader take them as signed again.
void add_matrix(tiff_builder& b, uint16_t tag, const int32_t (&matrix)[9])
{
    uint32_t words[18];
    for (int i = 0; i < 9; i++) {
        words[2 * i] = static_cast<uint32_t>(matrix[i]);
        words[2 * i + 1] = camera_matrix_denominator;
    }
    add_rationals(b, tag, TIFF_SRATIONAL, words, 9);
}

// SHORT fields keep the low 16 bits, as the 16-bit type stores them.
uint16_t low16(int64_t v)
{
    return static_cast<uint16_t>(v);
}

uint32_t bits(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// The view points into the frame headers and copies nothing, so it may be used only as long as
// they live.
std::string_view text_field(const char* field, size_t width)
{
    return {field, rvf_text_length(field, width)};
}

struct frame_rate {
    uint32_t numerator;
    uint32_t denominator;
};

// The setting in thousandths when positive, else the recording's own rate.
frame_rate dng_frame_rate(const frame_headers& fh, double fps)
{
    // The cap keeps the conversion to a 32-bit integer in range for huge settings. A setting of 25
    // gives 25000/1000; zero, negative and NaN settings fail the test and fall through to the
    // recording's rate.
    if (fps > 0.0)
        return {bits(static_cast<int32_t>(std::min(fps * 1000.0, 2147483647.0))), 1000};
    return {fh.file_header.fps_numerator, fh.file_header.fps_denominator};
}

}  // namespace

size_t write_dng_header(frame_headers* fh, uint8_t* dest, size_t dest_size, double fps, const char* reel_name,
                        const frame_headers* clock_origin)
{
    if (!fh || !dest)
        return 0;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[DNG_HEADER_SIZE]());
    if (!work)
        return 0;

    tiff_builder b{work.get(), 0, 0};
    static constexpr uint8_t tiff_header[8] = {'I', 'I', 42, 0, ifd0_offset, 0, 0, 0};
    std::memcpy(b.buf, tiff_header, sizeof tiff_header);

    std::string_view camera_name = text_field(fh->idnt.camera_name, sizeof fh->idnt.camera_name);
    std::string_view make = camera_name.substr(0, camera_name.find(' '));
    std::string_view serial = text_field(fh->idnt.camera_serial, sizeof fh->idnt.camera_serial);
    bool has_clock = rvf_tag_is(fh->rtci.header.block_type, "RTCI");
    uint16_t ifd0_entries = ifd0_base_entries + (serial.empty() ? 0 : 1);
    uint16_t exif_entries = exif_base_entries + (has_clock ? 2 : 0) + (serial.empty() ? 0 : 1);
    size_t exif_offset = ifd_end(ifd0_offset, ifd0_entries);
    const camera_resolution& resolution = camera_resolution_row(camera_name);
    const camera_profile& profile = camera_profile_row(camera_name);

    rvf_raw_info& raw = fh->rawi.raw_info;
    int64_t x_res = fh->rawi.x_res;
    int64_t y_res = fh->rawi.y_res;

    // Anamorphic test on the active area as recorded.
    int64_t w = static_cast<int64_t>(raw.active_x2) - raw.active_x1;
    int64_t h = static_cast<int64_t>(raw.active_y2) - raw.active_y1;
    bool anamorphic = h != 0 && static_cast<double>(w) / static_cast<double>(h) > 2.0 && h <= 720;
    uint32_t x_scale = 1, y_scale = 1;
    if (anamorphic) {
        x_scale = 3;
        y_scale = 5;
    } else if (w < 2000) {
        x_scale = 3;
        y_scale = 3;
    }

    if (x_res < raw.active_x2 || y_res < raw.active_y2) {
        raw.active_y1 = 0;
        raw.active_x1 = 0;
        raw.active_y2 = static_cast<int32_t>(y_res);
        raw.active_x2 = static_cast<int32_t>(x_res);
    }

    frame_rate rate = dng_frame_rate(*fh, fps);
    double tc_rate = rate.denominator ? static_cast<double>(rate.numerator) / rate.denominator : 0.0;
    uint8_t time_code[dng_time_code_size];
    // Rates such as 30000/1001 are counted drop-frame; whole rates (25/1) and
    // rates in thousandths (23976/1000) are not.
    bool drop_frame = rate.denominator % 10 != 0 && rate.numerator % rate.denominator != 0;
    if (!clock_origin ||
        !dng_clock_time_code(*fh, *clock_origin, rate.numerator, rate.denominator, time_code))
        dng_time_code(fh->vidf.frame_number, tc_rate, drop_frame, time_code);

    std::array<dng_rational, 3> neutral = as_shot_neutral(fh->wbal, profile);
    char date_time[dng_date_time_size];
    dng_date_time(*fh, date_time);
    char sub_seconds[dng_sub_seconds_size];
    dng_sub_seconds(*fh, sub_seconds);

    uint64_t strip_bytes = static_cast<uint64_t>(x_res) * static_cast<uint64_t>(y_res) * 2;

    b.data = ifd_end(exif_offset, exif_entries);
    begin_ifd(b, ifd0_offset, ifd0_entries);
    add_entry(b, TAG_NEW_SUBFILE_TYPE, TIFF_LONG, 1, 0);
    add_entry(b, TAG_IMAGE_WIDTH, TIFF_LONG, 1, static_cast<uint32_t>(x_res));
    add_entry(b, TAG_IMAGE_LENGTH, TIFF_LONG, 1, static_cast<uint32_t>(y_res));
    add_entry(b, TAG_BITS_PER_SAMPLE, TIFF_SHORT, 1, 16);
    add_entry(b, TAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE);
    add_entry(b, TAG_PHOTOMETRIC_INTERPRETATION, TIFF_SHORT, 1, PHOTOMETRIC_CFA);
    add_entry(b, TAG_FILL_ORDER, TIFF_SHORT, 1, FILL_ORDER_MSB_FIRST);
    add_text(b, TAG_MAKE, make);
    add_text(b, TAG_MODEL, camera_name);
    add_entry(b, TAG_STRIP_OFFSETS, TIFF_LONG, 1, static_cast<uint32_t>(DNG_HEADER_SIZE));
    add_entry(b, TAG_ORIENTATION, TIFF_SHORT, 1, ORIENTATION_TOP_LEFT);
    add_entry(b, TAG_SAMPLES_PER_PIXEL, TIFF_SHORT, 1, 1);
    add_entry(b, TAG_ROWS_PER_STRIP, TIFF_SHORT, 1, static_cast<uint32_t>(y_res));
    // A LONG cannot state more; no camera frame comes near 4 GiB.
    add_entry(b, TAG_STRIP_BYTE_COUNTS, TIFF_LONG, 1,
              static_cast<uint32_t>(std::min<uint64_t>(strip_bytes, UINT32_MAX)));
    add_entry(b, TAG_PLANAR_CONFIGURATION, TIFF_SHORT, 1, PLANAR_CONFIGURATION_CHUNKY);
    add_text(b, TAG_SOFTWARE, "RVFFS");
    add_text(b, TAG_DATE_TIME, std::string_view(date_time, dng_date_time_size - 1));
    add_short_pair(b, TAG_CFA_REPEAT_PATTERN_DIM, 2, 2);
    static constexpr uint8_t rggb[4] = {0, 1, 1, 2};
    add_bytes(b, TAG_CFA_PATTERN, TIFF_BYTE, 4, rggb, 4);
    add_entry(b, TAG_EXIF_IFD, TIFF_LONG, 1, static_cast<uint32_t>(exif_offset));
    static constexpr uint8_t dng_version[4] = {1, 4, 0, 0};
    add_bytes(b, TAG_DNG_VERSION, TIFF_BYTE, 4, dng_version, 4);
    add_text(b, TAG_UNIQUE_CAMERA_MODEL, camera_name);
    add_entry(b, TAG_BLACK_LEVEL, TIFF_LONG, 1, bits(raw.black_level));
    add_entry(b, TAG_WHITE_LEVEL, TIFF_LONG, 1, bits(raw.white_level));
    const uint32_t default_scale[4] = {1, 1, anamorphic ? 5u : 1u, anamorphic ? 3u : 1u};
    add_rationals(b, TAG_DEFAULT_SCALE, TIFF_RATIONAL, default_scale, 2);
    add_short_pair(b, TAG_DEFAULT_CROP_ORIGIN, low16(raw.crop_x), low16(raw.crop_y));
    add_short_pair(b, TAG_DEFAULT_CROP_SIZE,
                   low16(static_cast<int64_t>(raw.active_x2) - raw.active_x1),
                   low16(static_cast<int64_t>(raw.active_y2) - raw.active_y1));
    add_matrix(b, TAG_COLOR_MATRIX1, profile.color_matrix1);
    add_matrix(b, TAG_COLOR_MATRIX2, profile.color_matrix2);
    const uint32_t neutral_words[6] = {neutral[0].numerator, neutral[0].denominator, neutral[1].numerator,
                                       neutral[1].denominator, neutral[2].numerator, neutral[2].denominator};
    add_rationals(b, TAG_AS_SHOT_NEUTRAL, TIFF_RATIONAL, neutral_words, 3);
    if (raw.exposure_bias_den == 0)
        add_rational(b, TAG_BASELINE_EXPOSURE, TIFF_SRATIONAL, 0, 1);
    else
        add_rational(b, TAG_BASELINE_EXPOSURE, TIFF_SRATIONAL, bits(raw.exposure_bias_num), bits(raw.exposure_bias_den));
    if (!serial.empty())
        add_text(b, TAG_CAMERA_SERIAL_NUMBER, serial);
    add_entry(b, TAG_CALIBRATION_ILLUMINANT1, TIFF_SHORT, 1, ILLUMINANT_STANDARD_A);
    add_entry(b, TAG_CALIBRATION_ILLUMINANT2, TIFF_SHORT, 1, ILLUMINANT_D65);
    uint8_t active_area[16];
    put32(active_area, bits(raw.active_y1));
    put32(active_area + 4, bits(raw.active_x1));
    put32(active_area + 8, bits(raw.active_y2));
    put32(active_area + 12, bits(raw.active_x2));
    add_bytes(b, TAG_ACTIVE_AREA, TIFF_LONG, 4, active_area, sizeof active_area);
    add_matrix(b, TAG_FORWARD_MATRIX1, profile.forward_matrix1);
    add_matrix(b, TAG_FORWARD_MATRIX2, profile.forward_matrix2);
    add_bytes(b, TAG_TIME_CODES, TIFF_BYTE, 8, time_code, sizeof time_code);
    add_rational(b, TAG_FRAME_RATE, TIFF_SRATIONAL, rate.numerator, rate.denominator);
    std::string_view reel = reel_name ? std::string_view(reel_name, strnlen(reel_name, DNG_MAX_REEL_NAME))
                                      : std::string_view();
    add_text(b, TAG_REEL_NAME, reel);
    add_rational(b, TAG_BASELINE_EXPOSURE_OFFSET, TIFF_SRATIONAL, 0, 1);

    // The exposure time uses the low 32 bits of shutter_us as a signed count.
    int32_t shutter = static_cast<int32_t>(static_cast<uint32_t>(fh->expo.shutter_us));
    begin_ifd(b, exif_offset, exif_entries);
    add_rational(b, TAG_EXPOSURE_TIME, TIFF_RATIONAL, bits(shutter / 1000), 1000);
    add_rational(b, TAG_F_NUMBER, TIFF_RATIONAL, fh->lens.aperture, 100);
    add_entry(b, TAG_ISO_SPEED_RATINGS, TIFF_SHORT, 1, fh->expo.iso);
    add_entry(b, TAG_SENSITIVITY_TYPE, TIFF_SHORT, 1, SENSITIVITY_TYPE_ISO_SPEED);
    add_bytes(b, TAG_EXIF_VERSION, TIFF_UNDEFINED, 4, "0230", 4);
    if (has_clock)
        add_text(b, TAG_DATE_TIME_ORIGINAL, std::string_view(date_time, dng_date_time_size - 1));
    add_rational(b, TAG_SUBJECT_DISTANCE, TIFF_RATIONAL, fh->lens.focal_distance, 1);
    add_rational(b, TAG_FOCAL_LENGTH, TIFF_RATIONAL, fh->lens.focal_length, 1);
    if (has_clock)
        add_text(b, TAG_SUB_SEC_TIME_ORIGINAL, std::string_view(sub_seconds, dng_sub_seconds_size - 1));
    add_rational(b, TAG_FOCAL_PLANE_X_RESOLUTION, TIFF_RATIONAL, resolution.x_numerator,
                 resolution.x_denominator * x_scale);
    add_rational(b, TAG_FOCAL_PLANE_Y_RESOLUTION, TIFF_RATIONAL, resolution.y_numerator,
                 resolution.y_denominator * y_scale);
    add_entry(b, TAG_FOCAL_PLANE_RESOLUTION_UNIT, TIFF_SHORT, 1, resolution.unit);
    if (!serial.empty())
        add_text(b, TAG_BODY_SERIAL_NUMBER, serial);
    add_text(b, TAG_LENS_MODEL, text_field(fh->lens.lens_name, sizeof fh->lens.lens_name));

    size_t n = std::min(dest_size, DNG_HEADER_SIZE);
    std::memcpy(dest, b.buf, n);
    return n;
}
