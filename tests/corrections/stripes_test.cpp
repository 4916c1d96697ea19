/*
 * Plants known gains on the eight repeating column positions of synthetic frames and checks that
 * they are measured and taken out. get_stripe_record measures the first frame seen for a path and
 * keeps the result in the caller's list; apply_stripe_factors then scales samples in place with
 * that record. Factors are fixed point with 65536 as 1.0, and 0 marks a position without a
 * measurement, whose samples stay as they are. Later tests build records by hand to reach limits
 * that a measured frame would not, and the last one compares each sample with a plain calculation
 * in doubles.
 */
#include "corrections/stripes.h"

#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace {

constexpr int B = 2048;
// Indexed by x % 8. Positions 0 and 1 keep gain 1 because their factors are expected to be exactly
// 65536; the others are measured. A gain of 1.03 should produce a factor near 65536 / 1.03 =
// 63627.
constexpr double gains[8] = {1.0, 1.0, 1.03, 0.97, 1.012, 0.99, 1.02, 0.985};

// A scene that changes from row to row only, with sensor-like noise, so that
// any column-to-column ratio comes from the planted gains.
frame scene(int w, int h, unsigned seed)
{
    // The signal runs from about 500 to 2500 above black, so samples stay clear of the black + 64
    // floor under which nothing is corrected. The fixed seed makes each scene repeatable.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    frame f(w, h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f.at(x, y) = static_cast<uint16_t>(B + 1500 + 1000 * std::sin(y / 10.0) + noise(rng));
    return f;
}

// The gain scales the distance from black, not the sample: 1000 above black at position 2 becomes
// 1030 above black. Rounding to nearest keeps the planted gain from being biased downwards.
frame with_gains(const frame& truth, const double* g)
{
    frame f = truth;
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++)
            f.at(x, y) = static_cast<uint16_t>(std::lround(B + (truth.at(x, y) - B) * g[x % 8]));
    return f;
}

// Median over the frame of (sample − black) / (truth − black) per column position.
double column_gain(const frame& f, const frame& truth, int j)
{
    // The truth must not contain samples at black, which would divide by zero; scene() stays well
    // above it. The median keeps noise and rounding of single samples out of the result.
    std::vector<double> r;
    for (int y = 0; y < f.h; y++)
        for (int x = j; x < f.w; x += 8)
            r.push_back((f.at(x, y) - B) / double(truth.at(x, y) - B));
    std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
    return r[r.size() / 2];
}

class Stripes : public testing::Test {
protected:
    // The fixture is built anew for each test, so no record measured by one test is found by
    // another.
    stripe_records list;
};

TEST_F(Stripes, PlantedGainsMeasuredAndRemoved)
{
    const frame truth = scene(256, 128, 1);
    frame f = with_gains(truth, gains);
    const frame_headers fh = make_headers(256, 128, B);
    stripe_record* r = get_stripe_record(list, "/src/A.RVF", frame_view_of(fh, f.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->needs_correction);
    EXPECT_EQ(r->factors[0], 65536);
    EXPECT_EQ(r->factors[1], 65536);
    // Factor times planted gain should be 1, within 0.2 percent.
    for (int j = 2; j < 8; j++)
        EXPECT_NEAR(r->factors[j] / 65536.0 * gains[j], 1.0, 0.002) << j;

    apply_stripe_factors(frame_view_of(fh, f.s.data()), r, nullptr);
    for (int j = 0; j < 8; j++)
        EXPECT_NEAR(column_gain(f, truth, j), 1.0, 0.002) << j;
}

TEST_F(Stripes, MatchingColumnsLeaveTheFlagClear)
{
    // Gains of 0.1 percent either way are measured but are too small to set the flag, so applying
    // the record must leave the samples untouched.
    const double even[8] = {1, 1, 1, 1, 1, 1, 1.001, 0.999};
    frame f = with_gains(scene(256, 128, 2), even);
    const frame before = f;
    const frame_headers fh = make_headers(256, 128, B);
    stripe_record* r = get_stripe_record(list, "/src/B.RVF", frame_view_of(fh, f.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->needs_correction);
    apply_stripe_factors(frame_view_of(fh, f.s.data()), r, nullptr);
    EXPECT_EQ(f.s, before.s);
}

// A frame that yields no ratio at all (every sample at the black level)
// measures no gain: nothing is corrected, not even clipped to the white level.
TEST_F(Stripes, NoRatiosNoCorrection)
{
    frame dark(256, 128, B);
    const frame_headers fh = make_headers(256, 128, B);
    stripe_record* r = get_stripe_record(list, "/src/DARK.RVF", frame_view_of(fh, dark.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(r, nullptr);
    for (int j = 2; j < 8; j++)
        EXPECT_EQ(r->factors[j], 0) << j;
    EXPECT_FALSE(r->needs_correction);
    frame bright = scene(256, 128, 3);
    // Sixteen neighbouring samples cover each of the eight positions twice, so a clip below 16000
    // at any position would change the frame.
    for (int x = 0; x < 16; x++)
        bright.at(x, 0) = 16000;
    const frame before = bright;
    apply_stripe_factors(frame_view_of(fh, bright.s.data()), r, nullptr);
    EXPECT_EQ(bright.s, before.s);
}

// Records are keyed by the exact path; a record is computed from the first
// frame of its container and reused for every later one.
TEST_F(Stripes, OneRecordPerExactPath)
{
    const frame_headers fh = make_headers(256, 128, B);
    frame striped = with_gains(scene(256, 128, 3), gains);
    frame plain = scene(256, 128, 4);
    stripe_record* a = get_stripe_record(list, "/src/C.RVF", frame_view_of(fh, striped.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    // The second frame has no stripes. Getting the same record back, still flagged, shows that it
    // was not measured again.
    stripe_record* again = get_stripe_record(list, "/src/C.RVF", frame_view_of(fh, plain.s.data()),
                                             fh.rawi.raw_info.raw_frame_size, nullptr);
    // The record behind a is read again after this lookup adds another one, so records must keep
    // their address while the list grows.
    stripe_record* other_case = get_stripe_record(list, "/src/c.rvf", frame_view_of(fh, plain.s.data()),
                                                  fh.rawi.raw_info.raw_frame_size, nullptr);
    EXPECT_EQ(a, again);
    EXPECT_TRUE(a->needs_correction);
    EXPECT_NE(other_case, a);
    EXPECT_EQ(other_case->key, "/src/c.rvf");
    EXPECT_FALSE(other_case->needs_correction);
}

// Each list (one per mount) measures its own records: the same path in
// another list is measured again, from the frame that list sees first.
TEST_F(Stripes, ListsDoNotShareRecords)
{
    const frame_headers fh = make_headers(256, 128, B);
    frame striped = with_gains(scene(256, 128, 8), gains);
    frame plain = scene(256, 128, 9);
    stripe_records other;
    stripe_record* a = get_stripe_record(list, "/src/F.RVF", frame_view_of(fh, striped.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    stripe_record* b = get_stripe_record(other, "/src/F.RVF", frame_view_of(fh, plain.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The flags differ because each list measured the frame it was given: the striped one here,
    // the plain one in the other.
    EXPECT_TRUE(a->needs_correction);
    EXPECT_FALSE(b->needs_correction);
    EXPECT_EQ(list.records.size(), 1u);
    EXPECT_EQ(other.records.size(), 1u);
}

TEST_F(Stripes, ConcurrentLookupsShareOneRecord)
{
    const frame_headers fh = make_headers(256, 128, B);
    frame f = with_gains(scene(256, 128, 5), gains);
    stripe_record* got[8] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own slot, and t is captured by value because the loop goes on
    // changing it. The slots are read after the joins, so they need no lock.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            got[t] = get_stripe_record(list, "/src/D.RVF", frame_view_of(fh, f.s.data()),
                fh.rawi.raw_info.raw_frame_size, nullptr); });
    for (auto& t : threads)
        t.join();
    for (stripe_record* r : got)
        EXPECT_EQ(r, got[0]);
}

TEST_F(Stripes, ApplyLimits)
{
    stripe_record r{};
    r.needs_correction = true;
    // Position 2 doubles, 3 has no measurement and 4 halves. The sample 14000 is 11952 above
    // black: doubled it would reach 25952 and is cut to the white level, halved it becomes 5976 +
    // 2048 = 8024. At 65 above black, the first distance that is corrected, doubling gives 130.
    const int32_t f[8] = {65536, 65536, 131072, 0, 32768, 65536, 65536, 65536};
    std::copy(f, f + 8, r.factors);
    frame_headers fh = make_headers(8, 4, B, 15000);
    frame in(8, 4, 0);
    const uint16_t row0[8] = {B + 500, B + 500, B + 64, B + 500, B + 1000, 100, 0, 65535};
    const uint16_t row1[8] = {B, B, B + 65, B + 9000, B + 65, B, B, B};
    const uint16_t row2[8] = {B, B, 14000, B, 14000, B, B, B};
    std::copy(row0, row0 + 8, &in.at(0, 0));
    std::copy(row1, row1 + 8, &in.at(0, 1));
    std::copy(row2, row2 + 8, &in.at(0, 2));
    frame out = in;
    apply_stripe_factors(frame_view_of(fh, out.s.data()), &r, nullptr);
    EXPECT_EQ(out.at(2, 0), B + 64) << "black + 64 is never changed";
    EXPECT_EQ(out.at(2, 1), B + 130);
    EXPECT_EQ(out.at(3, 1), B + 9000) << "factor 0: never changed";
    EXPECT_EQ(out.at(4, 0), B + 500);
    EXPECT_EQ(out.at(4, 1), B + 32) << "(65 × 0.5) truncated";
    EXPECT_EQ(out.at(2, 2), 15000) << "limited to the white level";
    EXPECT_EQ(out.at(4, 2), 8024);
    EXPECT_EQ(out.at(7, 0), 15000) << "factor 1 but above the white level";
    for (int x : {0, 1, 5, 6, 7})
        EXPECT_EQ(out.at(x, 3), in.at(x, 3));

    // The white level of a damaged recording cannot push a sample outside
    // its range.
    fh.rawi.raw_info.white_level = -5;
    // The upper limit is itself brought into the sample range, so −5 acts as 0. Converted directly
    // to 16 bits it would become 65531 and let bright samples through.
    out = in;
    apply_stripe_factors(frame_view_of(fh, out.s.data()), &r, nullptr);
    EXPECT_EQ(out.at(2, 2), 0);
}

TEST_F(Stripes, NothingAppliedWithoutRecordFlagOrWholeGroups)
{
    frame f = with_gains(scene(256, 128, 6), gains);
    const frame_headers fh = make_headers(256, 128, B);
    // Copied out of the list so that the flag can be cleared below without changing the stored
    // record.
    stripe_record r = *get_stripe_record(list, "/src/E.RVF", frame_view_of(fh, f.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    const frame before = f;
    apply_stripe_factors(frame_view_of(fh, f.s.data()), nullptr, nullptr);
    EXPECT_EQ(f.s, before.s);
    // 252 is 31 groups of eight and four columns over. The whole frame is then left alone, not
    // just the incomplete group.
    const frame_headers narrow = make_headers(252, 128, B);
    apply_stripe_factors(frame_view_of(narrow, f.s.data()), &r, nullptr);
    EXPECT_EQ(f.s, before.s);
    r.needs_correction = false;
    apply_stripe_factors(frame_view_of(fh, f.s.data()), &r, nullptr);
    EXPECT_EQ(f.s, before.s);
}

// Columns with fewer ratios than raw_frame_size / 128 keep factor 0, and so do
// columns with none at all, even when that minimum is 0: a dark first frame
// must not halve those columns in every later frame.
struct minimum_case {
    // Serves both as the test's name and as the path that keys its record.
    const char* name;
    int raw_frame_size;
    int level; // of the first frame, above black
};

// Stripes already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class StripeMinimum : public Stripes, public testing::WithParamInterface<minimum_case> {};

TEST_P(StripeMinimum, ColumnsWithoutEnoughRatiosUnchanged)
{
    const minimum_case c = GetParam();
    frame_headers fh = make_headers(256, 128, B);
    fh.rawi.raw_info.raw_frame_size = c.raw_frame_size;
    frame first(256, 128, static_cast<uint16_t>(B + c.level));
    stripe_record* r = get_stripe_record(list, c.name, frame_view_of(fh, first.s.data()),
                                         fh.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(r, nullptr);
    for (int j = 2; j < 8; j++)
        EXPECT_EQ(r->factors[j], 0) << j;
    frame later = with_gains(scene(256, 128, 7), gains);
    const frame before = later;
    apply_stripe_factors(frame_view_of(fh, later.s.data()), r, nullptr);
    EXPECT_EQ(later.s, before.s);
}

// A 256 by 128 frame has 4096 samples per column position. The third case needs 65536 / 128 = 512
// ratios, which that many samples could supply, so its zeros come from samples at 14048 not being
// counted. The last needs 15625000, more than the frame can hold whatever its level.
INSTANTIATE_TEST_SUITE_P(
    Counts, StripeMinimum,
    testing::Values(minimum_case{"dark_frame_minimum_0", 0, 0},
                    minimum_case{"dark_frame_negative_size", -1000, 10},
                    minimum_case{"clipped_frame", 256 * 128 * 2, 12000},
                    minimum_case{"minimum_above_count", 2000000000, 1500}),
    [](const testing::TestParamInfo<minimum_case>& i) { return std::string(i.param.name); });

TEST_F(Stripes, NarrowFramesCollectNothing)
{
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {10, 3}, {11, 2}}) {
        frame f(w, h, B + 1000);
        frame_headers fh = make_headers(w, h, B);
        // Makes the required minimum 0, so even one ratio is enough to give a position a factor.
        // What remains to decide the outcome is the width: 11 columns reach all six measured
        // positions, 10 reach none.
        fh.rawi.raw_info.raw_frame_size = 0;
        stripe_record r{};
        compute_stripe_factors(frame_view_of(fh, f.s.data()), fh.rawi.raw_info.raw_frame_size, &r, nullptr);
        const int collected = std::count_if(r.factors + 2, r.factors + 8, [](int32_t v) { return v; });
        EXPECT_EQ(collected, w == 11 ? 6 : 0) << w;
    }
}

} // namespace

namespace {

// Every sample as the gains are defined: in doubles, clamped to [0, the white
// level within the sample range], truncated; for black levels and factors of
// every kind, including those a damaged recording or a hand-made record has.
struct apply_case {
    int32_t black;
    int32_t white;
    int32_t factors[8];
};

TEST(StripeGains, EverySampleAsDefined)
{
    // The second case puts factors of 1, the largest integer and one step either side of 65536
    // next to each other. With black at 65535 no sample can exceed black + 64, so nothing changes;
    // with black at −300 even sample 0 is corrected. White levels of 70000 and −5 act as 65535 and
    // 0. The negative factor turns 3048 into 2048 − 1068.1, stored as 979.
    const apply_case cases[] = {
        {2048, 15000, {65536, 65536, 68000, 63000, 32768, 131071, 0, 66000}},
        {0, 16383, {65536, 65536, 70000, 1, 2147483647, 65535, 65537, 0}},
        {65535, 65535, {65536, 65536, 90000, 40000, 65536, 65536, 65536, 65536}},
        {512, 70000, {65536, 65536, 131072, 200000, 2000000, 30000, 65536, 65536}},
        {2048, -5, {65536, 65536, 70000, 60000, 65536, 65536, 65536, 65536}},
        {-300, 15000, {65536, 65536, 70000, 60000, 65536, 65536, 65536, 65536}},
        {2048, 15000, {65536, 65536, -70000, 60000, 65536, 65536, 65536, 65536}},
    };
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> sample(0, 65535);
    const int w = 64, h = 40;
    for (const apply_case& c : cases) {
        stripe_record r{};
        r.needs_correction = true;
        std::copy(c.factors, c.factors + 8, r.factors);
        std::vector<uint16_t> in(size_t(w) * h);
        // Each third sample falls between 20 below and 179 above black, which crosses the black +
        // 64 threshold many times; the rest are spread over the full 16-bit range.
        for (size_t i = 0; i < in.size(); i++)
            in[i] = static_cast<uint16_t>(i % 3 ? sample(rng) : std::clamp(c.black + int(i % 200) - 20, 0, 65535));
        std::vector<uint16_t> expected = in;
        const double top = std::clamp(double(c.white), 0.0, 65535.0);
        for (size_t i = 0; i < in.size(); i++) {
            // The running index gives the column position only because the width, 64, is a
            // multiple of 8.
            const int32_t f = c.factors[i % 8];
            const int64_t s = in[i];
            if (f == 0 || s <= int64_t{c.black} + 64)
                continue;
            // The product stays below 2^48 and the divisor is a power of two, so the double holds
            // the exact result and the truncation below is not blurred by rounding.
            const double v = double(s - c.black) * f / 65536 + double(c.black);
            // Clamping has to come before the cast: converting a double outside the 16-bit range
            // is undefined.
            expected[i] = static_cast<uint16_t>(std::clamp(v, 0.0, top));
        }
        // Correction happens in place, so each lane setting starts from its own copy of the input
        // and must reach the same samples.
        for_lane_widths([&](bool wide) {
            std::vector<uint16_t> out = in;
            apply_stripe_factors(frame_view{out.data(), w, h, w, c.black, c.white, 14}, &r, nullptr);
            EXPECT_EQ(out, expected) << "black " << c.black << ", white " << c.white << ", wide lanes " << wide;
        });
    }
}

} // namespace
