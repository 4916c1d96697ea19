// The colour development on frames whose answer is known: a grey that the
// camera saw under its as-shot light comes out grey at its encoded level at
// every size, a saturated frame white, a frame at black black; sizes follow
// the active area.
#include "render/develop.h"

#include "dng/dng_header.h"

#include "tests/dng/dng_test_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// A frame of the camera's response to a grey of linear level `level` under
// the white balance of test_frame (custom gains 2048, 1024, 1600: the
// neutral is 2, 1, 1.5625).
std::vector<uint16_t> grey_frame(const frame_headers& fh, double level)
{
    const double neutral[3] = {2.0, 1.0, 1.5625};
    double black = fh.rawi.raw_info.black_level, range = fh.rawi.raw_info.white_level - black;
    std::vector<uint16_t> s(size_t{fh.rawi.x_res} * fh.rawi.y_res);
    for (size_t y = 0; y < fh.rawi.y_res; y++)
        for (size_t x = 0; x < fh.rawi.x_res; x++) {
            int c = (y & 1) + (x & 1);          // 0 red, 1 green, 2 blue
            double v = black + level * neutral[c] / neutral[0] * range;
            s[y * fh.rawi.x_res + x] = static_cast<uint16_t>(std::lround(std::min(v, 65535.0)));
        }
    return s;
}

frame_headers small_frame()
{
    frame_headers fh = test_frame();
    fh.rawi.x_res = 64;
    fh.rawi.y_res = 36;
    fh.rawi.raw_info.active_x2 = 64;
    fh.rawi.raw_info.active_y2 = 36;
    return fh;
}

TEST(Develop, GreyStaysGreyAtItsLevel)
{
    frame_headers fh = small_frame();
    for (double level : {0.02, 0.18, 0.5}) {
        std::vector<uint16_t> s = grey_frame(fh, level);
        // The red multiplier is the smallest (1), so the grey's level is red's.
        uint8_t want = static_cast<uint8_t>(std::lround(rec709_encode(level) * 255));
        for (int scale : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << level << " 1/" << scale);
            developed_image img = develop_frame(fh, s.data(), scale);
            ASSERT_EQ(img.width, (64u / scale) & ~1u);
            ASSERT_EQ(img.height, (36u / scale) & ~1u);
            for (size_t i = 0; i < img.rgb.size(); i++)
                ASSERT_NEAR(img.rgb[i], want, 1) << "byte " << i;
        }
    }
}

TEST(Develop, BlackAndSaturation)
{
    frame_headers fh = small_frame();
    std::vector<uint16_t> black(64 * 36, 100), white(64 * 36, 16383);
    developed_image dark = develop_frame(fh, black.data(), 2);
    developed_image bright = develop_frame(fh, white.data(), 2);
    for (uint8_t v : dark.rgb)
        ASSERT_EQ(v, 0);
    for (uint8_t v : bright.rgb)
        ASSERT_EQ(v, 255);
}

TEST(Develop, ActiveAreaAndOddSizes)
{
    frame_headers fh = small_frame();
    fh.rawi.raw_info.active_x1 = 2;
    fh.rawi.raw_info.active_y1 = 4;
    fh.rawi.raw_info.active_x2 = 62;
    fh.rawi.raw_info.active_y2 = 34;
    std::vector<uint16_t> s = grey_frame(fh, 0.18);
    developed_image img = develop_frame(fh, s.data(), 4);
    EXPECT_EQ(img.width, 14u);      // 60 / 4 = 15, even: 14
    EXPECT_EQ(img.height, 6u);      // 30 / 4 = 7, even: 6
    // An area beyond the frame is the whole frame, as the DNG header has it.
    fh.rawi.raw_info.active_x2 = 1000;
    img = develop_frame(fh, s.data(), 1);
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 36u);
    // Nothing to develop.
    fh.rawi.x_res = 3;
    fh.rawi.y_res = 3;
    EXPECT_EQ(develop_frame(fh, s.data(), 4).width, 0u);
    EXPECT_EQ(develop_frame(fh, s.data(), 3).width, 0u);
    EXPECT_EQ(develop_frame(fh, nullptr, 1).width, 0u);
}

TEST(Develop, Rec709Transfer)
{
    EXPECT_DOUBLE_EQ(rec709_encode(0.0), 0.0);
    EXPECT_NEAR(rec709_encode(1.0), 1.0, 1e-12);
    EXPECT_NEAR(rec709_encode(0.01), 0.045, 1e-12);
    EXPECT_NEAR(rec709_encode(0.18), 1.099 * std::pow(0.18, 0.45) - 0.099, 1e-12);
}

// The levels of the DNG the pipeline made stand over the recording's (a
// dual-ISO merge states its own, four times the recorded ones); a header
// without them, or bytes that are no header, leave the recording's.
TEST(Develop, LevelsOfTheDngHeader)
{
    frame_headers fh = small_frame();
    frame_headers merged = fh;
    merged.rawi.raw_info.black_level *= 4;
    merged.rawi.raw_info.white_level *= 4;
    std::vector<uint8_t> header(DNG_HEADER_SIZE);
    ASSERT_GT(write_dng_header(&merged, header.data(), header.size(), 0.0, "/A001.RVF"), 0u);
    develop_params p = develop_params_of(fh, header.data(), header.size());
    EXPECT_EQ(p.black, merged.rawi.raw_info.black_level);
    EXPECT_EQ(p.white, merged.rawi.raw_info.white_level);
    const develop_params own = develop_params_of(fh);
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(p.multipliers[c], own.multipliers[c]);

    p = develop_params_of(fh, nullptr, 0);
    EXPECT_EQ(p.black, own.black);
    EXPECT_EQ(p.white, own.white);
    std::mt19937 random(5);
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> bytes(8 + random() % 400);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random() % 8 == 0 ? random() : random() % 4);
        const uint8_t tiff[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::copy(tiff, tiff + 8, bytes.begin());
        p = develop_params_of(fh, bytes.data(), bytes.size());
        EXPECT_TRUE(std::isfinite(p.black) && std::isfinite(p.white));
    }
}

}  // namespace
