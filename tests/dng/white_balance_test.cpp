// AsShotNeutral from WBAL blocks, and the illuminant and camera-response
// computations behind it, checked against the colorimetry they model.
#include "dng/white_balance.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Every field not set here stays zero, and the defaults let a test pass just the values its mode
// should use. The order is mode, kelvin, then the red, green and blue gains.
rvf_wbal_block wbal(uint32_t mode, uint32_t kelvin = 0, uint32_t r = 0, uint32_t g = 0, uint32_t b = 0)
{
    rvf_wbal_block w{};
    std::memcpy(w.header.block_type, "WBAL", 4);
    w.wb_mode = mode;
    w.kelvin = kelvin;
    w.gain_red = r;
    w.gain_green = g;
    w.gain_blue = b;
    return w;
}

double value(const dng_rational& r)
{
    // The cast comes before the division so that it is not done in integers: 1600/1024 must give
    // 1.5625, not 1.
    return static_cast<double>(r.numerator) / r.denominator;
}

const camera_profile& mark3()
{
    return camera_profile_row("Canon EOS 5D Mark III");
}

TEST(AsShotNeutral, CustomGainsAsRecorded)
{
    // Each gain is expected over the green gain with the fraction left unreduced, so red must be
    // 2048/1024 and an equal 2/1 would fail.
    auto n = as_shot_neutral(wbal(6, 0, 2048, 1024, 1600), mark3());
    EXPECT_EQ(n[0].numerator, 2048u);
    EXPECT_EQ(n[0].denominator, 1024u);
    EXPECT_EQ(n[1].numerator, 1024u);
    EXPECT_EQ(n[1].denominator, 1024u);
    EXPECT_EQ(n[2].numerator, 1600u);
    EXPECT_EQ(n[2].denominator, 1024u);
}

TEST(AsShotNeutral, CustomGainWithoutGreenIsUnity)
{
    // Green would be the denominator, so a zero there has to give 1/1 in all three channels. The
    // red and blue gains and the 5000 K passed along must not show in the result.
    for (const dng_rational& r : as_shot_neutral(wbal(6, 5000, 2048, 0, 1600), mark3())) {
        EXPECT_EQ(r.numerator, 1u);
        EXPECT_EQ(r.denominator, 1u);
    }
}

struct temperature_case {
    uint32_t mode;
    uint32_t kelvin;                // recorded
    uint32_t temperature;           // the temperature the mode stands for
};

class TemperatureModes : public testing::TestWithParam<temperature_case> {};

TEST_P(TemperatureModes, MapToTheirTemperature)
{
    const temperature_case& c = GetParam();
    for (const camera_profile& p : camera_profile_table) {
        SCOPED_TRACE(p.camera_name);
        // The gains 7, 9 and 11 are decoys: if a temperature mode used them, the denominators
        // would be 9 instead of matching the gainless call below.
        auto n = as_shot_neutral(wbal(c.mode, c.kelvin, 7, 9, 11), p);
        // Mode 0 with an explicit temperature serves as the reference, so the expected values
        // follow each camera's profile instead of being listed here.
        auto want = as_shot_neutral(wbal(0, c.temperature), p);
        EXPECT_EQ(n[1].numerator, 1000000u);
        EXPECT_EQ(n[1].denominator, 1000000u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(n[i].numerator, want[i].numerator);
            EXPECT_EQ(n[i].denominator, want[i].denominator);
        }
    }
}

// Modes 0 and 9 take the recorded kelvin, or 5500 when it is zero. The other rows record a value
// that differs from the expected one, so reading it would fail: mode 3 with 9000 must still act as
// 3200. Mode 6 is absent because it goes by the gains, and 0xFFFFFFFF stands for a mode outside
// the known ones.
INSTANTIATE_TEST_SUITE_P(Modes, TemperatureModes,
                         testing::Values(temperature_case{0, 4300, 4300}, temperature_case{9, 2900, 2900},
                                         temperature_case{0, 0, 5500}, temperature_case{9, 0, 5500},
                                         temperature_case{1, 3000, 5500}, temperature_case{2, 3000, 6000},
                                         temperature_case{3, 9000, 3200}, temperature_case{4, 9000, 4000},
                                         temperature_case{8, 3000, 7000}, temperature_case{5, 3000, 5500},
                                         temperature_case{7, 3000, 5500}, temperature_case{10, 3000, 5500},
                                         temperature_case{0xFFFFFFFF, 3000, 5500}),
                         [](const testing::TestParamInfo<temperature_case>& row) {
                             // Kelvin has to be part of the name because modes 0 and 9 each occur
                             // twice, and test names in a suite must be unique.
                             return row_name("mode", row.param.mode, "kelvin", row.param.kelvin);
                         });

// Under D65 the neutral is the camera's response to D65 white, ColorMatrix2
// applied to its XYZ, relative to green.
TEST(AsShotNeutral, D65IsTheColorMatrixResponse)
{
    const double d65[3] = {0.95047, 1.0, 1.08883};
    for (const camera_profile& p : camera_profile_table) {
        SCOPED_TRACE(p.camera_name);
        double response[3] = {0, 0, 0};
        // The matrix is stored row by row in units of 1/10000, so row i turns XYZ into channel i.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                response[i] += p.color_matrix2[3 * i + j] / 10000.0 * d65[j];
        auto n = as_shot_neutral(wbal(0, 6504), p);
        // Dividing by the green response puts both sides on the same scale, since the neutral's
        // green is fixed at 1.
        EXPECT_NEAR(value(n[0]), response[0] / response[1], 0.004);
        EXPECT_NEAR(value(n[2]), response[2] / response[1], 0.004);
    }
}

TEST(AsShotNeutral, WarmerLightIsRedder)
{
    for (const camera_profile& p : camera_profile_table) {
        SCOPED_TRACE(p.camera_name);
        auto warm = as_shot_neutral(wbal(0, 3200), p);
        auto cool = as_shot_neutral(wbal(0, 7000), p);
        EXPECT_GT(value(warm[0]), value(cool[0]));
        EXPECT_LT(value(warm[2]), value(cool[2]));
    }
}

// Temperatures far outside any illuminant still give positive rationals.
TEST(AsShotNeutral, ExtremeTemperaturesStayValid)
{
    for (uint32_t kelvin : {1u, 100u, 300u, 400u, 500u, 1000u, 100000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(kelvin);
        auto n = as_shot_neutral(wbal(0, kelvin), mark3());
        EXPECT_EQ(n[1].numerator, 1000000u);
        EXPECT_EQ(n[1].denominator, 1000000u);
        // With the numerator fixed at 1000000 the value is carried by the denominator: 0.5 would
        // be 1000000/2000000. A denominator of at least 1 keeps the division defined.
        for (const dng_rational& r : n) {
            EXPECT_EQ(r.numerator, 1000000u);
            EXPECT_GE(r.denominator, 1u);
        }
    }
}

TEST(KelvinToRgb, D65IsSrgbWhite)
{
    auto rgb = kelvin_to_rgb(6504);
    for (double c : rgb)
        EXPECT_NEAR(c, 1.0, 0.002);
}

TEST(KelvinToRgb, NormalisedToLargestChannel)
{
    // The pairs 4000/4001 and 7000/7001 put a sample on either side of those temperatures.
    for (double t : {1500.0, 2500.0, 3200.0, 4000.0, 4001.0, 5500.0, 7000.0, 7001.0, 10000.0, 40000.0}) {
        SCOPED_TRACE(t);
        auto rgb = kelvin_to_rgb(t);
        EXPECT_DOUBLE_EQ(std::max({rgb[0], rgb[1], rgb[2]}), 1.0);
        // No sample lies between 5500 and 7000, so 6500 merely splits the list into reddish and
        // bluish light, away from the near-white point where the order of the channels turns over.
        if (t < 6500) {
            EXPECT_EQ(rgb[0], 1.0);
            EXPECT_LT(rgb[2], rgb[1]);
        } else {
            EXPECT_EQ(rgb[2], 1.0);
            EXPECT_LT(rgb[0], rgb[1]);
        }
    }
}

TEST(CameraNeutral, GreenScaleDividesIlluminantGreen)
{
    // Halving the illuminant's green doubles the green multiplier relative to
    // red and blue, as far as green contributes to each channel.
    auto plain = camera_neutral(5500, 1.0, mark3());
    auto scaled = camera_neutral(5500, 2.0, mark3());
    // Green reads 1.0 at either scale, so the effect can be seen only in red and blue, and just
    // its direction is checked.
    EXPECT_EQ(plain[1], 1.0);
    EXPECT_EQ(scaled[1], 1.0);
    EXPECT_LT(scaled[0], plain[0]);
    EXPECT_LT(scaled[2], plain[2]);
}

}  // namespace
