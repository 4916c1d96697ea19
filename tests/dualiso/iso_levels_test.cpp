#include "dualiso/iso_levels.h"

#include "dual_iso_fixture.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace dual_iso_fixture;

namespace {

// Registered during static initialisation, so the raw-to-EV tables are built before the first test
// runs. GoogleTest owns the object and deletes it.
testing::Environment* const tables = testing::AddGlobalTestEnvironment(new tables_environment);

// The pattern names rows 0 to 3 of the recorded frame, before any shift for the mosaic phase.
struct pattern_case {
    std::string pattern;
    bool rggb;
};

class BrightDarkRows : public testing::TestWithParam<pattern_case> {};

TEST_P(BrightDarkRows, DetectsPhaseAndPattern)
{
    scene_options o;
    o.pattern = GetParam().pattern;
    o.rggb = GetParam().rggb;
    const frames f = make_frames(o);
    rvf_raw_info raw = recorded_raw_info(o.w, o.h);
    const bool rggb = detect_rggb(raw, f.dual.data());
    EXPECT_EQ(rggb, o.rggb);

    // The driver's view of a GBRG frame starts one row down.
    const uint16_t* frame = f.dual.data();
    std::string expected = o.pattern;
    // Pointer, height and active area move together, so the last row of the view is still the last
    // row of the buffer. The pattern rotates with them: a recorded BddB is seen as ddBB.
    if (!rggb) {
        frame += o.w;
        raw.active_y1 += 1;
        raw.active_y2 -= 1;
        raw.raw_height -= 1;
        expected = o.pattern.substr(1) + o.pattern[0];
    }
    int is_bright[4];
    testing::internal::CaptureStdout();
    EXPECT_TRUE(detect_bright_dark_rows(raw, frame, rggb, is_bright));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ISO pattern     : " + expected + (o.rggb ? " RGGB\n" : " GBRG\n"));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(is_bright[i], expected[i] == 'B' ? 1 : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Patterns, BrightDarkRows,
                         testing::Values(pattern_case{"ddBB", true}, pattern_case{"dBBd", true},
                                         pattern_case{"BBdd", true}, pattern_case{"BddB", true},
                                         pattern_case{"ddBB", false}, pattern_case{"BddB", false}),
                         [](const auto& row) {
                             return row.param.pattern + (row.param.rggb ? "_RGGB" : "_GBRG");
                         });

// A plain test beside the parameterised ones: those run under the prefix Patterns/, so the two
// suites stay apart.
TEST(BrightDarkRows, RejectsAlternateRowsAndUniformFrames)
{
    scene_options o;
    o.pattern = "BdBd";
    frames f = make_frames(o);
    const rvf_raw_info raw = recorded_raw_info(o.w, o.h);
    int is_bright[4];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detect_bright_dark_rows(raw, f.dual.data(), true, is_bright));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISO pattern     : BdBd RGGB\nInterlacing method not supported\n");

    // Equal levels in every class: no class lies above the median.
    const std::vector<uint16_t> flat(f.dual.size(), 5000);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detect_bright_dark_rows(raw, flat.data(), true, is_bright));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISO pattern     : dddd RGGB\nBright/dark detection error\n");
}

TEST(InterlacedIso, DualFrameYesFlatFrameNoUnusableBlackNo)
{
    scene_options o;
    const frames f = make_frames(o);
    EXPECT_TRUE(is_interlaced_iso(recorded_raw_info(o.w, o.h), f.dual.data()));
    const std::vector<uint16_t> flat(f.dual.size(), 5000);
    EXPECT_FALSE(is_interlaced_iso(recorded_raw_info(o.w, o.h), flat.data()));
    testing::internal::CaptureStderr();
    // A black level of 20000 is above the 14-bit maximum of 16383. The same samples passed with
    // the normal levels, so the record alone causes the refusal.
    EXPECT_FALSE(is_interlaced_iso(recorded_raw_info(o.w, o.h, 20000, 30000), f.dual.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\n");
}

struct white_case {
    const char* name;
    double exposure;                // truth at the brightest point
    int recorded_white;             // the record's white level
    int clip;                       // where the frame's samples clip
    const char* expected;           // the line printed
    bool from_data;                 // both levels taken from the frame
};

class WhiteLevels : public testing::TestWithParam<white_case> {};

// Both row sets clip where the recording says unless the frame shows a clip
// below it: a dim frame whose dark rows never come near the white level keeps
// the recorded level (ranks of the largest samples would put it at their
// height, far below).
TEST_P(WhiteLevels, RecordedUnlessTheFrameClipsBelowIt)
{
    const white_case& c = GetParam();
    scene_options o;
    o.exposure = c.exposure;
    o.white_level = c.clip;
    const frames f = make_frames(o);
    const rvf_raw_info raw = recorded_raw_info(o.w, o.h);
    const int is_bright[4] = {0, 0, 1, 1};
    white_levels levels{};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(detect_white_levels(raw, f.dual.data(), is_bright, c.recorded_white, &levels));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_EQ(levels.dark_from_data, c.from_data);
    EXPECT_EQ(levels.bright_from_data, c.from_data);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WhiteLevels,
    testing::Values(white_case{"BothClipAtTheRecordedLevel", 3.0, white, white, "White levels    : 15000 15000\n", false},
                    white_case{"DimFrameKeepsTheRecordedLevel", 0.3, white, white, "White levels    : 15000 15000\n", false},
                    white_case{"FrameClipsBelowTheRecord", 3.0, 16000, white, "White levels    : 15000 15000\n", true},
                    white_case{"RecordBelowTheClipHolds", 3.0, 14000, white, "White levels    : 14000 14000\n", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WhiteLevelsSmall, TooFewSamplesFail)
{
    scene_options o;
    const frames f = make_frames(o);
    const int is_bright[4] = {0, 0, 1, 1};
    white_levels levels{};
    // 8 × 40: every third row and column gives too few bright samples.
    const rvf_raw_info small = recorded_raw_info(40, 8);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detect_white_levels(small, f.dual.data(), is_bright, white, &levels));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(NoiseLevels, EmptyBorderGivesEightAndBorderIsMeasured)
{
    scene_options o;
    frames f = make_frames(o);
    testing::internal::CaptureStdout();
    // The record's active_x1 is 0, so there is no border to measure and the fallback of 8 applies,
    // with log2(8) = 3.
    const noise_levels none = measure_noise_levels(recorded_raw_info(o.w, o.h), f.dual.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n");
    EXPECT_EQ(none.dark, 8.0);
    EXPECT_EQ(none.bright, 8.0);
    EXPECT_DOUBLE_EQ(none.log2_dark, 3.0);

    // An optical black border of 40 columns: alternating 2040/2056 has a
    // standard deviation of 8 × sqrt(n / (n − 1)); the bright rows twice that.
    rvf_raw_info raw = recorded_raw_info(o.w, o.h);
    raw.active_x1 = 40;
    for (int y = 0; y < o.h; y++)
        for (int x = 0; x < 40; x++)
            f.dual[y * o.w + x] = static_cast<uint16_t>(2048 + ((x % 2) ? 8 : -8) * (o.pattern[y % 4] == 'B' ? 2 : 1));
    testing::internal::CaptureStdout();
    const noise_levels n = measure_noise_levels(raw, f.dual.data());
    testing::internal::GetCapturedStdout();
    const double count = 24.0 * 38;  // columns 8 to 31, rows 20 + i to 171 by 4
    // 24 columns by 38 rows give 912 samples, half above and half below 2048. The tolerance is
    // tight enough to tell division by n − 1, about 8.0044, from division by n, which gives 8.
    EXPECT_NEAR(n.dark, 8 * std::sqrt(count / (count - 1)), 1e-9);
    EXPECT_NEAR(n.bright, 16 * std::sqrt(count / (count - 1)), 1e-9);
}

// Exposure matching works on 20-bit samples, so the levels are scaled by 64 while the geometry
// stays that of the recorded frame.
rvf_raw_info matching_record(int w, int h)
{
    rvf_raw_info raw = recorded_raw_info(w, h);
    raw.black_level = black * 64;
    raw.white_level = 14900 * 64;
    return raw;
}

struct ratio_case {
    double ratio;
    bool expected;
};

class MatchExposures : public testing::TestWithParam<ratio_case> {};

TEST_P(MatchExposures, FindsTheGainOrRejectsIt)
{
    scene_options o;
    o.ratio = GetParam().ratio;
    o.read_low = o.read_high = 2.0;
    const frames f = make_frames(o);
    const rvf_raw_info raw = matching_record(o.w, o.h);
    std::unique_ptr<int32_t[]> raw20 = make_raw20(raw, f.dual.data(), nullptr);
    raw20[0] = 0;                   // a sample whose low 14 bits are 0
    const int is_bright[4] = {0, 0, 1, 1};
    int32_t white_darkened = 13500 * 64;
    double corr_ev = 0;
    double black_delta = 99;
    testing::internal::CaptureStdout();
    const bool ok = match_exposures(raw, raw20.get(), is_bright, &white_darkened, &corr_ev, &black_delta, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, GetParam().expected) << out;
    EXPECT_EQ(raw20[0], 0);
    if (!ok) {
        EXPECT_EQ(out, "Doesn't look like interlaced ISO\n");
        return;
    }
    // The gain to within 0.3 %, and no black offset between row sets that
    // share one black level (well below the 2 DN at which one is noted).
    EXPECT_NEAR(corr_ev, std::log2(o.ratio), 0.004);
    EXPECT_NEAR(black_delta, 0.0, 1.0);
    EXPECT_NE(out.find("ISO difference  : "), std::string::npos) << out;
    EXPECT_NE(out.find("Black delta     : "), std::string::npos) << out;
    // Bright rows now lie on the dark exposure's scale: compare them with the
    // low-gain reading of the same samples, over the well-exposed ones.
    double matched = 0, reference = 0;
    for (int y = 2; y < o.h; y += 4) {
        for (int x = 0; x < o.w; x++) {
            const size_t i = static_cast<size_t>(y) * o.w + x;
            if (f.high[i] < 14000 && f.low[i] > black + 200) {
                matched += raw20[i] / 64.0 - black;
                reference += f.low[i] - black;
            }
        }
    }
    EXPECT_GT(reference, 1e5);
    EXPECT_NEAR(matched / reference, 1.0, 0.005);
    EXPECT_NEAR(white_darkened / 64.0, black + (13500 - black) / o.ratio, 0.005 * (13500 - black) / o.ratio);
}

INSTANTIATE_TEST_SUITE_P(Ratios, MatchExposures,
                         testing::Values(ratio_case{8.0, 1}, ratio_case{4.0, 1}, ratio_case{1.1, 0}),
                         [](const testing::TestParamInfo<ratio_case>& row) {
                             return row_name("ratio", row.param.ratio);
                         });

} // namespace
