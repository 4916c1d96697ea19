// The web picture of a frame: samples that do not cover the frame give none,
// and the histogram counts every sample of the active area once, in its
// colour's bins, with the share at white.
#include "render/picture.h"

#include "render/develop.h"
#include "tests/dng/dng_test_frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

frame_headers small_frame()
{
    frame_headers fh = test_frame();
    fh.rawi.x_res = 64;
    fh.rawi.y_res = 36;
    fh.rawi.raw_info.active_x1 = 0;
    fh.rawi.raw_info.active_y1 = 0;
    fh.rawi.raw_info.active_x2 = 64;
    fh.rawi.raw_info.active_y2 = 36;
    return fh;
}

}  // namespace

TEST(Picture, SamplesThatDoNotCoverTheFrameGiveNone)
{
    frame_headers fh = small_frame();
    std::vector<uint16_t> samples(64 * 36, 3000);
    picture pic;
    EXPECT_FALSE(develop_picture(fh, nullptr, 0, samples.data(), samples.size() - 1, 1280, nullptr, &pic));
    EXPECT_FALSE(develop_picture(fh, nullptr, 0, nullptr, 0, 1280, nullptr, &pic));
    EXPECT_FALSE(develop_picture(fh, nullptr, 0, samples.data(), samples.size(), 0, nullptr, &pic));
    EXPECT_TRUE(develop_picture(fh, nullptr, 0, samples.data(), samples.size(), 1280, nullptr, &pic));
    EXPECT_EQ(pic.width, 32u);
    EXPECT_EQ(pic.height, 18u);
}

// The picture is the frame's half-size development with the sRGB transfer,
// and scaled down where that is wider than asked.
TEST(Picture, IsTheHalfSizeDevelopmentInSrgb)
{
    frame_headers fh = small_frame();
    const develop_params p = develop_params_of(fh);
    std::vector<uint16_t> samples(64 * 36);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<uint16_t>(p.black + (i * 37 % 1000) * (p.white - p.black) / 1000);
    picture pic;
    ASSERT_TRUE(develop_picture(fh, nullptr, 0, samples.data(), samples.size(), 1280, nullptr, &pic));
    developed_image img = develop_frame(fh, p, samples.data(), 2, transfer_curve::srgb);
    EXPECT_EQ(pic.rgb, img.rgb);
    developed_image video = develop_frame(fh, p, samples.data(), 2, transfer_curve::rec709);
    EXPECT_NE(pic.rgb, video.rgb);
    ASSERT_TRUE(develop_picture(fh, nullptr, 0, samples.data(), samples.size(), 20, nullptr, &pic));
    EXPECT_EQ(pic.width, 20u);
    EXPECT_EQ(pic.height, 11u);
}

TEST(Picture, HistogramCountsEverySampleInItsColour)
{
    frame_headers fh = small_frame();
    const develop_params p = develop_params_of(fh);
    std::vector<uint16_t> samples(64 * 36);
    // Red at black, greens at mid range, blue at white (clipped).
    for (size_t y = 0; y < 36; y++)
        for (size_t x = 0; x < 64; x++) {
            int c = static_cast<int>((y & 1) + (x & 1));
            samples[y * 64 + x] = static_cast<uint16_t>(c == 0 ? p.black : c == 1 ? (p.black + p.white) / 2 : p.white);
        }
    picture pic;
    ASSERT_TRUE(develop_picture(fh, nullptr, 0, samples.data(), samples.size(), 1280, nullptr, &pic));
    auto sum = [](const auto& bins) { return std::accumulate(bins.begin(), bins.end(), 0u); };
    EXPECT_EQ(sum(pic.histogram[0]), 32u * 18);
    EXPECT_EQ(sum(pic.histogram[1]), 2u * 32 * 18);
    EXPECT_EQ(sum(pic.histogram[2]), 32u * 18);
    EXPECT_EQ(pic.histogram[0][0], 32u * 18);
    EXPECT_EQ(pic.histogram[1][picture_histogram_bins / 2], 2u * 32 * 18);
    EXPECT_EQ(pic.histogram[2][picture_histogram_bins - 1], 32u * 18);
    EXPECT_DOUBLE_EQ(pic.clipped[0], 0);
    EXPECT_DOUBLE_EQ(pic.clipped[1], 0);
    EXPECT_DOUBLE_EQ(pic.clipped[2], 1);
}
