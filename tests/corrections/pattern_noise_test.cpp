#include "corrections/pattern_noise.h"

#include "base/worker_pool.h"
#include "corrections/selection.h"
#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int W = 64;
constexpr int H = 64;
constexpr int white = 15000;

// Every column and row of each Bayer plane at the same level.
frame level_frame()
{
    frame f(W, H, 0);
    const uint16_t level[2][2] = {{3000, 2500}, {2600, 2000}}; // [row parity][column parity]
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            f.at(x, y) = level[y % 2][x % 2];
    return f;
}

void run(frame& f)
{
    testing::internal::CaptureStdout();
    fix_pattern_noise_frame(dense_view(f.s.data(), f.w, f.h, 0, white), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fixing pattern noise...\n");
}

TEST(PatternNoise, LevelFrameUnchanged)
{
    frame f = level_frame();
    const frame before = f;
    run(f);
    EXPECT_EQ(f.s, before.s);
}

struct offset_case {
    const char* name;
    bool column;
    int index;
    int offset;
};

class PatternNoiseOffsets : public testing::TestWithParam<offset_case> {};

// An offset column (or row) of a smooth scene is brought back to the level of
// its neighbours; the rest of the frame does not move.
TEST_P(PatternNoiseOffsets, BroughtBack)
{
    const offset_case c = GetParam();
    frame f = level_frame();
    const frame truth = f;
    for (int k = 0; k < (c.column ? H : W); k++) {
        uint16_t& s = c.column ? f.at(c.index, k) : f.at(k, c.index);
        s = static_cast<uint16_t>(s + c.offset);
    }
    run(f);
    EXPECT_EQ(f.s, truth.s);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PatternNoiseOffsets,
    testing::Values(offset_case{"column_plus_20", true, 10, 20},
                    offset_case{"odd_column_minus_30", true, 33, -30},
                    offset_case{"first_column", true, 0, 20},
                    offset_case{"last_column", true, W - 1, 20},
                    offset_case{"row_plus_20", false, 11, 20},
                    offset_case{"even_row_minus_15", false, 40, -15}),
    [](const testing::TestParamInfo<offset_case>& i) { return std::string(i.param.name); });

// A level scene with sensor noise and offsets of 10 to 30 on a dozen columns
// and a dozen rows: what remains of them is within the noise.
TEST(PatternNoise, NoisySceneOffsetsRemoved)
{
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 4.0);
    frame truth(W * 2, H * 2, 0);
    for (auto& v : truth.s)
        v = static_cast<uint16_t>(3000 + noise(rng));
    frame f = truth;
    std::vector<int> col(truth.w), row(truth.h);
    std::uniform_int_distribution<int> pick(0, truth.w - 1), offset(10, 30);
    for (int k = 0; k < 12; k++) {
        col[pick(rng)] = offset(rng) * (k % 2 ? 1 : -1);
        row[pick(rng)] = offset(rng) * (k % 2 ? -1 : 1);
    }
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++)
            f.at(x, y) = static_cast<uint16_t>(f.at(x, y) + col[x] + row[y]);
    run(f);
    auto worst_line = [&](bool columns) {
        double worst = 0;
        for (int a = 0; a < (columns ? f.w : f.h); a++) {
            double sum = 0;
            for (int b = 0; b < (columns ? f.h : f.w); b++)
                sum += columns ? f.at(a, b) - truth.at(a, b) : f.at(b, a) - truth.at(b, a);
            worst = std::max(worst, std::abs(sum / (columns ? f.h : f.w)));
        }
        return worst;
    };
    EXPECT_LT(worst_line(true), 3.0) << "largest remaining column offset";
    EXPECT_LT(worst_line(false), 3.0) << "largest remaining row offset";
}

// Fewer than 10 usable rows: no correction of its own. Clipped samples never
// count, but are shifted and clamped; a result below 1 becomes 0.
TEST(PatternNoise, ClippedColumnKeepsItsOffset)
{
    frame f = level_frame();
    for (int y = 0; y < H; y++)
        f.at(10, y) = y < 18 ? 3020 : 20000;
    const frame before = f;
    run(f);
    for (int y = 0; y < H; y++)
        EXPECT_EQ(f.at(10, y), before.at(10, y)) << y;
}

TEST(PatternNoise, FinalClamps)
{
    frame f = level_frame();
    for (int y = 0; y < H; y++)
        f.at(10, y) = 3020;
    f.at(10, 20) = 5;      // shifted by −20
    f.at(30, 30) = 40000;  // above every 16-bit signed value
    f.at(32, 32) = 32765;  // above the final limit
    run(f);
    EXPECT_EQ(f.at(10, 20), 0);
    EXPECT_EQ(f.at(10, 21), 2600);
    EXPECT_EQ(f.at(30, 30), 32760);
    EXPECT_EQ(f.at(32, 32), 32760);
}

// Across a green step of more than 500 the window stops, so the estimate on
// each side is that side's own level.
TEST(PatternNoise, EstimateStopsAtAnEdge)
{
    const int pw = 40, ph = 3;
    std::vector<int16_t> p00(pw * ph), p10(pw * ph), p01(pw * ph), p11(pw * ph);
    for (int r = 0; r < ph; r++)
        for (int c = 0; c < pw; c++) {
            const bool right = c >= 16;
            p00[r * pw + c] = right ? 2500 : 2000;
            p10[r * pw + c] = right ? 4000 : 3000;
            p01[r * pw + c] = right ? 4010 : 3010;
            p11[r * pw + c] = right ? 1500 : 1000;
        }
    std::vector<int16_t> s00(pw * ph), s10(pw * ph), s01(pw * ph), s11(pw * ph);
    smooth_planes(p00.data(), p10.data(), p01.data(), p11.data(), s00.data(), s10.data(),
                  s01.data(), s11.data(), pw, ph, nullptr);
    EXPECT_EQ(s00, p00);
    EXPECT_EQ(s10, p10);
    EXPECT_EQ(s01, p01);
    EXPECT_EQ(s11, p11);

    // A step of 500 is not an edge: the window spans both sides.
    for (int r = 0; r < ph; r++)
        for (int c = 16; c < pw; c++) {
            p10[r * pw + c] = 3500;
            p01[r * pw + c] = 3510;
        }
    smooth_planes(p00.data(), p10.data(), p01.data(), p11.data(), s00.data(), s10.data(),
                  s01.data(), s11.data(), pw, ph, nullptr);
    // The window is centred where there is room on both sides: at column 15
    // it spans columns 0 to 30 (16 on the left level), at column 20 columns
    // 1 to 39 (24 on the right level).
    EXPECT_EQ(s10[15], 3000) << "window columns 0 to 30, lower median on the left side";
    EXPECT_EQ(s10[20], 3500) << "window columns 1 to 39, lower median on the right side";
}

TEST(PatternNoise, PlaneColumnsShiftedByTheirMedianResidual)
{
    const int w = 6, h = 12;
    std::vector<int16_t> plane(w * h, 100), estimate(w * h, 100);
    for (int r = 0; r < h; r++)
        plane[r * w + 2] = 130;
    ASSERT_TRUE(fix_plane_columns(plane.data(), estimate.data(), w, h, white, nullptr));
    EXPECT_EQ(plane, std::vector<int16_t>(w * h, 100));

    // Every column shifted: the median shift d moves the whole plane back.
    std::vector<int16_t> low(w * h, 100), est(w * h, 120);
    ASSERT_TRUE(fix_plane_columns(low.data(), est.data(), w, h, white, nullptr));
    EXPECT_EQ(low, std::vector<int16_t>(w * h, 100));
}

TEST(PatternNoise, TinyAndOddFramesStayInside)
{
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 7}, {7, 3}, {5, 41}, {41, 5}}) {
        std::vector<uint16_t> s(size_t(w) * h, 3000);
        if (!s.empty())
            s.back() = 3100;
        testing::internal::CaptureStdout();
        fix_pattern_noise_frame(dense_view(s.data(), w, h, 0, white), nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(pattern_noise_pass(dense_view(s.data(), w, h, 0, white), nullptr));
    }
}

// The working memory follows the frame's area, whatever its shape: a frame
// one long column of plane samples (8 × 65535) needs no more per sample than
// a 1080p one, not a table per plane row of the longer side.
TEST(PatternNoise, ScratchFollowsTheArea)
{
    for (auto [w, h] : {std::pair{1920, 1080}, {8, 65535}, {65535, 8}, {2, 65535}, {64, 64}, {3, 7}}) {
        const uint64_t area = uint64_t(w) * h;
        EXPECT_LE(pattern_noise_scratch_bytes(w, h), 8 * area + (256u << 10)) << w << " x " << h;
        EXPECT_GE(pattern_noise_scratch_bytes(w, h), 6 * (area / 4 * 4)) << w << " x " << h;
    }
    EXPECT_EQ(pattern_noise_scratch_bytes(1, 65535), 0u);
}

// Such a frame is corrected like any other: an offset plane column of a tall,
// narrow frame is brought back.
TEST(PatternNoise, TallNarrowFrameIsCorrected)
{
    const int w = 8, h = 65535;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 6);
    std::vector<uint16_t> s(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s[size_t(y) * w + x] = static_cast<uint16_t>(3000 + noise(rng) + (x == 4 ? 40 : 0));
    testing::internal::CaptureStdout();
    fix_pattern_noise_frame(dense_view(s.data(), w, h, 0, white), nullptr);
    testing::internal::GetCapturedStdout();
    double offset = 0, level = 0;
    for (int y = 0; y < h; y += 2) {
        offset += s[size_t(y) * w + 4];
        level += s[size_t(y) * w + 2];
    }
    EXPECT_LT(std::abs(offset - level) / ((h + 1) / 2), 5.0);
}

} // namespace

namespace {

// The estimates of one plane row by their definition: at every column the
// window is found, and the four lower medians are selected from it afresh.
void smooth_row_by_definition(const int16_t* p00, const int16_t* p10, const int16_t* p01,
                              const int16_t* p11, int16_t* s00, int16_t* s10, int16_t* s01,
                              int16_t* s11, size_t base, int pw)
{
    auto green = [&](int c) { return static_cast<int16_t>((p10[base + c] + p01[base + c]) / 2); };
    auto median = [](std::vector<int16_t> v) {
        return kth_smallest_short(v.data(), int(v.size()), (int(v.size()) - 1) / 2);
    };
    for (int x = 0; x < pw; x++) {
        const int gx = green(x);
        int m = x + 1;
        while (m < std::min(x + 25, pw) && std::abs(green(m) - gx) <= 500)
            m++;
        int k = x - 1;
        while (k >= std::max(x - 25, 0) && std::abs(green(k) - gx) <= 500)
            k--;
        const int half = std::min(x - k - 1, m - 1 - x);
        if (half >= 2) {
            k = x - half - 1;
            m = x + half + 1;
        }
        std::vector<int16_t> v10, v01, vdr, vdb;
        for (int c = k + 1; c < m; c++) {
            const int16_t g = green(c);
            v10.push_back(p10[base + c]);
            v01.push_back(p01[base + c]);
            vdr.push_back(static_cast<int16_t>(p00[base + c] - g));
            vdb.push_back(static_cast<int16_t>(p11[base + c] - g));
        }
        const int16_t r10 = median(v10), r01 = median(v01);
        const int g = (r10 + r01) / 2;
        s00[base + x] = static_cast<int16_t>(g + median(vdr));
        s10[base + x] = r10;
        s01[base + x] = r01;
        s11[base + x] = static_cast<int16_t>(g + median(vdb));
    }
}

// Planes of flat stretches of random length and level with noise, steps
// small and large (edges), single outliers and the extremes of the 16-bit
// range, where the differences from green wrap.
std::vector<int16_t> random_plane(std::mt19937& rng, int pw, int ph)
{
    std::vector<int16_t> p(size_t(pw) * ph);
    std::uniform_int_distribution<int> length(1, 70), level(-2000, 32767), noise(-40, 40),
        pick(0, 99);
    for (int r = 0; r < ph; r++) {
        int left = 0, base = level(rng);
        for (int c = 0; c < pw; c++) {
            if (left-- <= 0) {
                left = length(rng);
                base = pick(rng) < 50 ? base + noise(rng) * 12 : level(rng);
            }
            int v = base + noise(rng);
            const int odd = pick(rng);
            if (odd == 0)
                v = 32767;
            else if (odd == 1)
                v = -32768;
            else if (odd == 2)
                v = level(rng);
            p[size_t(r) * pw + c] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
        }
    }
    return p;
}

} // namespace

// The estimates are those of their definition, for planes of many shapes,
// any number of workers and either lane width.
TEST(PatternNoise, EstimatesMatchTheirDefinition)
{
    std::mt19937 rng(31);
    for (const auto& shape : {std::pair{1, 1}, {2, 3}, {5, 2}, {40, 3}, {51, 4}, {257, 33}, {960, 9}}) {
        // Plain copies, which the lambdas below may take under every compiler.
        const int pw = shape.first, ph = shape.second;
        std::vector<int16_t> p[4], want[4];
        for (int n = 0; n < 4; n++) {
            p[n] = random_plane(rng, pw, ph);
            want[n].assign(p[n].size(), 0);
        }
        for (int r = 0; r < ph; r++)
            smooth_row_by_definition(p[0].data(), p[1].data(), p[2].data(), p[3].data(),
                                     want[0].data(), want[1].data(), want[2].data(),
                                     want[3].data(), size_t(r) * pw, pw);
        for_lane_widths([&](bool wide) {
            for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
                worker_pool pool;
                ASSERT_EQ(worker_pool_start(pool, workers), workers);
                std::vector<int16_t> got[4];
                for (auto& g : got)
                    g.assign(p[0].size(), 1);
                smooth_planes(p[0].data(), p[1].data(), p[2].data(), p[3].data(), got[0].data(),
                              got[1].data(), got[2].data(), got[3].data(), pw, ph, &pool);
                for (int n = 0; n < 4; n++)
                    EXPECT_TRUE(got[n] == want[n])
                        << pw << "x" << ph << " plane " << n << ", " << workers << " workers, "
                        << (wide ? "wide" : "narrow") << " lanes";
            }
        });
    }
}

namespace {

int band_of_level(int v) { return std::clamp(v >> 8, 0, 127); }

// The pairs of neighbours of i on a line of n samples, one either side:
// either of the two nearest on one side with either of the two nearest on
// the other; at an end, the first two on the inner side and the two after.
std::vector<std::pair<int, int>> neighbour_pairs(int i, int n)
{
    std::vector<std::pair<int, int>> pairs;
    if (n < 3)
        return pairs;
    auto add = [&](int x, int y) {
        if (x >= 0 && x < n && y >= 0 && y < n)
            pairs.emplace_back(x, y);
    };
    if (i == 0) {
        add(1, 2);
        add(3, 4);
    } else if (i == n - 1) {
        add(n - 2, n - 3);
        add(n - 4, n - 5);
    } else {
        for (int x : {i - 1, i - 2})
            for (int y : {i + 1, i + 2})
                add(x, y);
    }
    return pairs;
}

// The column fix by its definition, one sample at a time on one thread.
void fix_columns_by_definition(std::vector<int16_t>& p, const std::vector<int16_t>& e, int w, int h,
                               int white_level)
{
    // Flatness limits per band of 256 levels, from the lower quartile of the
    // differences two rows apart in a column.
    std::vector<int64_t> counts(128 * 256, 0);
    for (int r = 1; r + 1 < h; r++)
        for (int c = 0; c < w; c++) {
            const int i = r * w + c;
            counts[band_of_level(p[i]) * 256 + std::min(std::abs(p[i - w] - p[i + w]), 255)]++;
        }
    int quartile[128];
    for (int b = 0; b < 128; b++) {
        int64_t total = 0;
        for (int d = 0; d < 256; d++)
            total += counts[b * 256 + d];
        quartile[b] = -1;
        if (total < 64)
            continue;
        int64_t seen = 0;
        int d = 0;
        while ((seen += counts[b * 256 + d]) <= (total - 1) / 4)
            d++;
        quartile[b] = d;
    }
    for (int b = 126; b >= 0; b--)
        if (quartile[b + 1] >= 0 && (quartile[b] < 0 || quartile[b] > quartile[b + 1]))
            quartile[b] = quartile[b] < 0 ? -1 : quartile[b + 1];
    int limits[128];
    for (int b = 0; b < 128; b++) {
        int m = -1;
        for (int k = 0; k < 128 && m < 0; k++) {
            if (b - k >= 0 && quartile[b - k] >= 0)
                m = quartile[b - k];
            else if (b + k < 128 && quartile[b + k] >= 0)
                m = quartile[b + k];
        }
        limits[b] = m < 0 ? 256 : std::max(5 * m, 6);
    }
    const int size = w * h;
    auto left_out = [&](int r, int c) {
        const int i = r * w + c;
        if (p[i] >= white_level)
            return true;
        if (i >= 2 && i <= size - 3 && std::abs(p[i - 2] - p[i + 2]) > 500)
            return true;
        const int limit = limits[band_of_level(p[i])];
        const auto along = neighbour_pairs(c, w);
        if (!along.empty()) {
            size_t best = 0;
            for (size_t k = 1; k < along.size(); k++)
                if (std::abs(p[r * w + along[k].first] - p[r * w + along[k].second]) <
                    std::abs(p[r * w + along[best].first] - p[r * w + along[best].second]))
                    best = k;
            const int a = p[r * w + along[best].first], b = p[r * w + along[best].second];
            if (std::abs(a - b) > limit || std::abs(2 * e[i] - a - b) > 2 * limit)
                return true;
        }
        int across = -1;
        for (auto [a, b] : neighbour_pairs(r, h)) {
            const int d = std::abs(p[a * w + c] - p[b * w + c]);
            across = across < 0 ? d : std::min(across, d);
        }
        return across > limit;
    };
    std::vector<int32_t> shift(w);
    for (int c = 0; c < w; c++) {
        std::vector<int32_t> residuals;
        for (int r = 0; r < h; r++)
            if (!left_out(r, c))
                residuals.push_back(static_cast<int16_t>(p[r * w + c] - e[r * w + c]));
        const int n = int(residuals.size());
        shift[c] = n >= 10 ? -kth_smallest_int(residuals.data(), n, (n - 1) / 2) : 0;
    }
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            p[r * w + c] = static_cast<int16_t>(std::clamp(p[r * w + c] + shift[c], -32767, 32767));
    std::vector<int32_t> sorted = shift;
    const int32_t d = kth_smallest_int(sorted.data(), w, (w - 1) / 2);
    for (int16_t& v : p) {
        const int32_t x = v - d;
        v = static_cast<int16_t>(x < 1 ? 0 : std::min(x, 32760));
    }
}

} // namespace

// Column fixes are those of their definition on planes of flat stretches,
// edges, clipped and offset columns, with ties between neighbour pairs, for
// many shapes, any number of workers and either lane width.
TEST(PatternNoise, ColumnFixMatchesItsDefinition)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 8.0);
    std::uniform_int_distribution<int> pick(0, 99), level(100, 16000), offset(-60, 60);
    std::uniform_int_distribution<int> step(0, 2), near(-6, 18);
    const std::pair<int, int> shapes[] = {{1, 1}, {2, 5}, {3, 3}, {5, 5}, {6, 40}, {13, 9}, {40, 30}, {300, 64}, {7, 400}};
    for (bool three_levels : {false, true})
    for (const auto& shape : shapes) {
        // Plain copies: lambdas below take them, which structured bindings
        // cannot be under every compiler.
        const int w = shape.first, h = shape.second;
        std::vector<int16_t> plane(size_t(w) * h), estimate(plane.size());
        std::vector<int> column_offset(w);
        for (int& o : column_offset)
            o = pick(rng) < 30 ? offset(rng) : 0;
        int base = level(rng);
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                if (pick(rng) == 0)
                    base = level(rng);    // an edge
                const int scene = base + (pick(rng) < 3 ? level(rng) / 4 : 0);
                // Coarse noise, so that neighbour pairs often tie.
                const int v = pick(rng) == 1 ? 16383 : scene + column_offset[c] + int(noise(rng)) / 6 * 6;
                plane[size_t(r) * w + c] = static_cast<int16_t>(std::clamp(v, 0, 32767));
                estimate[size_t(r) * w + c] = static_cast<int16_t>(std::clamp(scene + int(noise(rng)), 0, 32767));
                if (three_levels) {
                    // Three levels 6 apart: the noise limit is its least, and
                    // pairs of neighbours tie at every turn, with sums on
                    // either side of the estimate's bound.
                    plane[size_t(r) * w + c] = static_cast<int16_t>(1000 + 6 * step(rng));
                    estimate[size_t(r) * w + c] = static_cast<int16_t>(1000 + near(rng));
                }
            }
        std::vector<int16_t> want = plane;
        fix_columns_by_definition(want, estimate, w, h, 15000);
        for_lane_widths([&](bool wide) {
            for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
                worker_pool pool;
                ASSERT_EQ(worker_pool_start(pool, workers), workers);
                std::vector<int16_t> got = plane;
                ASSERT_TRUE(fix_plane_columns(got.data(), estimate.data(), w, h, 15000, &pool));
                EXPECT_TRUE(got == want) << w << "x" << h << (three_levels ? " three levels" : "") << ", "
                                         << workers << " workers, "
                                         << (wide ? "wide" : "narrow") << " lanes";
            }
        });
    }
}
