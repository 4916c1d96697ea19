#include "dualiso/blend.h"
#include "dualiso/fullres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

// Levels are 14-bit values times 64, so black is 2048 * 64 = 131072 and one 14-bit unit is 64
// steps.
constexpr int32_t black20 = 2048 * 64;
constexpr int32_t white20 = 14900 * 64;

// Owns the three planes, while f only points into them. Elements may be changed, but resizing a
// vector or copying the struct would leave f pointing at the wrong storage.
struct planes {
    int w, h;
    std::vector<int32_t> raw20, dark, bright;
    hdr_frame f;

    planes(int width, int height) : w(width), h(height), raw20(size_t(w) * h), dark(raw20.size()), bright(raw20.size())
    {
        f.w = w;
        f.h = h;
        f.black = black20;
        f.white = white20;
        f.white_darkened = black20 + 1600 * 64;
        const int classes[4] = {0, 0, 1, 1};
        std::copy(classes, classes + 4, f.is_bright);
        f.raw20 = raw20.data();
        f.dark = dark.data();
        f.bright = bright.data();
    }
};

TEST(FullresReconstruction, BrightRowsStayNativeUnlessClipped)
{
    planes p(8, 8);
    for (size_t i = 0; i < p.dark.size(); i++) {
        p.dark[i] = black20 + 5000 * 64;
        // One step below the clip is the highest value a bright row keeps; at the clip itself the
        // dark sample takes over.
        p.bright[i] = p.f.white_darkened - 1;
    }
    p.bright[2 * 8 + 3] = p.f.white_darkened;       // row 2 is bright: at the clip
    p.bright[3 * 8 + 3] = p.f.white_darkened + 10;  // row 3 too
    std::vector<int32_t> fullres(p.dark.size());
    testing::internal::CaptureStdout();
    fullres_reconstruction(p.f, fullres.data(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Full-res reconstruction...\n");
    EXPECT_EQ(fullres[2 * 8 + 2], p.f.white_darkened - 1);
    EXPECT_EQ(fullres[2 * 8 + 3], black20 + 5000 * 64);
    EXPECT_EQ(fullres[3 * 8 + 3], black20 + 5000 * 64);
    EXPECT_EQ(fullres[0 * 8 + 3], black20 + 5000 * 64);  // dark row: always its own sample
}

TEST(AliasMap, ZeroWhereTheCandidatesAgreeUniformCellsCappedElsewhere)
{
    dual_iso_tables tables;
    planes p(48, 40);
    std::mt19937 rng(5);
    const int32_t noise = 512;
    std::vector<int32_t> full(p.dark.size()), half(p.dark.size());
    // The final image takes the blend only where a sample clipped in its own
    // exposure, and the map is finished only there and within its filters'
    // reach: here every sample counts as clipped (the bright rows' clip set
    // at their level, the dark rows at the white level).
    p.f.white_darkened = black20 + 8 * 64;
    std::fill(p.dark.begin(), p.dark.end(), white20);
    for (size_t i = 0; i < full.size(); i++) {
        p.bright[i] = black20 + 8 * 64;             // shadows: the map is built everywhere
        full[i] = black20 + 30 * 64 + static_cast<int32_t>(rng() % 200);
        half[i] = full[i] + (i % 3 == 0 ? 700 : -700);   // within 1.5 × noise
    }
    // A patch of strong disagreement.
    for (int y = 16; y < 24; y++)
        for (int x = 20; x < 30; x++)
            half[size_t(y) * p.w + x] = full[size_t(y) * p.w + x] + 64 * 2000;
    std::vector<uint16_t> map(full.size(), 0);
    ev_tables_hold t(tables, EV_SET_HALFRES, black20, white20, nullptr);
    testing::internal::CaptureStdout();
    build_alias_map(tables.scratch, p.f, map.data(), full.data(), half.data(), noise, t.lut,
                    *get_fullres_curve(tables, black20, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n");
    EXPECT_EQ(map[size_t(4) * p.w + 4], 0);
    EXPECT_EQ(map[size_t(30) * p.w + 8], 0);
    EXPECT_EQ(map[size_t(20) * p.w + 24], 15000);
    for (int y = 2; y + 1 < p.h - 2; y += 2) {
        for (int x = 2; x + 1 < p.w - 2; x += 2) {
            const size_t i = size_t(y) * p.w + x;
            EXPECT_LE(map[i], 15000);
            EXPECT_EQ(map[i + 1], map[i]);
            EXPECT_EQ(map[i + p.w], map[i]);
            EXPECT_EQ(map[i + p.w + 1], map[i]);
        }
    }
}

TEST(AliasMap, SkipsSamplesWhereFullResolutionIsWantedAnyway)
{
    dual_iso_tables tables;
    planes p(32, 32);
    std::vector<int32_t> full(p.dark.size(), black20 + 3000 * 64), half(p.dark.size(), black20 + 1000 * 64);
    for (auto& v : p.bright)
        v = black20 + 3000 * 64;                     // far above 8 stops: curve 1
    std::vector<uint16_t> map(full.size(), 0);
    ev_tables_hold t(tables, EV_SET_HALFRES, black20, white20, nullptr);
    testing::internal::CaptureStdout();
    build_alias_map(tables.scratch, p.f, map.data(), full.data(), half.data(), 512, t.lut,
                    *get_fullres_curve(tables, black20, nullptr), nullptr);
    testing::internal::GetCapturedStdout();
    for (uint16_t v : map)
        ASSERT_EQ(v, 0);
}

TEST(IsoOverlap, ThreeStopsUpToSixThenTheExcessLessThree)
{
    // The second argument is subtracted first: 8 − 3 = 5 gives the minimum of 3, and 11 − 3 = 8
    // gives 8 − 3 = 5. At 9 − 3 = 6 both rules give 3.
    EXPECT_DOUBLE_EQ(iso_overlap(8.0, 3.0), 3.0);
    EXPECT_DOUBLE_EQ(iso_overlap(11.0, 3.0), 5.0);
    EXPECT_DOUBLE_EQ(iso_overlap(9.0, 3.0), 3.0);
}

TEST(MixCurve, BrightOnlyFarBelowTheClipDarkOnlyAtIt)
{
    const double corr_ev = 3.0;
    const double overlap = 3.0;
    const std::vector<double> mix = mix_curve(black20, white20, corr_ev, overlap, nullptr);
    const int32_t range = white20 / 64 - black20 / 64;          // 14-bit units
    // Three stops are a factor of 8, so this lies 12852 * 64 / 8 = 102816 steps above black.
    const int32_t clip_bright_scale = black20 + range * 64 / 8;  // bright sample at the dark clip
    EXPECT_EQ(mix[black20 + 10 * 64], 0.0);
    EXPECT_EQ(mix[black20 + range * 64 / 8 / 16], 0.0);          // more than 3 stops below
    EXPECT_NEAR(mix[clip_bright_scale], 1.0, 1e-6);
    // The divisor is 2 to the power 1.5, which lands in the middle of the three-stop overlap,
    // where both exposures weigh the same.
    EXPECT_NEAR(mix[black20 + static_cast<int32_t>(range * 64 / 8 / 2.8284271)], 0.5, 0.01);  // 1.5 stops below
}

// The curve, which takes the ends of the blend from one entry each, holds at
// every entry the share of its own position, for blends of several widths
// and gain ratios (an overlap of 4.7 stops, as photos give, ends on no exact
// entry; one of 0.5 stops covers few).
struct mix_case {
    const char* name;
    int32_t black;
    int32_t white;
    double corr_ev;
    double overlap;
};

class MixCurveEntries : public testing::TestWithParam<mix_case> {};

TEST_P(MixCurveEntries, EveryEntryIsTheShareAtItsPosition)
{
    const mix_case& c = GetParam();
    const std::vector<double> mix = mix_curve(c.black, c.white, c.corr_ev, c.overlap, nullptr);
    ASSERT_EQ(mix.size(), size_t{RAW20_ENTRIES});
    auto single_log2 = [](double x) { return std::log2(static_cast<double>(static_cast<float>(x))); };
    const double max_ev = single_log2(static_cast<double>(c.white / 64 - c.black / 64));
    size_t inside = 0;
    for (int32_t i = 0; i < RAW20_ENTRIES; i++) {
        const double x = std::max(i / 64.0 - c.black / 64.0, 1.0);
        const double k = std::clamp(single_log2(x) + c.corr_ev - (max_ev - c.overlap), 0.0, c.overlap);
        const double want = (1 - std::cos(std::numbers::pi * k / c.overlap)) / 2;
        ASSERT_EQ(mix[i], want) << "entry " << i;
        inside += want > 0 && want < 1;
    }
    EXPECT_GT(inside, 0u);
}

const mix_case mix_cases[] = {
    {"three_stops", black20, white20, 3.0, 3.0},
    {"photo_overlap", black20, white20, 3.0, 4.7},
    {"narrow", 512 * 64, 16000 * 64, 2.0, 0.5},
    {"four_stops_apart", 1024 * 64, 15000 * 64, 4.0, 3.3},
};

INSTANTIATE_TEST_SUITE_P(Blends, MixCurveEntries, testing::ValuesIn(mix_cases),
                         [](const testing::TestParamInfo<mix_case>& param) { return std::string(param.param.name); });

TEST(BlendFinal, DeepShadowsTakeTheHalfResolutionCandidateOnly)
{
    dual_iso_tables tables;
    planes p(16, 16);
    std::vector<int32_t> full(p.dark.size(), black20 + 500 * 64), half(p.dark.size(), black20 + 2 * 64);
    std::vector<uint16_t> over(p.dark.size(), 0), alias(p.dark.size(), 15000);
    for (size_t i = 0; i < p.dark.size(); i++) {
        p.dark[i] = black20 - 64;                    // at or below black on average
        p.bright[i] = black20 + 64;
    }
    // The blend is taken where a sample clipped in its own exposure: the
    // bright rows' clip is set below their samples; the dark rows are left
    // to the merge of the samples read, as they are.
    p.f.white_darkened = black20;
    std::fill(p.raw20.begin(), p.raw20.end(), 7);
    hdr_candidates c;
    c.fullres = c.fullres_smooth = full.data();
    c.halfres = c.halfres_smooth = half.data();
    c.overexposed = over.data();
    c.alias_map = alias.data();
    testing::internal::CaptureStdout();
    blend_final(tables, p.f, c, p.raw20.data(), 512, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Final blending...\n");
    // The lookups as the final blending sees them (its lock is free again).
    auto round_trip = [&tables](int32_t v) {
        ev_tables_hold t(tables, EV_SET_FINAL, black20, white20, nullptr);
        return lut_raw(t.lut, int64_t{lut_ev(t.lut, v)});
    };
    const int32_t expected = round_trip(black20 + 2 * 64);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            ASSERT_EQ(p.raw20[size_t(y) * p.w + x], p.f.is_bright[y % 4] ? expected : 7) << x << " " << y;

    // Brighter samples, no aliasing, away from clipping: the highlights take
    // the full-resolution candidate.
    std::fill(p.dark.begin(), p.dark.end(), black20 + 2000 * 64);
    std::fill(p.bright.begin(), p.bright.end(), black20 + 2000 * 64);
    std::fill(alias.begin(), alias.end(), 0);
    testing::internal::CaptureStdout();
    blend_final(tables, p.f, c, p.raw20.data(), 512, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.raw20[2 * p.w + 5], round_trip(black20 + 500 * 64));   // a bright row
}

} // namespace
