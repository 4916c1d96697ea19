#include "corrections/bad_pixels.h"

#include "base/worker_pool.h"
#include "corrections/bad_pixel_screen.h"
#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

// A 13 × 13 frame examines exactly one sample, the centre (6, 6), so each case
// sees its neighbours as written.
struct centre_case {
    const char* name;
    int black;
    std::array<int, 8> neighbours; // dy = −2, 0, 2 outer, dx = −2, 0, 2 inner
    int centre;
    int aggressive;
    int expected;
};

class BadPixelCentre : public testing::TestWithParam<centre_case> {};

TEST_P(BadPixelCentre, RepairsOrKeeps)
{
    const centre_case c = GetParam();
    frame f(13, 13, static_cast<uint16_t>(c.black + 300));
    int n = 0;
    for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2)
            if (dx || dy)
                f.at(6 + dx, 6 + dy) = static_cast<uint16_t>(c.neighbours[n++]);
    f.at(6, 6) = static_cast<uint16_t>(c.centre);
    frame before = f;
    const frame_headers fh = make_headers(13, 13, c.black);
    fix_bad_pixels(frame_view_of(fh, f.s.data()), c.aggressive, false, nullptr);
    EXPECT_EQ(f.at(6, 6), c.expected);
    f.at(6, 6) = before.at(6, 6);
    EXPECT_EQ(f.s, before.s) << "only the centre may change";
}

constexpr std::array<int, 8> rising = {2100, 2110, 2120, 2130, 2140, 2150, 2160, 2170};
constexpr std::array<int, 8> falling = {2170, 2160, 2150, 2140, 2130, 2120, 2110, 2100};
// Two brightest 3000 and 2500, third-largest 2400.
constexpr std::array<int, 8> bright = {2200, 3000, 2300, 2150, 2500, 2400, 2100, 2050};

INSTANTIATE_TEST_SUITE_P(
    Black2048, BadPixelCentre,
    testing::Values(
        centre_case{"cold_takes_fifth_smallest", 2048, rising, 1951, 0, 2140},
        centre_case{"cold_any_neighbour_order", 2048, falling, 0, 0, 2140},
        centre_case{"cold_limit_kept", 2048, rising, 1952, 0, 1952},
        centre_case{"hot_takes_third_largest", 2048, bright, 10100, 0, 2400},
        centre_case{"hot_just_over_two_stops", 2048, bright, 3857, 0, 2400},
        centre_case{"hot_two_stops_kept", 2048, bright, 3856, 0, 3856},
        centre_case{"one_stop_kept_in_normal_mode", 2048, bright, 3800, 0, 3800},
        centre_case{"one_stop_repaired_in_aggressive_mode", 2048, bright, 3800, 1, 2400},
        // More than one stop above the third-largest (2400) only.
        centre_case{"aggressive_third_largest", 2048,
                    {2100, 2100, 2100, 2100, 2648, 2648, 2348, 2100}, 3048, 1, 2348},
        centre_case{"aggressive_keeps_ordinary", 2048, bright, 2700, 1, 2700},
        centre_case{"no_cold_with_black_below_96", 90, {200, 200, 200, 200, 200, 200, 200, 200},
                    0, 0, 0},
        centre_case{"black_plus_96_never_hot", 0, {1, 1, 1, 1, 1, 1, 1, 1}, 96, 1, 96},
        centre_case{"black_plus_97_hot", 0, {1, 1, 1, 1, 1, 1, 1, 1}, 97, 0, 1},
        // Neighbours exactly at the black level have the smallest EV index;
        // the difference to them must not overflow.
        centre_case{"neighbours_at_black", 2048,
                    {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}, 2300, 0, 2048},
        centre_case{"neighbours_at_black_aggressive", 2048,
                    {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}, 2200, 1, 2048}),
    [](const testing::TestParamInfo<centre_case>& i) { return std::string(i.param.name); });

// Samples outside rows and columns 6 to size − 7 are never examined.
TEST(BadPixels, BorderAndSmallFramesUnchanged)
{
    for (auto [w, h] : {std::pair{12, 40}, std::pair{40, 12}, std::pair{40, 40}}) {
        frame f(w, h, 2300);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (y < 6 || y >= h - 6 || x < 6 || x >= w - 6)
                    f.at(x, y) = (x + y) % 2 ? 15000 : 0;
        frame before = f;
        const frame_headers fh = make_headers(w, h);
        fix_bad_pixels(frame_view_of(fh, f.s.data()), true, false, nullptr);
        EXPECT_EQ(f.s, before.s) << w << "x" << h;
    }
}

TEST(BadPixels, InteriorDefectsRepairedInRowOrder)
{
    frame f(40, 30, 2600);
    f.at(6, 6) = 15000;   // first sample examined
    f.at(33, 23) = 100;   // last sample examined
    f.at(20, 15) = 15000;
    f.at(22, 15) = 15000; // a hot pair of the same colour: each sees one hot neighbour
    const frame_headers fh = make_headers(40, 30);
    fix_bad_pixels(frame_view_of(fh, f.s.data()), false, false, nullptr);
    EXPECT_EQ(f.at(6, 6), 2600);
    EXPECT_EQ(f.at(33, 23), 2600);
    EXPECT_EQ(f.at(20, 15), 2600);
    EXPECT_EQ(f.at(22, 15), 2600);
}

TEST(BadPixels, BlackLevelTooLargeLeavesFrame)
{
    frame f(20, 20, 17000);
    f.at(10, 10) = 65000;
    frame before = f;
    const frame_headers fh = make_headers(20, 20, 16385);
    testing::internal::CaptureStderr();
    fix_bad_pixels(frame_view_of(fh, f.s.data()), true, false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\n");
    EXPECT_EQ(f.s, before.s);
}

} // namespace

// An interlaced dual-ISO frame: rows of classes 2 and 3 (y mod 4) read eight
// times brighter than rows 0 and 1. Compared with the rows two apart (the
// other exposure), every aggressive test would flag the bright rows; with
// the rows four apart only the planted defects change, in both exposures.
TEST(BadPixels, DualIsoFrameComparesRowsOfTheSameExposure)
{
    const int w = 40, h = 40;
    frame f(w, h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f.at(x, y) = static_cast<uint16_t>(y % 4 < 2 ? 2048 + 200 + x : 2048 + 1600 + 8 * x);
    const frame before = f;
    const frame_headers fh = make_headers(w, h);
    frame across = f;
    fix_bad_pixels(frame_view_of(fh, across.s.data()), true, false, nullptr);
    EXPECT_NE(across.s, before.s) << "rows two apart hold the other exposure";

    f.at(20, 18) = 15000;   // hot in a bright row
    f.at(21, 17) = 12000;   // hot in a dark row
    f.at(14, 21) = 100;     // cold in a dark row
    fix_bad_pixels(frame_view_of(fh, f.s.data()), true, true, nullptr);
    EXPECT_EQ(f.at(20, 18), before.at(20, 18) + 16);   // third-largest neighbour, two columns right
    EXPECT_EQ(f.at(21, 17), before.at(21, 17) + 2);
    EXPECT_EQ(f.at(14, 21), before.at(14, 21));        // fifth-smallest: its own column
    f.at(20, 18) = before.at(20, 18);
    f.at(21, 17) = before.at(21, 17);
    f.at(14, 21) = before.at(14, 21);
    EXPECT_EQ(f.s, before.s) << "only the defects may change";
}

namespace {

// Frames where many samples sit near the repair's thresholds: distances from
// black spread evenly over the stops (so ratios near 2 and 4 to the second and
// third largest neighbour are common), samples at and below black, and
// samples past the end of the EV table. The screen that skips samples must
// change exactly what the plain pass in row order changes.
struct screen_case {
    const char* name;
    int black;
    int top;          // largest sample drawn
    double cold_share;
};

std::vector<uint16_t> stress_frame(const screen_case& c, int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> stops(0.0, std::log2(double(c.top - c.black)));
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> below(0, c.black);
    std::vector<uint16_t> s(size_t(w) * h);
    for (uint16_t& v : s)
        v = static_cast<uint16_t>(share(rng) < c.cold_share ? below(rng)
                                                             : c.black + int(std::exp2(stops(rng))));
    return s;
}

void PrintTo(const screen_case& c, std::ostream* os) { *os << c.name; }

class BadPixelScreen : public testing::TestWithParam<screen_case> {};

TEST_P(BadPixelScreen, SameAsThePlainPassInRowOrder)
{
    const screen_case c = GetParam();
    // Widths that leave every remainder of the vector lanes at the row's end.
    for (const auto& size : {std::pair{203, 61}, std::pair{64, 40}, std::pair{29, 17}, std::pair{13, 13}})
        for (int mode = 0; mode < 4; mode++) {
            const int w = size.first;
            const int h = size.second;
            const bool aggressive = mode & 1;
            const bool dual_iso = mode & 2;
            const std::vector<uint16_t> input = stress_frame(c, w, h, uint32_t(w * 131 + mode));
            std::vector<uint16_t> plain = input;
            fix_bad_pixels_in_order(dense_view(plain.data(), w, h, c.black), aggressive, dual_iso);
            if (w > 100) {
                ASSERT_NE(plain, input) << "nothing to repair";
            }
            for_lane_widths([&](bool wide) {
                std::vector<uint16_t> screened = input;
                fix_bad_pixels(dense_view(screened.data(), w, h, c.black), aggressive, dual_iso, nullptr);
                EXPECT_EQ(screened, plain) << w << "x" << h << " aggressive " << aggressive << " dual " << dual_iso
                                           << " wide lanes " << wide;
                worker_pool pool;
                worker_pool_start(pool, 3);
                std::vector<uint16_t> bands = input;
                fix_bad_pixels(dense_view(bands.data(), w, h, c.black), aggressive, dual_iso, &pool);
                EXPECT_EQ(bands, plain) << w << "x" << h << " on workers, wide lanes " << wide;
            });
        }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, BadPixelScreen,
    testing::Values(screen_case{"black_2048", 2048, 16383, 0.05}, screen_case{"black_0", 0, 16383, 0.0},
                    screen_case{"black_97", 97, 4000, 0.2}, screen_case{"black_50_no_cold", 50, 16383, 0.1},
                    // Samples beyond black + 16383 all read the table's last entry.
                    screen_case{"past_the_table", 512, 65535, 0.02},
                    screen_case{"black_16384", 16384, 65535, 0.05}),
    [](const testing::TestParamInfo<screen_case>& i) { return std::string(i.param.name); });

// The vector lanes name the same samples as the test made one by one, for
// every start and end of a row piece.
TEST(BadPixelScreen, LanesNameWhatTheOneByOneTestNames)
{
    const int w = 120;
    const int h = 9;
    size_t named = 0;
    for (const screen_case c : {screen_case{"", 2048, 16383, 0.05}, screen_case{"", 300, 65535, 0.1}}) {
        const std::vector<uint16_t> s = stress_frame(c, w, h, 5);
        const uint16_t* row = s.data() + 4 * w;
        for (bool aggressive : {false, true})
            for (int begin = 2; begin < 40; begin += 3)
                for (int end = begin; end <= w - 2; end += 7) {
                    std::vector<int32_t> one(w);
                    const bad_pixel_levels levels{uint16_t(c.black), aggressive};
                    const size_t m = screen_bad_pixels(row, 2 * w, begin, end, levels, one.data(), false);
                    for_lane_widths([&](bool wide) {
                        std::vector<int32_t> lanes(w);
                        const size_t n = screen_bad_pixels(row, 2 * w, begin, end, levels, lanes.data());
                        ASSERT_EQ(n, m) << begin << ".." << end << ", wide lanes " << wide;
                        EXPECT_TRUE(std::equal(one.begin(), one.begin() + m, lanes.begin()))
                            << begin << ".." << end << ", wide lanes " << wide;
                    });
                    named += m;
                }
    }
    EXPECT_GT(named, 1000u);
}

} // namespace
