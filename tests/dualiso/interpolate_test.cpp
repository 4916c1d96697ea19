#include "dualiso/interpolate.h"

#include "base/vector_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <random>
#include <vector>

namespace {

constexpr int32_t black20 = 2048 * 64;
constexpr int32_t white20 = 15000 * 64;

struct images {
    int w, h;
    std::vector<int32_t> raw20, dark, bright;
    hdr_frame f;

    images(int width, int height, int32_t fill, const int bright_classes[4]) :
        w(width), h(height), raw20(size_t(width) * height, fill), dark(raw20.size(), 0), bright(raw20.size(), 0)
    {
        f.w = w;
        f.h = h;
        f.black = black20;
        f.white = white20;
        f.white_darkened = black20 + 3600 * 64;
        for (int i = 0; i < 4; i++)
            f.is_bright[i] = bright_classes[i];
        f.raw20 = raw20.data();
        f.dark = dark.data();
        f.bright = bright.data();
    }
    int32_t& at(int x, int y) { return raw20[size_t(y) * w + x]; }
    const std::vector<int32_t>& own(int y) const { return f.is_bright[y % 4] ? bright : dark; }
    const std::vector<int32_t>& other(int y) const { return f.is_bright[y % 4] ? dark : bright; }
};

const int ddBB[4] = {0, 0, 1, 1};

TEST(FillBorders, CopiesRowsAndColumnsFromTheNearestRowOfTheOtherExposure)
{
    images im(24, 20, 0, ddBB);
    std::mt19937 rng(3);
    for (auto& v : im.raw20)
        v = static_cast<int32_t>(rng() % RAW20_MAX);
    fill_borders(im.f);
    const int w = im.w, h = im.h;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            const bool column = x <= 1 || x >= w - 3;
            if (y <= 2 && !(y == 2 && column)) {
                EXPECT_EQ(im.own(y)[i], im.raw20[i]);
                EXPECT_EQ(im.other(y)[i], im.raw20[i + 2 * w]) << x << "," << y;
            } else if (y >= h - 4 || column) {
                EXPECT_EQ(im.own(y)[i], im.raw20[i]);
                EXPECT_EQ(im.other(y)[i], im.raw20[i - 2 * w]) << x << "," << y;
            } else {
                EXPECT_EQ(im.own(y)[i], 0);
                EXPECT_EQ(im.other(y)[i], 0);
            }
        }
    }
}

TEST(Mean23, ClippedNeighboursRaiseTheMeanToTheClipLevel)
{
    dual_iso_tables tables;
    images im(16, 16, black20 + 3000 * 64, ddBB);
    // Row 4 is dark (class 0), the first of its pair: far row 6, near row 3.
    im.at(4, 6) = im.f.white_darkened;          // one of the two samples of the mean of 2
    im.at(6, 3) = im.f.white_darkened + 64;     // one of the three samples of the mean of 3
    testing::internal::CaptureStdout();
    interpolate_mean23(tables, im.f, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Interpolation   : mean23\n");
    ev_tables_hold t(tables, EV_SET_MEAN23, black20, white20, nullptr);
    const int32_t clip = lut_raw(t.lut, int64_t{lut_ev(t.lut, im.f.white_darkened)});
    const int32_t plain = lut_raw(t.lut, int64_t{lut_ev(t.lut, black20 + 3000 * 64)});
    EXPECT_EQ(im.bright[4 * 16 + 4], clip);
    EXPECT_EQ(im.bright[4 * 16 + 5], clip);
    EXPECT_EQ(im.bright[4 * 16 + 8], plain);
    EXPECT_EQ(im.dark[4 * 16 + 4], black20 + 3000 * 64);  // the row's own samples
    EXPECT_NEAR(plain, black20 + 3000 * 64, 64);
}

TEST(EdgeInterp, VerticalDirectionWeighsTheNearRowTwice)
{
    dual_iso_tables tables;
    const int w = 16, h = 12;
    std::vector<float> data(size_t(w + 16) * h);
    std::vector<float*> rows(h);
    std::vector<int> squeezed(h);
    for (int y = 0; y < h; y++) {
        rows[y] = data.data() + size_t(y) * (w + 16);
        squeezed[y] = y;
        for (int x = 0; x < w + 16; x++)
            rows[y][x] = static_cast<float>(black20 + 64 * (1 << (y % 8)));
    }
    ev_tables_hold t(tables, EV_SET_EDGE, black20, white20, nullptr);
    const ev_lut& lut = t.lut;
    // Row 5 with s = −1: near row 4, far row 7.
    const int32_t e = edge_interp(rows.data(), squeezed.data(), w, 5, 6, 5, -1, lut);
    EXPECT_EQ(e, (2 * lut_ev(lut, black20 + 64 * 16) + lut_ev(lut, black20 + 64 * 128)) / 3);
    // Points beyond the first and last column mirror into the frame.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            rows[y][x] = static_cast<float>(black20 + 64 * (x + 1));
    const int32_t left = edge_interp(rows.data(), squeezed.data(), w, 10, 2, 5, -1, lut);
    const int32_t left_mirrored = (2 * lut_ev(lut, black20 + 64 * 5) + lut_ev(lut, black20 + 64 * 3)) / 3;
    EXPECT_EQ(left, left_mirrored);
}

// A smooth colour scene without noise, both exposures on one scale: each
// method rebuilds every interpolated sample from the other rows to within a
// small fraction of its value. Bright rows clip at white_darkened in the top
// left corner, and the right part is deep shadow, so the search runs too.
void expect_rebuilds_smooth_scene(bool edge_directed)
{
    dual_iso_tables tables;
    const int w = 128, h = 96;
    auto truth = [](int x, int y) {
        const double colour = (x % 2 == 0 && y % 2 == 0) ? 0.8 : (x % 2 && y % 2) ? 0.6 : 1.0;
        const double level = 5000.0 * std::exp2(-10.0 * x / 127) * (1 + 0.2 * std::sin(y / 9.0)) * colour;
        return static_cast<int32_t>(black20 + 64 * level);
    };
    images im(w, h, 0, ddBB);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            im.at(x, y) = truth(x, y);
    testing::internal::CaptureStdout();
    if (edge_directed)
        ASSERT_TRUE(interpolate_edge_directed(tables, im.f, nullptr));
    else
        interpolate_mean23(tables, im.f, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    if (edge_directed) {
        EXPECT_NE(out.find("Edge-directed interpolation...\nSemi-overexposed: "), std::string::npos) << out;
        EXPECT_NE(out.find("%\nDeep shadows    : "), std::string::npos) << out;
    }
    // Left of column 16 the bright rows reach white_darkened, where mean23
    // takes the clip level by design; only the own samples are checked there.
    int worst_x = 0, worst_y = 0;
    double worst = 0;
    for (int y = 3; y < h - 4; y++) {
        for (int x = 2; x < w - 4; x++) {
            const size_t i = size_t(y) * w + x;
            EXPECT_EQ(im.own(y)[i], im.raw20[i]);
            if (x < 16)
                continue;
            const double t = truth(x, y) - black20;
            const double e = std::fabs(im.other(y)[i] - black20 - t) / (t + 64 * 4);
            if (e > worst) {
                worst = e;
                worst_x = x;
                worst_y = y;
            }
        }
    }
    EXPECT_LT(worst, 0.06) << "at " << worst_x << "," << worst_y;
}

TEST(EdgeDirected, RebuildsASmoothScene)
{
    expect_rebuilds_smooth_scene(true);
}

TEST(Mean23, RebuildsASmoothScene)
{
    expect_rebuilds_smooth_scene(false);
}

// edge_row against its definition, edge_row_plain, for every row of frames of
// odd and even widths (the narrowest ones take the plain form throughout),
// both row orders and both lane widths. The planes hold values below 1, not a
// number, past the top of the table and everything between; the directions
// are random, so every point of every direction is read.
struct edge_row_case {
    int w;
    int h;
    const char* pattern;
};

class EdgeRow : public testing::TestWithParam<edge_row_case> {};

TEST_P(EdgeRow, EqualsItsDefinition)
{
    const edge_row_case& p = GetParam();
    const int pattern[4] = {p.pattern[0] == 'B', p.pattern[1] == 'B', p.pattern[2] == 'B', p.pattern[3] == 'B'};
    dual_iso_tables tables;
    ev_tables_hold t(tables, EV_SET_EDGE, black20, white20, nullptr);
    std::mt19937 rng(static_cast<uint32_t>(p.w * 131 + p.h));
    std::vector<float> data[3];
    std::vector<float*> rows[3];
    for (int c = 0; c < 3; c++) {
        data[c].resize(size_t(p.w + 16) * p.h);
        for (float& v : data[c]) {
            const uint32_t kind = rng() % 16;
            v = kind == 0   ? -3.5f
                : kind == 1 ? std::numeric_limits<float>::quiet_NaN()
                : kind == 2 ? float{RAW20_MAX} + 100.0f
                : kind == 3 ? 0.75f
                            : static_cast<float>(black20 + static_cast<int32_t>(rng() % 600000)) + 0.25f;
        }
        for (int y = 0; y < p.h; y++)
            rows[c].push_back(data[c].data() + size_t(y) * (p.w + 16));
    }
    std::vector<int> squeezed(p.h);
    for (int y = 0; y < p.h; y++)
        squeezed[y] = static_cast<int>(rng() % static_cast<uint32_t>(p.h));
    std::vector<uint8_t> dirs(size_t(p.w) * p.h);
    for (uint8_t& d : dirs)
        d = static_cast<uint8_t>(rng() % EDGE_DIRECTIONS);
    const edge_planes planes{{rows[0].data(), rows[1].data(), rows[2].data()}, squeezed.data(), p.w};

    images plain(p.w, p.h, 0, pattern);
    for (auto& v : plain.raw20)
        v = static_cast<int32_t>(rng() % RAW20_MAX);
    for (int y = 2; y < p.h - 3; y++)
        edge_row_plain(planes, plain.f, y, dirs.data() + size_t(y) * p.w, t.lut);
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        images fast(p.w, p.h, 0, pattern);
        fast.raw20 = plain.raw20;
        std::vector<int32_t> scratch(edge_row_scratch(p.w), -1);
        for (int y = 2; y < p.h - 3; y++)
            edge_row(planes, fast.f, y, dirs.data() + size_t(y) * p.w, t.lut, scratch.data());
        for (size_t i = 0; i < fast.raw20.size(); i++) {
            ASSERT_EQ(fast.dark[i], plain.dark[i]) << "wide " << wide << " at " << i % p.w << "," << i / p.w;
            ASSERT_EQ(fast.bright[i], plain.bright[i]) << "wide " << wide << " at " << i % p.w << "," << i / p.w;
        }
    }
    use_wide_lanes(true);
}

const edge_row_case edge_row_cases[] = {
    {5, 9, "ddBB"},  {8, 9, "ddBB"},  {9, 11, "dBBd"},  {10, 12, "ddBB"}, {13, 10, "BBdd"},
    {17, 13, "dBBd"}, {24, 14, "ddBB"}, {37, 15, "dBBd"}, {67, 17, "BddB"}, {200, 12, "ddBB"},
};

INSTANTIATE_TEST_SUITE_P(Sizes, EdgeRow, testing::ValuesIn(edge_row_cases),
                         [](const testing::TestParamInfo<edge_row_case>& param) {
                             return std::to_string(param.param.w) + "x" + std::to_string(param.param.h) + "_" +
                                    param.param.pattern;
                         });

// direction_terms against its definition over ranges of every length modulo
// the lane widths, at any start, with EV values of either sign, both lane
// widths; with large terms the running sums wrap past 2^32.
struct terms_case {
    int begin;
    int end;
    int32_t value_range;
};

class DirectionTerms : public testing::TestWithParam<terms_case> {};

TEST_P(DirectionTerms, EqualsItsDefinition)
{
    const terms_case& p = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(p.begin * 31 + p.end * 7 + p.value_range));
    std::vector<int32_t> rows[4];
    for (auto& r : rows) {
        r.resize(size_t(p.end) + 8);
        for (int32_t& v : r)
            v = static_cast<int32_t>(rng() % uint32_t(2 * p.value_range + 1)) - p.value_range;
    }
    std::vector<uint32_t> want(size_t(p.end) + 9, 77);
    direction_terms_plain(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), p.begin, p.end,
                          want.data());
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        std::vector<uint32_t> got(want.size(), 77);
        direction_terms(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), p.begin, p.end, got.data());
        EXPECT_EQ(got, want) << "wide " << wide;
    }
    use_wide_lanes(true);
}

const terms_case terms_cases[] = {
    {0, 1, 5}, {3, 10, 1000}, {1, 18, 458751}, {7, 40, 327680}, {0, 333, 200000}, {5, 1925, 458751},
};

INSTANTIATE_TEST_SUITE_P(Ranges, DirectionTerms, testing::ValuesIn(terms_cases),
                         [](const testing::TestParamInfo<terms_case>& param) {
                             return std::to_string(param.param.begin) + "_" + std::to_string(param.param.end) + "_" +
                                    std::to_string(param.param.value_range);
                         });

// best_directions against its definition over ranges of every length modulo
// the lane widths and both lane widths. Terms in steps of a quarter of the
// penalty step give many ties, which the first direction must win; large terms let the running sums
// wrap past 2^32.
struct best_case {
    int begin;
    int end;
    uint32_t term_range;
};

class BestDirections : public testing::TestWithParam<best_case> {};

TEST_P(BestDirections, EqualsItsDefinition)
{
    const best_case& p = GetParam();
    const int w = p.end + 8;
    const size_t stride = size_t(w) + 1;
    std::mt19937 rng(static_cast<uint32_t>(p.begin * 977 + p.end + p.term_range));
    std::vector<uint32_t> prefix(EDGE_DIRECTIONS * stride);
    for (int d = 0; d < EDGE_DIRECTIONS; d++) {
        std::vector<int32_t> rows[4];
        for (auto& r : rows) {
            r.resize(w);
            for (int32_t& v : r)
                v = p.term_range <= 4 ? static_cast<int32_t>(rng() % p.term_range) * 1024
                                      : static_cast<int32_t>(rng() % p.term_range) - static_cast<int32_t>(p.term_range / 2);
        }
        direction_terms(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), p.begin - 5, p.end + 5,
                        prefix.data() + d * stride);
        if (p.term_range > 1000) {  // start the sums near the top, so that they wrap
            for (size_t c = 0; c < stride; c++)
                prefix[d * stride + c] += 0xFFFF0000u;
        }
    }
    std::vector<uint8_t> want(w, 99);
    best_directions_plain(prefix.data(), stride, p.begin, p.end, want.data());
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        std::vector<uint8_t> got(w, 99);
        best_directions(prefix.data(), stride, p.begin, p.end, got.data());
        EXPECT_EQ(got, want) << "wide " << wide;
    }
    use_wide_lanes(true);
}

const best_case best_cases[] = {
    {5, 6, 3},     {5, 9, 3},      {5, 12, 1000000}, {6, 13, 3},      {7, 22, 4},
    {5, 38, 2000}, {9, 41, 900000}, {5, 120, 4},      {11, 300, 250000}, {5, 1915, 600000},
};

INSTANTIATE_TEST_SUITE_P(Ranges, BestDirections, testing::ValuesIn(best_cases),
                         [](const testing::TestParamInfo<best_case>& param) {
                             return std::to_string(param.param.begin) + "_" + std::to_string(param.param.end) + "_" +
                                    std::to_string(param.param.term_range);
                         });

} // namespace
