// The DNG header bytes: the fixed directory layout, the data-area offsets,
// every value derived from the frame metadata, and headers built from hostile
// metadata staying inside their 65536 bytes.
#include "dng/dng_header.h"

#include "dng/camera_profiles.h"
#include "dng/white_balance.h"
#include "tests/dng/dng_test_frame.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

namespace {

// A written header together with its two directories as parsed back, so that tests look values up
// by tag instead of by offset. A test that calls write_dng_header itself has to parse ifd0 and
// exif once the bytes are in place.
struct header {
    std::vector<uint8_t> bytes;
    std::vector<tiff_entry> ifd0;
    std::vector<tiff_entry> exif;

    // Points into bytes, so it holds only until bytes is resized or the header goes away.
    byte_view view() const { return {bytes.data(), bytes.size()}; }

    // Looks in IFD0 first, then in the Exif directory. A tag found in neither fails the test but
    // does not stop it; the caller goes on with a default entry.
    tiff_entry entry(uint16_t tag) const
    {
        std::optional<tiff_entry> e = find_tag(ifd0, tag);
        if (!e)
            e = find_tag(exif, tag);
        EXPECT_TRUE(e.has_value()) << "tag " << std::hex << tag;
        return e.value_or(tiff_entry{});
    }

    std::vector<uint8_t> data(uint16_t tag) const { return entry_data(view(), entry(tag)); }
    std::string text(uint16_t tag) const { return entry_text(view(), entry(tag)); }
    // Word i of the value, 4 bytes each. A rational takes two words, so rational i has its
    // numerator at word 2i and its denominator at 2i + 1.
    uint32_t word(uint16_t tag, size_t i) const { return word_at(data(tag), i); }
    int32_t sword(uint16_t tag, size_t i) const { return static_cast<int32_t>(word(tag, i)); }
};

// Takes the frame by reference because the writer may correct its active area in place; a caller
// that needs the frame as recorded has to copy it first.
header build(frame_headers& fh, double fps = 0.0, const char* reel = "/A.RVF")
{
    header h;
    // Filler other than 0: expect_layout wants zeros after the last value, so a byte the writer
    // left unset shows up there.
    h.bytes.assign(DNG_HEADER_SIZE, 0xEE);
    EXPECT_EQ(write_dng_header(&fh, h.bytes.data(), h.bytes.size(), fps, reel), DNG_HEADER_SIZE);
    h.ifd0 = read_ifd(h.view(), 8);
    // The place of the Exif directory depends on the number of IFD0 entries, so its offset is
    // taken from IFD0, which has to be parsed first.
    h.exif = read_ifd(h.view(), exif_ifd_offset(h.view(), h.ifd0));
    return h;
}

header build_default(double fps = 0.0, const char* reel = "/A.RVF")
{
    frame_headers fh = test_frame();
    return build(fh, fps, reel);
}

// A tag with its TIFF field type: 1 byte, 2 text, 3 short, 4 long, 5 unsigned rational, 7
// undefined, 10 signed rational.
struct tag_type {
    uint16_t tag;
    uint16_t type;
};

// In ascending tag order, as TIFF asks of a directory. expect_layout builds on this list and
// passes its length as a literal 40, so a tag added here has to change that number too.
const tag_type ifd0_tags[40] = {
    {0x00FE, 4}, {0x0100, 4}, {0x0101, 4}, {0x0102, 3}, {0x0103, 3}, {0x0106, 3}, {0x010A, 3}, {0x010F, 2},
    {0x0110, 2}, {0x0111, 4}, {0x0112, 3}, {0x0115, 3}, {0x0116, 3}, {0x0117, 4}, {0x011C, 3}, {0x0131, 2},
    {0x0132, 2}, {0x828D, 3}, {0x828E, 1}, {0x8769, 4}, {0xC612, 1}, {0xC614, 2}, {0xC61A, 4}, {0xC61D, 4},
    {0xC61E, 5}, {0xC61F, 3}, {0xC620, 3}, {0xC621, 10}, {0xC622, 10}, {0xC628, 5}, {0xC62A, 10}, {0xC65A, 3},
    {0xC65B, 3}, {0xC68D, 4}, {0xC714, 10}, {0xC715, 10}, {0xC763, 1}, {0xC764, 10}, {0xC789, 2}, {0xC7A5, 10},
};

const tag_type exif_tags[11] = {
    {0x829A, 5}, {0x829D, 5}, {0x8827, 3}, {0x8830, 3}, {0x9000, 7}, {0x9206, 5},
    {0x920A, 5}, {0xA20E, 5}, {0xA20F, 5}, {0xA210, 3}, {0xA434, 2},
};

// A serial number adds one tag to each directory, CameraSerialNumber in IFD0 and BodySerialNumber
// in Exif. A clock adds two tags to Exif, DateTimeOriginal and SubSecTimeOriginal, and none to
// IFD0.
const tag_type serial_ifd0_tag = {0xC62F, 2};
const tag_type clock_exif_tags[2] = {{0x9003, 2}, {0x9291, 2}};
const tag_type serial_exif_tag = {0xA431, 2};

// The tags a header holds: the fixed ones, the serial number's when the
// recording names one, the original date and time's when it has a clock.
std::vector<tag_type> expected_tags(const tag_type* fixed, size_t n, std::vector<tag_type> optional)
{
    std::vector<tag_type> tags(fixed, fixed + n);
    tags.insert(tags.end(), optional.begin(), optional.end());
    // Optional tags can fall between fixed ones: 0x9003 belongs after 0x9000 and before 0x9206, so
    // appending them would not give the order of the directory.
    std::sort(tags.begin(), tags.end(), [](tag_type a, tag_type b) { return a.tag < b.tag; });
    return tags;
}

// The layout every header shares, whatever the metadata: directories in
// place, one after the other, tags and types as declared, out-of-entry
// values on even offsets inside the data area, zeros after it.
void expect_layout(const header& h, bool serial = false, bool clock = false)
{
    std::vector<tag_type> want_ifd0 =
        expected_tags(ifd0_tags, 40, serial ? std::vector<tag_type>{serial_ifd0_tag} : std::vector<tag_type>{});
    std::vector<tag_type> exif_optional;
    if (clock)
        exif_optional.assign(std::begin(clock_exif_tags), std::end(clock_exif_tags));
    if (serial)
        exif_optional.push_back(serial_exif_tag);
    std::vector<tag_type> want_exif = expected_tags(exif_tags, 11, exif_optional);
    // A directory is a 2-byte count, 12 bytes an entry and a 4-byte link. With 40 entries Exif
    // starts at 8 + 2 + 480 + 4 = 494, and with 11 entries there the data area starts at 494 + 2 +
    // 132 + 4 = 632. Each optional tag moves what follows it by 12.
    size_t exif_at = 8 + 2 + 12 * want_ifd0.size() + 4;
    size_t data_at = exif_at + 2 + 12 * want_exif.size() + 4;

    // The little-endian mark, the TIFF number 42 and the offset of IFD0, which is 8.
    const uint8_t tiff[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h.bytes.data(), tiff, 8));
    EXPECT_EQ(read16(h.view(), 8), want_ifd0.size());
    // The link behind each directory is 0, so neither leads on to another one; Exif is reached
    // through its tag in IFD0.
    EXPECT_EQ(read32(h.view(), exif_at - 4), 0u);
    EXPECT_EQ(read16(h.view(), exif_at), want_exif.size());
    EXPECT_EQ(read32(h.view(), data_at - 4), 0u);
    // The sizes have to match before check runs, because it indexes want with the positions of the
    // parsed entries.
    ASSERT_EQ(h.ifd0.size(), want_ifd0.size());
    ASSERT_EQ(h.exif.size(), want_exif.size());

    // Shared by both calls of check, so the values of Exif have to lie behind those of IFD0.
    size_t data_end = data_at;
    auto check = [&](const std::vector<tiff_entry>& ifd, const std::vector<tag_type>& want) {
        for (size_t i = 0; i < ifd.size(); i++) {
            SCOPED_TRACE(testing::Message() << "tag 0x" << std::hex << ifd[i].tag);
            EXPECT_EQ(ifd[i].tag, want[i].tag);
            EXPECT_EQ(ifd[i].type, want[i].type);
            size_t n = value_bytes(ifd[i]);
            // A value of up to 4 bytes sits in the entry itself; for a longer one the field holds
            // its offset. As each offset has to be at or past the end of the value before it,
            // values cannot overlap and they follow the order of their tags.
            if (n > 4) {
                EXPECT_EQ(ifd[i].value % 2, 0u);
                EXPECT_GE(ifd[i].value, data_end);
                // Widened before the addition, so that an offset near the top of 32 bits cannot
                // wrap round and pass.
                EXPECT_LE(size_t{ifd[i].value} + n, DNG_HEADER_SIZE);
                data_end = ifd[i].value + n;
            }
        }
    };
    check(h.ifd0, want_ifd0);
    check(h.exif, want_exif);
    // When the last value ends on an odd offset, the pad byte after it is skipped.
    for (size_t i = data_end + (data_end & 1); i < DNG_HEADER_SIZE; i++)
        ASSERT_EQ(h.bytes[i], 0) << "byte " << i;

    // The image strip starts right behind the 65536 bytes of the header.
    EXPECT_EQ(h.entry(0x0111).value, 65536u);
    EXPECT_EQ(h.entry(0x8769).value, exif_at);
    EXPECT_EQ(h.text(0x0131), "RVFFS");
    EXPECT_EQ(h.text(0x0132).size(), 19u);
}

TEST(DngHeader, LayoutAndFixedValues)
{
    header h = build_default();
    expect_layout(h);
    EXPECT_EQ(h.entry(0x00FE).value, 0u);
    EXPECT_EQ(h.entry(0x0100).value, 1920u);
    EXPECT_EQ(h.entry(0x0101).value, 1080u);
    EXPECT_EQ(h.entry(0x0102).value, 16u);
    EXPECT_EQ(h.entry(0x0103).value, 1u);
    // The photometric interpretation for a colour filter array.
    EXPECT_EQ(h.entry(0x0106).value, 32803u);
    EXPECT_EQ(h.entry(0x0116).value, 1080u);
    // One strip holds the whole image at 2 bytes a sample, 1920 × 1080 × 2 = 4147200, which is why
    // the rows per strip above equal the image height.
    EXPECT_EQ(h.entry(0x0117).value, 1920u * 1080u * 2u);
    EXPECT_EQ(h.entry(0x0115).value, 1u);
    EXPECT_EQ(h.entry(0x828D).count, 2u);
    // Two shorts with the low byte first: the pattern repeats every 2 rows and 2 columns. The four
    // bytes of the next tag are its colours, red, green, green, blue.
    EXPECT_EQ(h.data(0x828D), (std::vector<uint8_t>{2, 0, 2, 0}));
    EXPECT_EQ(h.data(0x828E), (std::vector<uint8_t>{0, 1, 1, 2}));
    EXPECT_EQ(h.data(0xC612), (std::vector<uint8_t>{1, 4, 0, 0}));
    EXPECT_EQ(h.entry(0xC61A).value, 2048u);
    EXPECT_EQ(h.entry(0xC61D).value, 15000u);
    // 17 is standard light A and 21 is D65, the lights that the first and the second matrix of
    // each pair belong to.
    EXPECT_EQ(h.entry(0xC65A).value, 17u);
    EXPECT_EQ(h.entry(0xC65B).value, 21u);
    EXPECT_EQ(h.word(0xC7A5, 0), 0u);
    EXPECT_EQ(h.word(0xC7A5, 1), 1u);
    EXPECT_EQ(h.entry(0x8830).value, 3u);
    // Exif version 2.30 as four characters without a terminator; the tag's type is undefined, not
    // text.
    EXPECT_EQ(h.data(0x9000), (std::vector<uint8_t>{'0', '2', '3', '0'}));
    EXPECT_EQ(h.text(0x010F), "Canon");
    EXPECT_EQ(h.text(0x0110), "Canon EOS 5D Mark III");
    EXPECT_EQ(h.text(0xC614), "Canon EOS 5D Mark III");
    EXPECT_EQ(h.text(0xC789), "/A.RVF");
    EXPECT_EQ(h.text(0xA434), "EF24-105mm f/4L IS USM");
}

TEST(DngHeader, DataAreaOffsets)
{
    frame_headers fh = test_frame();
    // The lens name has the highest tag of all, so its value would close the data area. Emptying
    // it moves no other offset.
    fh.lens.lens_name[0] = '\0';
    header h = build(fh);
    // Each offset is the one before it plus the size of that value, rounded up to even. "Canon"
    // with its terminator takes 6 bytes, from 632 to 638; the model takes 22 and ends at 660; the
    // 7 bytes of the reel name at 1076 are padded, so the next value is at 1084. A longer text in
    // the test frame would shift all that follow it.
    const std::pair<uint16_t, uint32_t> offsets[] = {
        {0x010F, 632},  {0x0110, 638},  {0x0131, 660},  {0x0132, 666},  {0xC614, 686},  {0xC61E, 708},
        {0xC621, 724},  {0xC622, 796},  {0xC628, 868},  {0xC62A, 892},  {0xC68D, 900},  {0xC714, 916},
        {0xC715, 988},  {0xC763, 1060}, {0xC764, 1068}, {0xC789, 1076}, {0xC7A5, 1084}, {0x829A, 1092},
        {0x829D, 1100}, {0x9206, 1108}, {0x920A, 1116}, {0xA20E, 1124}, {0xA20F, 1132},
    };
    for (auto [tag, offset] : offsets)
        EXPECT_EQ(h.entry(tag).value, offset) << "tag 0x" << std::hex << tag;
    // An empty lens name stays in its entry.
    EXPECT_EQ(h.entry(0xA434).count, 1u);
    EXPECT_EQ(h.entry(0xA434).value, 0u);

    header with_lens = build_default();
    // The last rational starts at 1132 and takes 8 bytes, so the lens name starts at 1140. Its 22
    // characters and the terminator make a count of 23.
    EXPECT_EQ(with_lens.entry(0xA434).value, 1140u);
    EXPECT_EQ(with_lens.entry(0xA434).count, 23u);
}

TEST(DngHeader, CopiesAtMostTheDestinationSize)
{
    frame_headers fh = test_frame();
    header full = build(fh);
    // These sizes copy nothing, stop inside the byte order mark, stop inside a text of the data
    // area, fall one short, fit exactly and exceed the header.
    for (size_t size : {size_t{0}, size_t{1}, size_t{700}, size_t{65535}, size_t{65536}, size_t{70000}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> dest(70000 + 16, 0xA5);
        // A new frame for each size, because the writer may change the one it is given.
        frame_headers copy = test_frame();
        size_t n = write_dng_header(&copy, dest.data(), size, 0.0, "/A.RVF");
        EXPECT_EQ(n, std::min(size, DNG_HEADER_SIZE));
        EXPECT_EQ(0, std::memcmp(dest.data(), full.bytes.data(), n));
        // Nothing is written beyond the bytes reported as copied, even where the destination has
        // room for more.
        for (size_t i = n; i < dest.size(); i++)
            ASSERT_EQ(dest[i], 0xA5) << "byte " << i;
    }
}

struct time_case {
    double fps_setting;
    uint32_t numerator, denominator;   // the recording's rate
    uint32_t frame;
    uint32_t rate_num, rate_den;       // FrameRate
    uint8_t code[4];
};

class TimeCodes : public testing::TestWithParam<time_case> {};

TEST_P(TimeCodes, FrameRateAndTimeCode)
{
    const time_case& c = GetParam();
    frame_headers fh = test_frame();
    fh.file_header.fps_numerator = c.numerator;
    fh.file_header.fps_denominator = c.denominator;
    fh.vidf.frame_number = c.frame;
    header h = build(fh, c.fps_setting);
    EXPECT_EQ(h.word(0xC764, 0), c.rate_num);
    EXPECT_EQ(h.word(0xC764, 1), c.rate_den);
    // Frames, seconds, minutes and hours in binary-coded decimal, then four zero bytes. Frame
    // 90124 at 25 a second is 3604 s and 24 frames, so the bytes are 0x24, 0x04, 0x00 and 0x01.
    std::vector<uint8_t> want{c.code[0], c.code[1], c.code[2], c.code[3], 0, 0, 0, 0};
    EXPECT_EQ(h.data(0xC763), want);
}

// A setting of 0 or −5 leaves the recording's rate in force. The setting 23.976 is written in
// thousandths, while the recording's own pair goes in as it stands: 50/2 is not reduced to 25/1.
INSTANTIATE_TEST_SUITE_P(
    Rates, TimeCodes,
    testing::Values(
        // 1 h 0 min 5 s 0 frames.
        time_case{0.0, 25, 1, 90125, 25, 1, {0x00, 0x05, 0x00, 0x01}},
        time_case{0.0, 25, 1, 90124, 25, 1, {0x24, 0x04, 0x00, 0x01}},
        // Hours are not reduced modulo 24: 25 h 1 min 1 s 5 frames.
        time_case{0.0, 24, 1, 24 * (25 * 3600 + 61) + 5, 24, 1, {0x05, 0x01, 0x01, 0x25}},
        // The setting wins over the recording; 23976/1000 is not drop-frame.
        time_case{23.976, 25, 1, 0, 23976, 1000, {0x00, 0x00, 0x00, 0x00}},
        time_case{23.976, 25, 1, 1439, 23976, 1000, {0x13, 0x02, 0x01, 0x00}},
        time_case{-5.0, 50, 1, 0, 50, 1, {0x00, 0x00, 0x00, 0x00}},
        // 30000/1001 is drop-frame: 0x80 in the frames byte.
        time_case{0.0, 30000, 1001, 0, 30000, 1001, {0x80, 0x00, 0x00, 0x00}},
        time_case{0.0, 30000, 1001, 1800, 30000, 1001, {0x82, 0x02, 0x01, 0x00}},
        time_case{0.0, 24000, 1001, 0, 24000, 1001, {0x80, 0x00, 0x00, 0x00}},
        time_case{0.0, 50, 2, 0, 50, 2, {0x00, 0x00, 0x00, 0x00}},
        // A recording without a rate gives numerator/0 and the time code 0.
        time_case{0.0, 25, 0, 100, 25, 0, {0x00, 0x00, 0x00, 0x00}},
        time_case{0.0, 0, 0, 100, 0, 0, {0x00, 0x00, 0x00, 0x00}}),
    [](const testing::TestParamInfo<time_case>& row) {
        return row_name("fps", row.param.fps_setting, "rate", row.param.numerator, row.param.denominator, "frame",
                        row.param.frame);
    });

// The two factors multiply the denominators of the camera's own focal-plane resolution. Where the
// vertical scale is 5/3, the factors stand in the same ratio, 5 for y and 3 for x.
struct scale_case {
    int32_t width, height;          // active area from (0, 0)
    uint32_t scale_num, scale_den;  // vertical DefaultScale
    uint32_t x_factor, y_factor;    // focal-plane resolution denominators
};

class Anamorphic : public testing::TestWithParam<scale_case> {};

TEST_P(Anamorphic, DefaultScaleAndResolution)
{
    const scale_case& c = GetParam();
    frame_headers fh = test_frame();
    // Larger than every area in the table, so that no area is replaced by that of the frame.
    fh.rawi.x_res = 3600;
    fh.rawi.y_res = 1600;
    fh.rawi.raw_info.active_x2 = c.width;
    fh.rawi.raw_info.active_y2 = c.height;
    header h = build(fh);
    EXPECT_EQ(h.word(0xC61E, 0), 1u);
    EXPECT_EQ(h.word(0xC61E, 1), 1u);
    EXPECT_EQ(h.word(0xC61E, 2), c.scale_num);
    EXPECT_EQ(h.word(0xC61E, 3), c.scale_den);
    // For the test camera the row is 5760000/1461 by 3840000/972. At 1920 × 600 the denominators
    // become 1461 × 3 = 4383 and 972 × 5 = 4860.
    EXPECT_EQ(h.word(0xA20E, 0), 5760000u);
    EXPECT_EQ(h.word(0xA20E, 1), 1461u * c.x_factor);
    EXPECT_EQ(h.word(0xA20F, 0), 3840000u);
    EXPECT_EQ(h.word(0xA20F, 1), 972u * c.y_factor);
    // The resolution unit 2 is the inch.
    EXPECT_EQ(h.entry(0xA210).value, 2u);
}

// Cases lie on both sides of each limit. At 1920 columns 720 rows are stretched and 721 are not,
// while 1280 × 720 shows that the height alone does not decide. The factor 3 for x holds at 1920
// columns and is gone at 2000.
INSTANTIATE_TEST_SUITE_P(Areas, Anamorphic,
                         testing::Values(scale_case{1920, 600, 5, 3, 3, 5}, scale_case{1920, 720, 5, 3, 3, 5}, scale_case{1920, 721, 1, 1, 3, 3},
                                         scale_case{1600, 700, 5, 3, 3, 5}, scale_case{1600, 800, 1, 1, 3, 3},
                                         // Below 2000 columns both denominators grow, 1920 × 1080 too.
                                         scale_case{1920, 1080, 1, 1, 3, 3}, scale_case{1280, 720, 1, 1, 3, 3},
                                         scale_case{2560, 1080, 1, 1, 1, 1}, scale_case{3584, 1320, 1, 1, 1, 1},
                                         scale_case{2000, 1000, 1, 1, 1, 1}),
                         [](const testing::TestParamInfo<scale_case>& row) {
                             return row_name(row.param.width, "x", row.param.height);
                         });

// Areas are given as top, left, bottom, right, the order in which ActiveArea stores them.
struct area_case {
    int32_t y1, x1, y2, x2;         // recorded
    uint32_t want[4];               // ActiveArea written
};

class ActiveArea : public testing::TestWithParam<area_case> {};

TEST_P(ActiveArea, KeptOrReplacedByTheFrame)
{
    const area_case& c = GetParam();
    frame_headers fh = test_frame();
    // A reference into the frame, so the checks after build see what the writer changed there.
    rvf_raw_info& r = fh.rawi.raw_info;
    r.active_y1 = c.y1;
    r.active_x1 = c.x1;
    r.active_y2 = c.y2;
    r.active_x2 = c.x2;
    r.crop_x = 24;
    r.crop_y = 10;
    header h = build(fh);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(h.word(0xC68D, i), c.want[i]);
    // The crop origin is two shorts, column 24 and then row 10. It is the same in every case,
    // whether the area was kept or replaced.
    EXPECT_EQ(h.data(0xC61F), (std::vector<uint8_t>{24, 0, 10, 0}));
    // The crop size is two shorts in one entry, the width in the low half and the height in the
    // high half. The area 20, 64, 1060, 1856 gives a width of 1792 and a height of 1040.
    uint32_t w = c.want[3] - c.want[1], ht = c.want[2] - c.want[0];
    EXPECT_EQ(h.entry(0xC620).value, w | ht << 16);
    // The caller's record keeps the corrected area.
    EXPECT_EQ(static_cast<uint32_t>(r.active_y1), c.want[0]);
    EXPECT_EQ(static_cast<uint32_t>(r.active_x1), c.want[1]);
    EXPECT_EQ(static_cast<uint32_t>(r.active_y2), c.want[2]);
    EXPECT_EQ(static_cast<uint32_t>(r.active_x2), c.want[3]);
}

// An area with an edge outside the 1920 × 1080 frame is replaced as a whole, not trimmed: in 10,
// 10, 1200, 1900 just the bottom edge lies outside, yet all four change. The last case has the
// size of the frame but is shifted by 28 rows and 72 columns, so it is replaced as well.
INSTANTIATE_TEST_SUITE_P(Areas, ActiveArea,
                         testing::Values(area_case{0, 0, 1080, 1920, {0, 0, 1080, 1920}},
                                         area_case{20, 64, 1060, 1856, {20, 64, 1060, 1856}},
                                         area_case{0, 0, 1080, 2000, {0, 0, 1080, 1920}},
                                         area_case{10, 10, 1200, 1900, {0, 0, 1080, 1920}},
                                         area_case{28, 72, 1108, 1992, {0, 0, 1080, 1920}}),
                         [](const testing::TestParamInfo<area_case>& row) {
                             return row_name(row.param.y1, row.param.x1, row.param.y2, row.param.x2);
                         });

// Profile and resolution are looked up in separate tables, so a camera can have its own row in one
// and the fallback in the other, as the 500D does.
struct profile_case {
    const char* camera;
    const char* profile_row;
    const char* resolution_row;
};

class Profiles : public testing::TestWithParam<profile_case> {};

TEST_P(Profiles, MatricesNeutralAndResolutionOfTheCamera)
{
    const profile_case& c = GetParam();
    frame_headers fh = test_frame();
    set_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name, c.camera);
    fh.wbal.wb_mode = 3;
    header h = build(fh);
    const camera_profile& p = camera_profile_row(c.profile_row);
    // The lookup returns its first row for an unknown name, so without this check a misspelt name
    // in the case table would compare against the wrong camera.
    ASSERT_STREQ(p.camera_name, c.profile_row);
    const std::pair<uint16_t, const int32_t*> matrices[] = {
        {0xC621, p.color_matrix1}, {0xC622, p.color_matrix2}, {0xC714, p.forward_matrix1}, {0xC715, p.forward_matrix2}};
    for (auto [tag, m] : matrices) {
        EXPECT_EQ(h.entry(tag).count, 9u);
        for (int i = 0; i < 9; i++) {
            // An element is a signed rational: the table's number over 10000, in words 2i and 2i +
            // 1.
            EXPECT_EQ(h.sword(tag, 2 * i), m[i]) << "tag 0x" << std::hex << tag << " element " << i;
            EXPECT_EQ(h.sword(tag, 2 * i + 1), 10000);
        }
    }
    // The expected fractions come from as_shot_neutral itself. This shows which profile the header
    // uses and where the fractions land, not that their formula is right.
    auto neutral = as_shot_neutral(fh.wbal, p);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(h.word(0xC628, 2 * i), neutral[i].numerator);
        EXPECT_EQ(h.word(0xC628, 2 * i + 1), neutral[i].denominator);
    }
    const camera_resolution& r = camera_resolution_row(c.resolution_row);
    ASSERT_STREQ(r.camera_name, c.resolution_row);
    EXPECT_EQ(h.word(0xA20E, 0), r.x_numerator);
    // The test frame is 1920 columns wide, below the limit of 2000, so both denominators carry the
    // factor 3.
    EXPECT_EQ(h.word(0xA20E, 1), r.x_denominator * 3);
    EXPECT_EQ(h.word(0xA20F, 0), r.y_numerator);
    EXPECT_EQ(h.word(0xA20F, 1), r.y_denominator * 3);
}

INSTANTIATE_TEST_SUITE_P(Cameras, Profiles,
                         testing::Values(profile_case{"Canon EOS 7D", "Canon EOS 7D", "Canon EOS 7D"},
                                         profile_case{"Canon EOS 60D", "Canon EOS 60D", "Canon EOS 60D"},
                                         profile_case{"Canon EOS M", "Canon EOS M", "Canon EOS M"},
                                         profile_case{"Canon EOS 500D", "Canon EOS 5D Mark III", "Canon EOS 500D"},
                                         profile_case{"Canon EOS 5D Mark II", "Canon EOS 5D Mark II",
                                                      "Canon EOS 5D Mark II"},
                                         profile_case{"", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"}),
                         [](const testing::TestParamInfo<profile_case>& row) { return row_name(row.index, row.param.camera); });

TEST(DngHeader, CustomWhiteBalanceGains)
{
    header h = build_default();
    // Numerators and denominators in turn: 2048/1024 = 2, 1024/1024 = 1 and 1600/1024 = 1.5625.
    const uint32_t want[6] = {2048, 1024, 1024, 1024, 1600, 1024};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(h.word(0xC628, i), want[i]);
}

struct text_case {
    std::string camera;             // up to 32 bytes, no terminator at 32
    std::string make;
    bool inline_texts;
};

class CameraTexts : public testing::TestWithParam<text_case> {};

TEST_P(CameraTexts, MakeModelAndUniqueCameraModel)
{
    const text_case& c = GetParam();
    frame_headers fh = test_frame();
    std::memset(fh.idnt.camera_name, 0, sizeof fh.idnt.camera_name);
    // Copied without a terminator of its own. Shorter names end at the zeros set above; the name
    // of 32 characters fills the field, and reading has to stop at the field's end.
    std::memcpy(fh.idnt.camera_name, c.camera.data(), c.camera.size());
    header h = build(fh);
    expect_layout(h);
    // The make is the camera name up to its first space: "Canon EOS M" gives "Canon" and " EOS" an
    // empty text. Counts include the terminator, so an empty text has the count 1.
    EXPECT_EQ(h.text(0x010F), c.make);
    EXPECT_EQ(h.entry(0x010F).count, c.make.size() + 1);
    for (uint16_t tag : {0x0110, 0xC614}) {
        EXPECT_EQ(h.text(tag), c.camera);
        EXPECT_EQ(h.entry(tag).count, c.camera.size() + 1);
        if (c.inline_texts) {
            // A copy whose bytes can be compared with the text; on a little-endian host they stand
            // in the same order as in the header.
            uint32_t field = h.entry(tag).value;
            EXPECT_EQ(0, std::memcmp(&field, c.camera.c_str(), c.camera.size() + 1));
        }
    }
    // Texts in their entries take no room: Software opens the data area.
    EXPECT_EQ(h.entry(0x0131).value == 632, c.inline_texts);
}

// "ABC" and "ABCD" lie on either side of the limit: with the terminator the first takes 4 bytes
// and stays in its entry, the second takes 5 and goes to the data area.
INSTANTIATE_TEST_SUITE_P(
    Names, CameraTexts,
    testing::Values(text_case{"", "", true}, text_case{"ABC", "ABC", true}, text_case{"ABCD", "ABCD", false},
                    text_case{"Canon EOS M", "Canon", false}, text_case{" EOS", "", false},
                    text_case{std::string(32, 'X'), std::string(32, 'X'), false}),
    [](const testing::TestParamInfo<text_case>& row) { return row_name(row.index, row.param.camera); });

TEST(DngHeader, TextsWithoutTerminators)
{
    frame_headers fh = test_frame();
    // With no zero in the field the text has to end after its 32 bytes; the terminator that the
    // writer adds makes the count 33.
    std::memset(fh.lens.lens_name, 'L', sizeof fh.lens.lens_name);
    header h = build(fh);
    expect_layout(h);
    EXPECT_EQ(h.text(0xA434), std::string(32, 'L'));
    EXPECT_EQ(h.entry(0xA434).count, 33u);
}

TEST(DngHeader, LongReelNameIsCut)
{
    // Longer than the whole header, so it could not fit without being cut.
    std::string reel(100000, 'r');
    header h = build_default(0.0, reel.c_str());
    expect_layout(h);
    EXPECT_EQ(h.entry(0xC789).count, DNG_MAX_REEL_NAME + 1);
    EXPECT_EQ(h.text(0xC789), reel.substr(0, DNG_MAX_REEL_NAME));

    // A null reel name is allowed and gives an empty text, a terminator alone.
    header none = build_default(0.0, nullptr);
    EXPECT_EQ(none.entry(0xC789).count, 1u);
    header short_reel = build_default(0.0, "/A");
    EXPECT_EQ(short_reel.text(0xC789), "/A");
    EXPECT_EQ(short_reel.entry(0xC789).count, 3u);
}

// The clock fields count as in the C library's tm: years from 1900 and months from 0, so 124 and 5
// are June 2024. Both timestamps are in microseconds.
struct date_case {
    uint16_t year, month, day, hour, minute, second;   // RTCI fields
    uint64_t rtci_us, vidf_us;
    const char* text;
};

class DateTime : public testing::TestWithParam<date_case> {};

TEST_P(DateTime, ClockPlusWholeSecondsToTheFrame)
{
    const date_case& c = GetParam();
    frame_headers fh = test_frame();
    fh.rtci.year = c.year;
    fh.rtci.month = c.month;
    fh.rtci.day = c.day;
    fh.rtci.hour = c.hour;
    fh.rtci.minute = c.minute;
    fh.rtci.second = c.second;
    // The time from the clock reading to the frame is added to the reading in whole seconds. From
    // 10 s to 40 s turns 10:20:05 into 10:20:35, and a gap of 2999999 µs adds 2 s, not 3.
    fh.rtci.header.timestamp = c.rtci_us;
    fh.vidf.header.timestamp = c.vidf_us;
    header h = build(fh);
    EXPECT_EQ(h.entry(0x0132).count, 20u);
    EXPECT_EQ(h.text(0x0132), c.text);
}

// One second in the microseconds of the timestamps.
constexpr uint64_t s = 1000000;

// In the last case the gap is far beyond 32 bits of seconds and counts as 4294967295 s, which is
// 49710 days, 6 h, 28 min and 15 s after the start of 2024.
INSTANTIATE_TEST_SUITE_P(
    Clock, DateTime,
    testing::Values(
        date_case{124, 5, 14, 10, 20, 5, 10 * s, 40 * s, "2024:06:14 10:20:35"},
        date_case{124, 5, 14, 10, 20, 5, 10 * s, 10 * s + 2999999, "2024:06:14 10:20:07"},
        // Past midnight at the end of a month, a year, a leap February.
        date_case{124, 0, 31, 23, 59, 50, 0, 15 * s, "2024:02:01 00:00:05"},
        date_case{123, 11, 31, 23, 59, 59, 0, 1 * s, "2024:01:01 00:00:00"},
        date_case{124, 1, 28, 23, 0, 0, 0, 3600 * s, "2024:02:29 00:00:00"},
        date_case{123, 1, 28, 23, 0, 0, 0, 3600 * s, "2023:03:01 00:00:00"},
        date_case{124, 3, 30, 22, 0, 0, 0, 50 * 3600 * s, "2024:05:03 00:00:00"},
        // A frame stamped before its clock reading keeps the reading.
        date_case{124, 5, 14, 10, 20, 5, 40 * s, 10 * s, "2024:06:14 10:20:05"},
        // Without an RTCI block every field is 0: day 0 is the last of December.
        date_case{0, 0, 0, 0, 0, 0, 0, 5 * s, "1899:12:31 00:00:05"},
        // Out-of-range fields are normalised, years past 9999 saturate.
        date_case{124, 13, 1, 0, 0, 0, 0, 0, "2025:02:01 00:00:00"},
        date_case{124, 5, 14, 30, 75, 70, 0, 0, "2024:06:15 07:16:10"},
        date_case{8099, 11, 31, 23, 59, 59, 0, 1 * s, "9999:12:31 23:59:59"},
        date_case{8099, 11, 31, 23, 59, 58, 0, 0, "9999:12:31 23:59:58"},
        date_case{65535, 65535, 65535, 65535, 65535, 65535, 0, UINT64_MAX, "9999:12:31 23:59:59"},
        date_case{124, 0, 1, 0, 0, 0, 0, UINT64_MAX, "2160:02:07 06:28:15"}),
    [](const testing::TestParamInfo<date_case>& row) { return row_name(row.index, row.param.text); });

// A frame of a recording with a clock block and a serial number gets the
// original date and time, its milliseconds and the serial; every other value
// is the one of the header without them.
TEST(DngHeader, OriginalTimeAndSerialNumber)
{
    struct sub_case {
        uint64_t rtci_us, vidf_us;
        const char* date_time;
        const char* sub_seconds;
    };
    // The milliseconds are those of the time since the clock reading, cut and not rounded:
    // 2.999999 s gives 2 s and "999", and 30.000250 s gives "000". A frame stamped before the
    // reading gives "000", whatever the fraction in the clock's own timestamp.
    for (auto c : {sub_case{10 * s, 40 * s + 250, "2024:06:14 10:20:35", "000"},
                   sub_case{10 * s, 40 * s + 500000, "2024:06:14 10:20:35", "500"},
                   sub_case{10 * s, 12 * s + 999999, "2024:06:14 10:20:07", "999"},
                   sub_case{40 * s + 123456, 10 * s, "2024:06:14 10:20:05", "000"}}) {
        SCOPED_TRACE(c.sub_seconds);
        frame_headers fh = test_frame();
        fh.rtci.header.timestamp = c.rtci_us;
        fh.vidf.header.timestamp = c.vidf_us;
        // Copied after the timestamps are set but before the block tag and the serial number, so
        // these two are all that differs between the headers.
        frame_headers plain_fh = fh;
        header plain = build(plain_fh);
        std::memcpy(fh.rtci.header.block_type, "RTCI", 4);
        set_text(fh.idnt.camera_serial, sizeof fh.idnt.camera_serial, "093021004711");
        header h = build(fh);
        expect_layout(h, true, true);
        EXPECT_EQ(h.text(0x9003), c.date_time);
        EXPECT_EQ(h.text(0x0132), c.date_time);
        EXPECT_EQ(h.text(0x9291), c.sub_seconds);
        // Three digits and the terminator, which just fit into the entry.
        EXPECT_EQ(h.entry(0x9291).count, 4u);
        EXPECT_EQ(h.text(0xC62F), "093021004711");
        EXPECT_EQ(h.text(0xA431), "093021004711");
        for (const std::vector<tiff_entry>* ifd : {&plain.ifd0, &plain.exif}) {
            for (const tiff_entry& e : *ifd) {
                SCOPED_TRACE(testing::Message() << "tag 0x" << std::hex << e.tag);
                // The Exif pointer has to differ: the serial number adds an entry to IFD0 and so
                // moves the Exif directory by 12 bytes.
                if (e.tag == 0x8769)
                    continue;
                tiff_entry now = h.entry(e.tag);
                EXPECT_EQ(now.type, e.type);
                EXPECT_EQ(now.count, e.count);
                // Compares the values themselves, because the offsets in the entries shift with
                // the added entries and texts.
                EXPECT_EQ(entry_data(h.view(), now), entry_data(plain.view(), e));
            }
        }
    }
}

// Without a clock block or a serial number nothing stands for them; a clock
// alone or a serial alone adds only its own tags.
TEST(DngHeader, NoOriginalTimeOrSerialWithoutTheirBlocks)
{
    // Bit 0 stands for the clock and bit 1 for the serial number, so the four rounds cover each
    // combination.
    for (int mask = 0; mask < 4; mask++) {
        SCOPED_TRACE(mask);
        frame_headers fh = test_frame();
        bool clock = mask & 1, serial = mask & 2;
        // The block tag decides whether the recording counts as having a clock. Without it the
        // date fields still feed DateTime, but no original time is written.
        if (clock)
            std::memcpy(fh.rtci.header.block_type, "RTCI", 4);
        if (serial)
            set_text(fh.idnt.camera_serial, sizeof fh.idnt.camera_serial, "1");
        header h = build(fh);
        expect_layout(h, serial, clock);
        EXPECT_EQ(find_tag(h.exif, 0x9003).has_value(), clock);
        EXPECT_EQ(find_tag(h.ifd0, 0xC62F).has_value(), serial);
        if (serial) {
            EXPECT_EQ(h.text(0xA431), "1");
        }
    }
}

struct clock_case {
    const char* name;
    uint32_t numerator, denominator;    // the recording's rate
    double fps_setting;
    uint16_t hour, minute, second;
    uint64_t first_after_us;            // from the clock reading to the first frame
    uint32_t first_number, number;      // frame numbers of the first frame and of this one
    // If false, the block tag is left unset, and the clock origin then has no effect on the time
    // code.
    bool clock_block;
    uint8_t code[4];
};

class ClockTimeCodes : public testing::TestWithParam<clock_case> {};

// With the first frame as the clock origin only the TimeCodes bytes differ
// from the header without one.
TEST_P(ClockTimeCodes, TimeOfDayFromTheFirstFrame)
{
    const clock_case& c = GetParam();
    frame_headers first = test_frame();
    first.file_header.fps_numerator = c.numerator;
    first.file_header.fps_denominator = c.denominator;
    if (c.clock_block)
        std::memcpy(first.rtci.header.block_type, "RTCI", 4);
    first.rtci.hour = c.hour;
    first.rtci.minute = c.minute;
    first.rtci.second = c.second;
    // The gap between the clock reading and the first frame is added to the time of day. A gap of
    // 2.52 s at 25 a second is 63 labels, 2 s and 13 frames, so 09:58:53 becomes 09:58:55 with
    // label 13.
    first.rtci.header.timestamp = 5000000;
    first.vidf.header.timestamp = 5000000 + c.first_after_us;
    first.vidf.frame_number = c.first_number;
    frame_headers fh = first;
    fh.vidf.frame_number = c.number;
    // Stamped an hour after the first frame, yet no expected label moves by an hour: labels are
    // counted from frame numbers, not from timestamps.
    fh.vidf.header.timestamp += 3600000000ull;

    frame_headers plain_fh = fh;
    header plain = build(plain_fh, c.fps_setting);
    header h;
    h.bytes.assign(DNG_HEADER_SIZE, 0xEE);
    // The last argument is the frame that sets the clock origin; the header in plain was built
    // without one.
    ASSERT_EQ(write_dng_header(&fh, h.bytes.data(), h.bytes.size(), c.fps_setting, "/A.RVF", &first),
              DNG_HEADER_SIZE);
    h.ifd0 = read_ifd(h.view(), 8);
    h.exif = read_ifd(h.view(), exif_ifd_offset(h.view(), h.ifd0));
    std::vector<uint8_t> want(c.code, c.code + 4);
    want.resize(8, 0);
    EXPECT_EQ(h.data(0xC763), want);
    // The offset serves for both headers, since the origin changes no entry and no size. With the
    // eight bytes blanked in both, everything else can be compared at once.
    size_t at = h.entry(0xC763).value;
    std::fill(h.bytes.begin() + at, h.bytes.begin() + at + 8, 0);
    std::fill(plain.bytes.begin() + at, plain.bytes.begin() + at + 8, 0);
    EXPECT_EQ(h.bytes, plain.bytes);
}

// The 20000 µs of the first case are half a label at 25 a second and do not move it. In "film" 24
// × 67 labels are 67 s, from 09:58:53 to 10:00:00; in "setting" 75 labels at 50 a second are 1 s
// and 25 frames.
INSTANTIATE_TEST_SUITE_P(
    Rates, ClockTimeCodes,
    testing::Values(
        clock_case{"pal", 25, 1, 0.0, 9, 58, 53, 20000, 0, 0, true, {0x00, 0x53, 0x58, 0x09}},
        clock_case{"pal_later_frame", 25, 1, 0.0, 9, 58, 53, 20000, 0, 59, true, {0x09, 0x55, 0x58, 0x09}},
        // Counted from the first frame's number, not from 0.
        clock_case{"first_number_not_0", 25, 1, 0.0, 9, 58, 53, 0, 100, 125, true, {0x00, 0x54, 0x58, 0x09}},
        // The time to the first frame moves the first label.
        clock_case{"first_frame_later", 25, 1, 0.0, 9, 58, 53, 2520000, 0, 0, true, {0x13, 0x55, 0x58, 0x09}},
        // 29.97 drop-frame: the minute after 09:58:59:29 starts at label 02.
        clock_case{"ntsc", 30000, 1001, 0.0, 9, 58, 59, 0, 0, 30, true, {0x82, 0x00, 0x59, 0x09}},
        clock_case{"ntsc_tenth_minute", 30000, 1001, 0.0, 9, 59, 59, 0, 0, 30, true, {0x80, 0x00, 0x00, 0x10}},
        // 23.976 counts 24 labels a second, without the drop-frame flag.
        clock_case{"film", 24000, 1001, 0.0, 9, 58, 53, 0, 0, 24 * 67, true, {0x00, 0x00, 0x00, 0x10}},
        // The frame-rate setting is the rate the labels count at.
        clock_case{"setting", 25, 1, 50.0, 9, 58, 53, 0, 0, 75, true, {0x25, 0x54, 0x58, 0x09}},
        // Past midnight.
        clock_case{"midnight", 25, 1, 0.0, 23, 59, 59, 0, 0, 26, true, {0x01, 0x00, 0x00, 0x00}},
        // No clock block, or no rate: the frame count as without an origin.
        clock_case{"no_clock_block", 25, 1, 0.0, 9, 58, 53, 0, 0, 90125, false, {0x00, 0x05, 0x00, 0x01}},
        clock_case{"no_rate", 0, 1, 0.0, 9, 58, 53, 0, 0, 0, true, {0x00, 0x00, 0x00, 0x00}},
        // A frame number below the first one's takes the first label.
        clock_case{"number_below_first", 25, 1, 0.0, 9, 58, 53, 0, 10, 3, true, {0x00, 0x53, 0x58, 0x09}}),
    [](const testing::TestParamInfo<clock_case>& row) { return std::string(row.param.name); });

TEST(DngHeader, ExposureAndLens)
{
    struct exposure_case {
        uint64_t shutter_us;
        uint32_t exposure_num;
    };
    // The numerator is whole milliseconds over 1000, cut towards zero: 20000 µs gives 20 and 125
    // µs gives 0. It is taken from the low 32 bits as a signed number: 0x100004E20 is 2^32 + 20000
    // and gives 20, while 0xFFFB6C20 stands for −300000 and gives −300.
    for (auto c : {exposure_case{20000, 20}, exposure_case{125, 0}, exposure_case{2500000, 2500},
                   exposure_case{0x100004E20ull, 20}, exposure_case{0xFFFFFFFFFFFFFFFFull, 0},
                   exposure_case{0x00000000FFFB6C20ull, static_cast<uint32_t>(-300)}}) {
        SCOPED_TRACE(c.shutter_us);
        frame_headers fh = test_frame();
        fh.expo.shutter_us = c.shutter_us;
        fh.expo.iso = 102400;
        header h = build(fh);
        EXPECT_EQ(h.word(0x829A, 0), c.exposure_num);
        EXPECT_EQ(h.word(0x829A, 1), 1000u);
        EXPECT_EQ(h.entry(0x8827).value, 102400u);
    }
    header h = build_default();
    // The aperture in hundredths, 280/100 for f/2.8; the subject distance and the focal length
    // below are whole numbers over 1.
    EXPECT_EQ(h.word(0x829D, 0), 280u);
    EXPECT_EQ(h.word(0x829D, 1), 100u);
    EXPECT_EQ(h.word(0x9206, 0), 3u);
    EXPECT_EQ(h.word(0x9206, 1), 1u);
    EXPECT_EQ(h.word(0x920A, 0), 50u);
    EXPECT_EQ(h.word(0x920A, 1), 1u);
}

TEST(DngHeader, BaselineExposure)
{
    struct bias_case {
        int32_t num, den, want_num, want_den;
    };
    // A denominator of 0 gives 0/1 whatever the numerator is, so the header holds a valid
    // fraction. Other pairs are written unreduced: −5000/10000 stays as it is and means −0.5 EV.
    for (auto c : {bias_case{0, 0, 0, 1}, bias_case{7, 0, 0, 1}, bias_case{-5000, 10000, -5000, 10000},
                   bias_case{3, 2, 3, 2}}) {
        frame_headers fh = test_frame();
        fh.rawi.raw_info.exposure_bias_num = c.num;
        fh.rawi.raw_info.exposure_bias_den = c.den;
        header h = build(fh);
        EXPECT_EQ(h.sword(0xC62A, 0), c.want_num);
        EXPECT_EQ(h.sword(0xC62A, 1), c.want_den);
    }
}

// Metadata that no camera writes: the header keeps its layout and its size,
// and the writer stays inside it (the sanitizer build checks the accesses).
struct mutation {
    const char* name;
    // Changes the test frame, the frame-rate setting or both before the header is written.
    std::function<void(frame_headers&, double&)> apply;
};

class Hostile : public testing::TestWithParam<mutation> {};

TEST_P(Hostile, HeaderStaysWellFormed)
{
    frame_headers fh = test_frame();
    double fps = 0.0;
    GetParam().apply(fh, fps);
    // 64 bytes more than the size passed to the writer, so that a write past the end shows as a
    // changed 0x5A even without a sanitizer.
    std::vector<uint8_t> dest(DNG_HEADER_SIZE + 64, 0x5A);
    EXPECT_EQ(write_dng_header(&fh, dest.data(), DNG_HEADER_SIZE, fps, "/A.RVF"), DNG_HEADER_SIZE);
    for (size_t i = DNG_HEADER_SIZE; i < dest.size(); i++)
        ASSERT_EQ(dest[i], 0x5A);
    header h;
    h.bytes.assign(dest.begin(), dest.begin() + DNG_HEADER_SIZE);
    h.ifd0 = read_ifd(h.view(), 8);
    h.exif = read_ifd(h.view(), exif_ifd_offset(h.view(), h.ifd0));
    // The changed frame itself says which optional tags to expect. "texts_full_with_clock" has
    // both kinds; "clock_all_ones" overwrites the block tag too, so it counts as having no clock.
    expect_layout(h, has_serial(fh), rvf_tag_is(fh.rtci.header.block_type, "RTCI"));
    // A reader divides by these, so no mutation, gains of 0 and extreme colour temperatures
    // included, may leave one at 0.
    for (int i = 0; i < 3; i++)
        EXPECT_NE(h.word(0xC628, 2 * i + 1), 0u) << "AsShotNeutral denominator " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, Hostile,
    testing::Values(
        mutation{"resolution_max", [](frame_headers& f, double&) { f.rawi.x_res = 65535; f.rawi.y_res = 65535; }},
        mutation{"texts_full_with_clock", [](frame_headers& f, double&) {
            // Every text field full, without terminators, and the clock block.
            std::memcpy(f.rtci.header.block_type, "RTCI", 4);
            // With the clock and the serial number both present the directories are at their
            // longest, and none of the three texts has a zero to stop at.
            std::memset(f.idnt.camera_name, 'N', sizeof f.idnt.camera_name);
            std::memset(f.idnt.camera_serial, '7', sizeof f.idnt.camera_serial);
            std::memset(f.lens.lens_name, 'L', sizeof f.lens.lens_name);
            f.vidf.header.timestamp = UINT64_MAX;
        }},
        mutation{"active_area_widest", [](frame_headers& f, double&) {
            // Right minus left is 2^32 − 1 here, which does not fit int32_t.
            f.rawi.raw_info.active_x1 = INT32_MIN;
            f.rawi.raw_info.active_y1 = INT32_MIN;
            f.rawi.raw_info.active_x2 = INT32_MAX;
            f.rawi.raw_info.active_y2 = INT32_MAX;
        }},
        mutation{"active_area_inverted", [](frame_headers& f, double&) {
            // The right edge lies far to the left of the left one, so the width and the height are
            // negative and again outside int32_t.
            f.rawi.raw_info.active_x1 = INT32_MAX;
            f.rawi.raw_info.active_y1 = INT32_MAX;
            f.rawi.raw_info.active_x2 = INT32_MIN;
            f.rawi.raw_info.active_y2 = INT32_MIN;
            f.rawi.raw_info.crop_x = INT32_MIN;
            f.rawi.raw_info.crop_y = -1;
        }},
        mutation{"active_area_empty", [](frame_headers& f, double&) {
            // The area is empty, and so is the frame that would replace it, so a ratio of width to
            // height has no value.
            f.rawi.raw_info.active_y2 = 0;
            f.rawi.raw_info.active_x2 = 0;
            f.rawi.x_res = 0;
            f.rawi.y_res = 0;
        }},
        mutation{"exposure_and_levels_extreme", [](frame_headers& f, double&) {
            // INT32_MIN divided by −1 is the one quotient of two nonzero int32_t values that
            // overflows.
            f.rawi.raw_info.exposure_bias_num = INT32_MIN;
            f.rawi.raw_info.exposure_bias_den = -1;
            f.rawi.raw_info.black_level = -1;
            f.rawi.raw_info.white_level = INT32_MIN;
        }},
        mutation{"fps_denominator_zero", [](frame_headers& f, double&) { f.file_header.fps_denominator = 0; f.vidf.frame_number = UINT32_MAX; }},
        mutation{"fps_tiny_last_frame", [](frame_headers& f, double&) {
            // Far below one frame a second: cut to an integer the rate is 0, and the last frame
            // number stands for about 1.8 × 10^19 seconds.
            f.file_header.fps_numerator = 1;
            f.file_header.fps_denominator = UINT32_MAX;
            f.vidf.frame_number = UINT32_MAX;
        }},
        mutation{"fps_huge_last_frame", [](frame_headers& f, double&) {
            f.file_header.fps_numerator = UINT32_MAX;
            f.file_header.fps_denominator = 1;
            f.vidf.frame_number = UINT32_MAX;
        }},
        mutation{"fps_setting_huge", [](frame_headers& f, double& fps) { fps = 1e300; f.vidf.frame_number = UINT32_MAX; }},
        mutation{"fps_setting_infinite", [](frame_headers&, double& fps) { fps = std::numeric_limits<double>::infinity(); }},
        mutation{"fps_setting_nan", [](frame_headers&, double& fps) { fps = std::numeric_limits<double>::quiet_NaN(); }},
        mutation{"fps_setting_tiny", [](frame_headers& f, double& fps) { fps = 1e-9; f.vidf.frame_number = UINT32_MAX; }},
        mutation{"texts_unterminated", [](frame_headers& f, double&) {
            // Both fields lack a terminator, and the byte 0xFF is negative where char is signed.
            std::memset(f.idnt.camera_name, 'C', sizeof f.idnt.camera_name);
            std::memset(f.lens.lens_name, 0xFF, sizeof f.lens.lens_name);
        }},
        mutation{"kelvin_one", [](frame_headers& f, double&) { f.wbal.wb_mode = 0; f.wbal.kelvin = 1; }},
        mutation{"kelvin_max", [](frame_headers& f, double&) { f.wbal.wb_mode = 9; f.wbal.kelvin = UINT32_MAX; }},
        mutation{"gains_zero_exposure_max", [](frame_headers& f, double&) {
            f.wbal.wb_mode = 6;
            f.wbal.gain_green = 0;
            f.expo.shutter_us = UINT64_MAX;
            f.expo.iso = UINT32_MAX;
        }},
        mutation{"clock_all_ones", [](frame_headers& f, double&) {
            // Fills the whole block, its tag and timestamp included. With the frame stamped the
            // same below, the time between the two is 0 and the clock fields alone are out of
            // range.
            std::memset(&f.rtci, 0xFF, sizeof f.rtci);
            f.vidf.header.timestamp = UINT64_MAX;
        }}),
    [](const testing::TestParamInfo<mutation>& row) { return row_name(row.param.name); });

}  // namespace
