#include "corrections/deflicker.h"

#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

namespace {

struct bias_case {
    const char* name;
    int black;
    int target;
    int median;
    int32_t result;
};

class Deflicker : public testing::TestWithParam<bias_case> {};

TEST_P(Deflicker, ExposureBiasFromTheMedian)
{
    const bias_case c = GetParam();
    frame_headers fh = make_headers(64, 32, c.black);
    std::vector<uint16_t> s(64 * 32, static_cast<uint16_t>(c.median));
    EXPECT_EQ(deflicker_frame(&fh, c.target, s.data(), s.size() * 2), c.result);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_num, c.result);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_den, 10000);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, Deflicker,
    testing::Values(bias_case{"example", 2048, 3000, 2500, 10746},
                    bias_case{"at_target", 2048, 3000, 3000, 0},
                    bias_case{"twice_as_far", 2048, 3000, 2048 + 2 * 952, -10000},
                    bias_case{"half_as_far", 2048, 3000, 2048 + 476, 10000},
                    bias_case{"black_0", 0, 4000, 1000, 20000}),
    [](const testing::TestParamInfo<bias_case>& i) { return std::string(i.param.name); });

struct unchanged_case {
    const char* name;
    int black;
    int target;
    int median;
};

class DeflickerUnchanged : public testing::TestWithParam<unchanged_case> {};

// Without a meaningful logarithm the recorded exposure bias stays.
TEST_P(DeflickerUnchanged, KeepsTheRecordedPair)
{
    const unchanged_case c = GetParam();
    frame_headers fh = make_headers(64, 32, c.black);
    fh.rawi.raw_info.exposure_bias_num = -3;
    fh.rawi.raw_info.exposure_bias_den = 2;
    std::vector<uint16_t> s(64 * 32, static_cast<uint16_t>(c.median));
    EXPECT_EQ(deflicker_frame(&fh, c.target, s.data(), s.size() * 2), 0);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_num, -3);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_den, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DeflickerUnchanged,
    testing::Values(unchanged_case{"median_at_black", 2048, 3000, 2048},
                    unchanged_case{"median_below_black", 2048, 3000, 100},
                    unchanged_case{"target_at_black", 2048, 2048, 2500},
                    unchanged_case{"target_below_black", 2048, -5, 2500},
                    unchanged_case{"target_lowest", 2048, INT32_MIN, 2500}),
    [](const testing::TestParamInfo<unchanged_case>& i) { return std::string(i.param.name); });

TEST(DeflickerSamples, OnlyOddIndicesCount)
{
    frame_headers fh = make_headers(64, 32, 2048);
    std::vector<uint16_t> s(64 * 32, 2500);
    for (size_t i = 0; i < s.size(); i += 2)
        s[i] = 60000;
    EXPECT_EQ(deflicker_frame(&fh, 3000, s.data(), s.size() * 2), 10746);
}

// The median is the first level where the count passes half of one less
// than the samples measured; above 2^bits + 1 everything shares the last bin.
TEST(DeflickerSamples, MedianRankAndLastBin)
{
    frame_headers fh = make_headers(10, 1, 0);
    fh.rawi.raw_info.bits_per_pixel = 12;
    // Measured (odd indices): 1000, 2000, 5000, 9000, 9000; total 4, half 2.
    std::vector<uint16_t> s = {0, 1000, 0, 2000, 0, 5000, 0, 9000, 0, 9000};
    // Bins: 1000, 2000 reach 2 — not above half — then 4097 (the last bin) holds three.
    EXPECT_EQ(deflicker_frame(&fh, 4097 * 2, s.data(), s.size() * 2), 10000);
    // Odd byte count: the last half sample is not read.
    EXPECT_EQ(deflicker_frame(&fh, 4097 * 2, s.data(), s.size() * 2 - 1), 10000);
}

TEST(DeflickerSamples, BitsPerPixelOfADamagedRecording)
{
    for (int bits : {-7, 0, 16, 40, INT32_MAX}) {
        frame_headers fh = make_headers(64, 32, 2048);
        fh.rawi.raw_info.bits_per_pixel = bits;
        std::vector<uint16_t> s(64 * 32, 2500);
        const int32_t r = deflicker_frame(&fh, 3000, s.data(), s.size() * 2);
        if (bits >= 12) {
            EXPECT_EQ(r, 10746) << bits;
        }
    }
}

TEST(DeflickerSamples, EmptyBuffer)
{
    frame_headers fh = make_headers(0, 0, 2048);
    EXPECT_EQ(deflicker_frame(&fh, 3000, nullptr, 0), 0);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_den, 1);
}

} // namespace
