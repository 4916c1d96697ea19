// The lossless JPEG decoder against streams from DCMTK (every predictor,
// several precisions, odd and even sizes) and against hand-made streams that
// pin the header rules, the Huffman table, the bit reader and the failures.
#include "container/lossless_jpeg.h"

#include "tests/support/dcmtk_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct decoded_image {
    int rc_open = 0;
    int rc_decode = 0;
    int width = 0, height = 0, precision = 0;
    std::vector<uint16_t> samples;
};

// Opens and decodes; the decode step runs only when opening succeeded.
decoded_image decode(const bytes& stream)
{
    decoded_image d;
    ljpeg_state* state = nullptr;
    d.rc_open = ljpeg_open(stream.data(), stream.size(), &state, &d.width, &d.height, &d.precision);
    if (d.rc_open != LJPEG_OK) {
        EXPECT_EQ(state, nullptr);
        return d;
    }
    d.samples.assign(size_t(d.width) * size_t(d.height), 0);
    d.rc_decode = ljpeg_decode(state, d.samples.data(), d.samples.size());
    ljpeg_release(state);
    return d;
}

// ---- Streams from DCMTK ---------------------------------------------------

enum class content { noise, smooth, extremes };

// Test images: uniform noise over the full range; a smooth gradient with a
// little noise (as a sensor delivers); and jumps between 0 and the maximum,
// which at 16 bits produce the difference 32768 (category 16).
std::vector<uint16_t> make_image(int w, int h, int bits, content kind, unsigned seed)
{
    std::mt19937 rng(seed);
    const int max = (1 << bits) - 1;
    std::vector<uint16_t> img(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 0;
            switch (kind) {
            case content::noise: v = int(rng() % unsigned(max + 1)); break;
            case content::smooth:
                v = max / 4 + (x * 37 + y * 23) % (max / 2) + int(rng() % 17) - 8;
                break;
            case content::extremes: v = ((x + y) % 3 == 0) ? 0 : ((x * y) % 2 ? max : max / 2 + 1); break;
            }
            img[size_t(y) * w + x] = uint16_t(std::clamp(v, 0, max));
        }
    return img;
}

struct dcmtk_case {
    int predictor;
    int bits;
    int width;
    int height;
    content kind;
};

std::string case_name(const testing::TestParamInfo<dcmtk_case>& info)
{
    static const char* kinds[] = {"noise", "smooth", "extremes"};
    const dcmtk_case& c = info.param;
    return "p" + std::to_string(c.predictor) + "_" + std::to_string(c.bits) + "bit_" +
           std::to_string(c.width) + "x" + std::to_string(c.height) + "_" + kinds[int(c.kind)];
}

std::vector<dcmtk_case> dcmtk_cases()
{
    std::vector<dcmtk_case> cases;
    const int sizes[][2] = {{8, 6}, {7, 5}, {33, 17}, {4, 1}, {1, 9}};
    for (int p = 1; p <= 7; ++p)
        for (int bits : {8, 12, 14, 16})
            for (auto& s : sizes) {
                for (content k : {content::noise, content::smooth})
                    cases.push_back({p, bits, s[0], s[1], k});
                if (bits == 16)
                    cases.push_back({p, bits, s[0], s[1], content::extremes});
            }
    return cases;
}

void PrintTo(const dcmtk_case& c, std::ostream* os)
{
    *os << "predictor " << c.predictor << ", " << c.bits << " bits, " << c.width << "x" << c.height;
}

class DcmtkStreams : public testing::TestWithParam<dcmtk_case> {};

TEST_P(DcmtkStreams, DecodeToTheSamplesTheyWereMadeFrom)
{
    const dcmtk_case& c = GetParam();
    unsigned seed = unsigned(c.predictor * 1000 + c.bits * 10 + c.width);
    std::vector<uint16_t> img = make_image(c.width, c.height, c.bits, c.kind, seed);
    bytes stream = dcmtk_lossless_jpeg_encode(img.data(), c.width, c.height, c.bits, c.predictor);

    decoded_image d = decode(stream);
    ASSERT_EQ(d.rc_open, LJPEG_OK);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // DCMTK codes byte samples at 8 bits, all others at 16.
    EXPECT_EQ(d.precision, c.bits <= 8 ? 8 : 16);
    ASSERT_EQ(d.rc_decode, LJPEG_OK);
    EXPECT_EQ(d.samples, img);
}

INSTANTIATE_TEST_SUITE_P(AllPredictors, DcmtkStreams, testing::ValuesIn(dcmtk_cases()), case_name);

// A stream that loses its end fails, whichever predictor: cut in half, or
// cut inside its last row only.
class CutStreams : public testing::TestWithParam<int> {};

TEST_P(CutStreams, FailWithCorrupt)
{
    const int w = 48, h = 8;
    std::vector<uint16_t> img = make_image(w, h, 14, content::noise, 7);
    bytes stream = dcmtk_lossless_jpeg_encode(img.data(), w, h, 14, GetParam());
    ASSERT_EQ(decode(stream).rc_decode, LJPEG_OK);

    for (size_t keep : {stream.size() / 2, stream.size() - 12}) {
        SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(stream.size()) + " bytes");
        decoded_image d = decode(bytes(stream.begin(), stream.begin() + long(keep)));
        ASSERT_EQ(d.rc_open, LJPEG_OK);
        EXPECT_EQ(d.rc_decode, LJPEG_CORRUPT);
    }
}

INSTANTIATE_TEST_SUITE_P(AllPredictors, CutStreams, testing::Range(1, 8),
                         testing::PrintToStringParamName());

// ---- Hand-made streams ------------------------------------------------------

// Bits written most significant first; finish() pads with 1 bits and stuffs
// a zero byte after every 0xFF, as the entropy-coded segment requires.
struct bit_string {
    std::vector<bool> bits;
    void put(std::string_view s)
    {
        for (char ch : s)
            bits.push_back(ch == '1');
    }
    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            bits.push_back((v >> i) & 1);
    }
    bytes finish() const
    {
        std::vector<bool> b = bits;
        while (b.size() % 8)
            b.push_back(true);
        bytes out;
        for (size_t i = 0; i < b.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k)
                byte = uint8_t(byte << 1 | b[i + k]);
            out.push_back(byte);
            if (byte == 0xFF)
                out.push_back(0x00);
        }
        return out;
    }
};

bytes segment(uint8_t marker, const bytes& body)
{
    size_t length = body.size() + 2;
    bytes out{0xFF, marker, uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes sof3(int precision, int height, int width)
{
    return segment(0xC3, {uint8_t(precision), uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                          uint8_t(width), 1, 1, 0x11, 0});
}

bytes dht(const std::vector<int>& counts, const bytes& values)
{
    bytes body{0x00};
    for (int l = 0; l < 16; ++l)
        body.push_back(uint8_t(l < int(counts.size()) ? counts[l] : 0));
    body.insert(body.end(), values.begin(), values.end());
    return segment(0xC4, body);
}

bytes sos(int predictor)
{
    return segment(0xDA, {1, 1, 0x00, uint8_t(predictor), 0, 0});
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes SOI{0xFF, 0xD8};
const bytes EOI{0xFF, 0xD9};

// A table where category c has the 5-bit code c (17 codes of length 5), so
// that any difference can be written by hand.
bytes five_bit_table()
{
    bytes values;
    for (int c = 0; c <= 16; ++c)
        values.push_back(uint8_t(c));
    return dht({0, 0, 0, 0, 17}, values);
}

// Category and extra bits of a difference, as T.81 codes it.
void put_difference(bit_string& bits, int d)
{
    if (d == 32768) {
        bits.put(16, 5);
        return;
    }
    int magnitude = d < 0 ? -d : d;
    int t = 0;
    while ((1 << t) <= magnitude)
        ++t;
    bits.put(uint32_t(t), 5);
    if (t)
        bits.put(uint32_t(d >= 0 ? d : d + (1 << t) - 1), t);
}

bytes five_bit_stream(int precision, int width, int height, int predictor, const std::vector<int>& diffs)
{
    bit_string bits;
    for (int d : diffs)
        put_difference(bits, d);
    return concat({SOI, sof3(precision, height, width), five_bit_table(), sos(predictor), bits.finish(), EOI});
}

struct hand_case {
    std::string name;
    bytes stream;
    int rc_open;
    int rc_decode;
    std::vector<uint16_t> samples;  // checked when decoding succeeds
};

std::vector<hand_case> hand_cases()
{
    std::vector<hand_case> cases;

    cases.push_back({"predictor1_4x1_p14", five_bit_stream(14, 4, 1, 1, {0, 5, -3, 2}), LJPEG_OK, LJPEG_OK,
                     {8192, 8197, 8194, 8196}});

    // Categories 0 and 1: "0" stands for 0, the 2-bit code "10" for category 1.
    {
        bit_string bits;
        bits.put("0");        // 0
        bits.put("10" "1");   // +1
        bits.put("10" "0");   // -1
        bits.put("10" "0");   // -1
        cases.push_back({"category0_and_1",
                         concat({SOI, sof3(14, 1, 4), dht({1, 1}, {0, 1}), sos(1), bits.finish(), EOI}),
                         LJPEG_OK, LJPEG_OK, {8192, 8193, 8192, 8191}});
    }

    // Sample arithmetic wraps modulo 2^16; category 16 carries no extra bits.
    cases.push_back({"wraps_and_category16", five_bit_stream(16, 5, 1, 1, {32767, 1, 32768, 32768, -1}), LJPEG_OK,
                     LJPEG_OK, {65535, 0, 32768, 0, 65535}});

    // M = 9: one 2-bit code (category 0) over the first 128 of 512 entries,
    // five 3-bit codes (1 to 5) and one code of each length 4 to 9 (6 to 11).
    {
        bytes table = dht({0, 1, 5, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        const char* codes[] = {"00",     "010",     "011",      "100",       "101",        "110",
                               "1110",   "11110",   "111110",   "1111110",   "11111110",   "111111110"};
        bit_string bits;
        std::vector<uint16_t> want;
        int sample = 1 << 15;
        for (int c = 0; c <= 11; ++c) {
            bits.put(codes[c]);
            int d = c == 0 ? 0 : (c % 2 ? (1 << c) - 1 : 1 - (1 << c));  // the top or bottom of its range
            if (c)
                bits.put(uint32_t(d >= 0 ? d : d + (1 << c) - 1), c);
            sample += d;
            want.push_back(uint16_t(sample));
        }
        cases.push_back({"table_m9_every_length", concat({SOI, sof3(16, 1, 12), table, sos(1), bits.finish(), EOI}),
                         LJPEG_OK, LJPEG_OK, want});
        bit_string uncovered;
        uncovered.put("00");
        uncovered.put("111111111");
        cases.push_back({"table_m9_uncovered_code",
                         concat({SOI, sof3(16, 1, 4), table, sos(1), uncovered.finish(), EOI}), LJPEG_OK,
                         LJPEG_CORRUPT, {}});
    }

    // Byte stuffing with codes "0" (category 0) and "1" (category 8), P = 8:
    // a 0xFF first in a refill pair, then 0xFF second in a pair.
    {
        bytes table = dht({2}, {0, 8});
        // 11111111 [00] 10000000: "1" + 11111111 -> +255; then "0" three times
        cases.push_back({"stuffing_ff_first",
                         concat({SOI, sof3(8, 1, 4), table, sos(1), {0xFF, 0x00, 0x80}, EOI}), LJPEG_OK, LJPEG_OK,
                         {383, 383, 383, 383}});
        // 01111111 11111111 [00] 10000000: "0"; "1" + 11111111 -> +255;
        // "1" + 11111100 -> +252; "0"
        cases.push_back({"stuffing_ff_second",
                         concat({SOI, sof3(8, 1, 4), table, sos(1), {0x7F, 0xFF, 0x00, 0x80}, EOI}), LJPEG_OK,
                         LJPEG_OK, {128, 383, 635, 635}});
    }

    // A comment between SOF3 and DHT is skipped by its length, even when it
    // holds bytes that look like markers; so is an application segment.
    {
        bit_string bits;
        for (int d : {0, 5, -3, 2})
            put_difference(bits, d);
        bytes comment = segment(0xFE, {'a', 0xFF, 0xD9, 0xFF, 0xDA, 'z'});
        bytes app = segment(0xE0, {'J', 'F', 'I', 'F', 0});
        cases.push_back({"comment_and_app_segments_skipped",
                         concat({SOI, app, sof3(14, 1, 4), comment, five_bit_table(), sos(1), bits.finish(), EOI}),
                         LJPEG_OK, LJPEG_OK, {8192, 8197, 8194, 8196}});
    }

    // Predictors 0 to 7 on a 2 × 2 image whose last difference is 0, so that
    // its last sample is the prediction from a = 201, b = 101, c = 300
    // (negative differences: the shifts are arithmetic).
    {
        const int want[8] = {0, 201, 101, 300, 2, 101, 51, 151};
        for (int p = 0; p <= 7; ++p) {
            // row 0: 300 from 2^15, 101; row 1: 201 from b = 300, then Px + 0
            bytes s = five_bit_stream(16, 2, 2, p, {300 - 32768, 101 - 300, 201 - 300, 0});
            cases.push_back({"predictor" + std::to_string(p) + "_formula", s, LJPEG_OK, LJPEG_OK, {300, 101, 201, uint16_t(want[p])}});
        }
    }

    // Failures of the header.
    cases.push_back({"first_marker_not_soi", concat({EOI, sof3(14, 1, 4)}), LJPEG_CORRUPT, 0, {}});
    cases.push_back({"empty", {}, LJPEG_CORRUPT, 0, {}});
    cases.push_back({"only_soi", SOI, LJPEG_CORRUPT, 0, {}});
    cases.push_back({"no_frame_header", concat({SOI, five_bit_table(), sos(1), {0, 0}, EOI}), LJPEG_CORRUPT, 0, {}});
    cases.push_back({"precision_0", five_bit_stream(0, 4, 1, 1, {0, 0, 0, 0}), LJPEG_CORRUPT, 0, {}});
    cases.push_back({"precision_17", five_bit_stream(17, 4, 1, 1, {0, 0, 0, 0}), LJPEG_CORRUPT, 0, {}});
    cases.push_back({"width_0", five_bit_stream(14, 0, 1, 1, {}), LJPEG_CORRUPT, 0, {}});
    cases.push_back({"category_17_in_table",
                     concat({SOI, sof3(14, 1, 4), dht({2}, {0, 17}), sos(1), {0, 0}, EOI}), LJPEG_CORRUPT, 0, {}});
    {
        bytes table = dht({2}, {0, 1});
        table[3] -= 1;  // the length leaves out the last category value
        cases.push_back({"table_counts_past_segment", concat({SOI, sof3(14, 1, 4), table, sos(1), {0, 0}, EOI}),
                         LJPEG_CORRUPT, 0, {}});
    }
    cases.push_back({"table_past_stream_end", concat({SOI, sof3(14, 1, 4), {0xFF, 0xC4, 0x00, 0x13, 0x00}}),
                     LJPEG_CORRUPT, 0, {}});
    cases.push_back({"segment_longer_than_stream",
                     concat({SOI, sof3(14, 1, 4), {0xFF, 0xFE, 0x40, 0x00, 'x'}, sos(1)}), LJPEG_CORRUPT, 0, {}});

    // Failures of the scan.
    cases.push_back({"end_of_image_before_scan", concat({SOI, sof3(14, 1, 4), five_bit_table(), EOI, EOI}),
                     LJPEG_OK, LJPEG_CORRUPT, {}});
    {
        bytes s = five_bit_stream(14, 4, 1, 8, {0, 0, 0, 0});
        cases.push_back({"predictor_8", s, LJPEG_OK, LJPEG_CORRUPT, {}});
    }
    cases.push_back({"scan_header_cut",
                     concat({SOI, sof3(14, 1, 4), five_bit_table(), {0xFF, 0xDA, 0x00}}), LJPEG_OK,
                     LJPEG_CORRUPT, {}});
    cases.push_back({"predictor_byte_beyond_stream",
                     concat({SOI, sof3(14, 1, 4), five_bit_table(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01}}),
                     LJPEG_OK, LJPEG_CORRUPT, {}});
    cases.push_back({"table_without_codes", concat({SOI, sof3(14, 1, 4), dht({}, {}), sos(1), {0, 0}, EOI}),
                     LJPEG_OK, LJPEG_CORRUPT, {}});
    cases.push_back({"no_table", concat({SOI, sof3(14, 1, 4), sos(1), {0, 0}, EOI}), LJPEG_OK, LJPEG_CORRUPT, {}});
    return cases;
}

void PrintTo(const hand_case& c, std::ostream* os)
{
    *os << c.name;
}

class HandMadeStreams : public testing::TestWithParam<hand_case> {};

TEST_P(HandMadeStreams, GiveTheStatedResult)
{
    const hand_case& c = GetParam();
    decoded_image d = decode(c.stream);
    ASSERT_EQ(d.rc_open, c.rc_open);
    if (c.rc_open != LJPEG_OK)
        return;
    ASSERT_EQ(d.rc_decode, c.rc_decode);
    if (c.rc_decode == LJPEG_OK) {
        EXPECT_EQ(d.samples, c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandMadeStreams, testing::ValuesIn(hand_cases()),
                         [](const testing::TestParamInfo<hand_case>& row) { return row.param.name; });

// The decoder writes no further than the image, and refuses an output that
// cannot hold it.
TEST(LosslessJpeg, RefusesAnOutputSmallerThanTheImage)
{
    bytes stream = five_bit_stream(14, 4, 2, 1, {0, 1, 2, 3, 0, 0, 0, 0});
    ljpeg_state* state = nullptr;
    int w = 0, h = 0, p = 0;
    ASSERT_EQ(ljpeg_open(stream.data(), stream.size(), &state, &w, &h, &p), LJPEG_OK);
    std::vector<uint16_t> out(8, 0xAAAA);
    EXPECT_EQ(ljpeg_decode(state, out.data(), 7), LJPEG_CORRUPT);
    EXPECT_EQ(out, std::vector<uint16_t>(8, 0xAAAA));
    EXPECT_EQ(ljpeg_decode(state, out.data(), 8), LJPEG_OK);
    ljpeg_release(state);
}

}  // namespace
