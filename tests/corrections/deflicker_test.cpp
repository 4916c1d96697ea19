/*
 * Checks the exposure bias computed for a frame: the median of the samples at odd indices and the
 * target are both measured from black, and log2 of target over median is scaled by 10000.
 * deflicker_frame only returns the figure, or nothing where no logarithm exists;
 * store_exposure_bias then writes it to the headers over a denominator of 10000. The rank tests
 * settle which sample is the median and how padded rows are walked.
 */
#include "corrections/deflicker.h"

#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <optional>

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
    const std::optional<int32_t> bias = deflicker_frame(frame_view_of(fh, s.data()), c.target);
    ASSERT_TRUE(bias.has_value());
    EXPECT_EQ(*bias, c.result);
    store_exposure_bias(fh, *bias);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_num, c.result);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_den, 10000);
}

// The example is log2((3000 − 2048) / (2500 − 2048)) = log2(952 / 452), about 1.0746, hence 10746.
// A median half as far from black as the target needs one stop more, one twice as far needs one
// stop less.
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

// Without a meaningful logarithm there is no offset: the recorded exposure
// bias stays.
TEST_P(DeflickerUnchanged, NoOffset)
{
    const unchanged_case c = GetParam();
    std::vector<uint16_t> s(64 * 32, static_cast<uint16_t>(c.median));
    EXPECT_EQ(deflicker_frame(dense_view(s.data(), 64, 32, c.black), c.target), std::nullopt);
}

// A distance of zero or less from black, for median or target, has no logarithm. For INT32_MIN
// even the subtraction of black does not fit an int32_t.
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
    std::vector<uint16_t> s(64 * 32, 2500);
    for (size_t i = 0; i < s.size(); i += 2)
        s[i] = 60000;
    EXPECT_EQ(deflicker_frame(dense_view(s.data(), 64, 32), 3000), 10746);
}

// The median is the first level where the count passes half of one less
// than the samples measured; above 2^bits + 1 everything shares the last bin.
// The odd indices count in row order, across rows of an odd width, and the
// samples between rows of a wider buffer are never read.
struct rank_case {
    const char* name;
    int w, h, pitch;
};

class DeflickerRank : public testing::TestWithParam<rank_case> {};

TEST_P(DeflickerRank, MedianRankAndLastBin)
{
    const rank_case c = GetParam();
    // Measured (odd indices): 1000, 2000, 5000, 9000, 9000; total 4, half 2.
    const std::vector<uint16_t> in_order = {0, 1000, 0, 2000, 0, 5000, 0, 9000, 0, 9000};
    // The gaps between rows hold 1, so counting them would pull the median down.
    std::vector<uint16_t> s(size_t(c.pitch) * c.h, 1);
    // With a width of 5, index 5 falls in column 0 of the second row, so taking the odd columns of
    // each row would measure the wrong samples.
    for (int i = 0; i < c.w * c.h; i++)
        s[size_t(i / c.w) * c.pitch + i % c.w] = in_order[i];
    // Bins: 1000, 2000 reach 2 — not above half — then 4097 (the last bin) holds three.
    const frame_view view{s.data(), c.w, c.h, c.pitch, 0, 15000, 12};
    // log2(8194 / 4097) is 1, hence 10000; a median of 5000, without the shared last bin, would
    // give about 7126.
    EXPECT_EQ(deflicker_frame(view, 4097 * 2), 10000);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeflickerRank,
                         testing::Values(rank_case{"one_row", 10, 1, 10},
                                         rank_case{"odd_width", 5, 2, 5},
                                         rank_case{"odd_width_padded", 5, 2, 8},
                                         rank_case{"even_width_padded", 2, 5, 3}),
                         [](const testing::TestParamInfo<rank_case>& i) { return std::string(i.param.name); });

TEST(DeflickerSamples, BitsPerPixelOfADamagedRecording)
{
    // In C++ a shift by a negative count, or by 32 or more on a 32-bit int, is undefined, so such
    // depths cannot go into a shift as they are. For −7 and 0 the test asks only that the call
    // returns.
    for (int bits : {-7, 0, 16, 40, INT32_MAX}) {
        std::vector<uint16_t> s(64 * 32, 2500);
        const std::optional<int32_t> r = deflicker_frame(dense_view(s.data(), 64, 32, 2048, 15000, bits), 3000);
        if (bits >= 12) {
            EXPECT_EQ(r, 10746) << bits;
        }
    }
}

TEST(DeflickerSamples, EmptyBuffer)
{
    EXPECT_EQ(deflicker_frame(dense_view(nullptr, 0, 0), 3000), std::nullopt);
}

} // namespace
