/*
 * Runs chroma smoothing on small synthetic images and compares the result with levels worked out
 * by hand, with the input, or with a plain cell-by-cell version of the algorithm. The flat-field
 * tests plant an outlying colour sample and check that the median over neighbouring cells removes
 * it, or that a threshold leaves the cell alone. Frames are smoothed in place, so expected samples
 * come from a copy taken beforehand or a rebuilt field, while the 32-bit form reads one buffer and
 * writes another. The last suite wants identical buffers from library and plain version, with and
 * without workers.
 */
#include "corrections/chroma_smooth.h"

#include "base/worker_pool.h"
#include "corrections/raw2ev.h"
#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The reference is std::sort: the median of n values is at index n / 2, hence 2, 4 and 12. That
// the array survives is checked for median5 alone.
TEST(Medians, EqualTheMiddleOfTheSortedValues)
{
    std::mt19937 rng(11);
    // A spread of 2 allows five distinct values, so 25 draws are bound to hold duplicates. With 1
    // << 30 two draws can lie 2^31 apart, more than int32_t holds, so a median that compared by
    // subtracting could go wrong.
    for (int spread : {2, 1000, 1 << 30}) {
        std::uniform_int_distribution<int32_t> dist(-spread, spread);
        for (int round = 0; round < 20000; round++) {
            int32_t a[25];
            for (int32_t& v : a)
                v = dist(rng);
            int32_t sorted[25];

            std::copy(a, a + 5, sorted);
            std::sort(sorted, sorted + 5);
            int32_t five[5];
            std::copy(a, a + 5, five);
            ASSERT_EQ(median5(five), sorted[2]);
            ASSERT_TRUE(std::equal(five, five + 5, a)) << "median5 keeps its array";

            std::copy(a, a + 9, sorted);
            std::sort(sorted, sorted + 9);
            int32_t nine[9];
            std::copy(a, a + 9, nine);
            ASSERT_EQ(median9(nine), sorted[4]);

            std::copy(a, a + 25, sorted);
            std::sort(sorted, sorted + 25);
            int32_t all[25];
            std::copy(a, a + 25, all);
            ASSERT_EQ(median25(all), sorted[12]);
        }
    }
}

constexpr int B = 2048;

// A field of identical cells: C1 at (even row, even column), greens, C2.
frame field(int w, int h, int c1, int g, int c2)
{
    frame f(w, h, 0);
    // Equal parity of x and y marks a colour sample and the row picks which: (0, 0) gets c1, (1,
    // 1) gets c2, while (1, 0) and (0, 1) get g.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f.at(x, y) = static_cast<uint16_t>(y % 2 == x % 2 ? (y % 2 ? c2 : c1) : g);
    return f;
}

// Tells whether the cell holding (x, y) lies within the margins of the smoothing. Clearing the low
// bit gives the cell's corner: (21, 21) belongs to (20, 20). For an even width the last column is
// exact, 26 at w = 32. An odd width such as 37 lets 32 through, where the loop in smoothed_plainly
// stops at 30, so the noisy-frame test adds a tighter check.
bool visited(int x, int y, int w, int h)
{
    const int i = y & ~1;
    const int j = x & ~1;
    return i >= 4 && i < h - 5 && j >= 4 && j < w - 4;
}

class ChromaMethods : public testing::TestWithParam<int> {};

// Rewritten colour samples of a flat field come back one unit low (the round
// trip through the tables truncates twice); greens and unvisited cells keep.
TEST_P(ChromaMethods, FlatFieldUnchangedUpToTruncation)
{
    // The cells are alike, so the median difference between colour and green is the cell's own,
    // and adding the green back restores the colour's EV. What remains is the table rounding,
    // visible because 3000 and 1500 are not powers of two.
    const int w = 32, h = 30;
    frame f = field(w, h, B + 3000, B + 2000, B + 1500);
    const frame before = f;
    const frame_headers fh = make_headers(w, h, B);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const bool colour = x % 2 == y % 2;
            const int expected = colour && visited(x, y, w, h) ? before.at(x, y) - 1 : before.at(x, y);
            ASSERT_EQ(f.at(x, y), expected) << x << "," << y;
        }
}

TEST_P(ChromaMethods, OutlyingRedGetsTheFieldBack)
{
    const int w = 40, h = 40;
    // Levels that are powers of two above black survive the round trip.
    frame f = field(w, h, B + 2048, B + 1024, B + 512);
    // The outlier's difference from green is one among 5, 9 or 25, so it cannot become the median,
    // neither in its own cell nor in a neighbour that counts it. Hence the whole frame must equal
    // a fresh field.
    f.at(20, 20) = B + 8000;
    const frame_headers fh = make_headers(w, h, B);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    EXPECT_EQ(f.at(20, 20), B + 2048);
    EXPECT_EQ(f.at(21, 21), B + 512);
    EXPECT_EQ(f.s, field(w, h, B + 2048, B + 1024, B + 512).s);
}

TEST_P(ChromaMethods, DarkGreensLeaveTheCell)
{
    const int w = 40, h = 40;
    // Greens 3 above black are less than two stops up.
    frame f = field(w, h, B + 2048, B + 3, B + 512);
    f.at(20, 20) = B + 8000;
    const frame before = f;
    const frame_headers fh = make_headers(w, h, B);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    EXPECT_EQ(f.s, before.s);
}

TEST_P(ChromaMethods, RedAtMostOneStopUpLeavesBothSamples)
{
    const int w = 40, h = 40;
    // A red 2 above black is exactly one stop, and the result has to exceed that. Both colours of
    // a cell are written or neither, so the blue outlier stays although its own median would pass.
    frame f = field(w, h, B + 2, B + 1024, B + 1024);
    f.at(21, 21) = B + 8000; // an outlying blue beside a red that fails the limit
    const frame before = f;
    const frame_headers fh = make_headers(w, h, B);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    EXPECT_EQ(f.s, before.s);
}

TEST_P(ChromaMethods, NoisyFrameChangesOnlyVisitedColourSamples)
{
    const int w = 37, h = 33; // odd sizes keep every cell inside the frame
    std::mt19937 rng(3);
    // Greens start 100 above black, over the two-stop limit, and the highest sample, 14048, is
    // below the tables' end at 2048 + 16383 = 18431, so neither check skips a cell.
    std::uniform_int_distribution<int> dist(B + 100, B + 12000);
    frame f(w, h, 0);
    for (auto& v : f.s)
        v = static_cast<uint16_t>(dist(rng));
    const frame before = f;
    const frame_headers fh = make_headers(w, h, B);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    int changed = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (f.at(x, y) == before.at(x, y))
                continue;
            changed++;
            ASSERT_TRUE(x % 2 == y % 2 && visited(x, y, w, h)) << x << "," << y;
            // Even with odd sizes, the whole neighbourhood lies inside the frame.
            ASSERT_LT((x & ~1) + 5, w);
        }
    // A smoothing that did nothing would pass the loop above.
    EXPECT_GT(changed, 0);
}

// After the dual-ISO preview samples reach past black + 16383, beyond the
// tables: such cells keep their samples instead of being pulled down.
TEST_P(ChromaMethods, SamplesBeyondTheTablesKept)
{
    // The limit is 8192 + 16383 = 24575, and even the lowest level of the field, 30000, lies above
    // it.
    const int w = 40, h = 40, black = 8192;
    frame f = field(w, h, 50000, 40000, 30000);
    f.at(20, 20) = 65532;
    const frame before = f;
    const frame_headers fh = make_headers(w, h, black);
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), GetParam(), nullptr);
    EXPECT_EQ(f.s, before.s);
}

INSTANTIATE_TEST_SUITE_P(Methods, ChromaMethods, testing::Values(2, 3, 5),
                         testing::PrintToStringParamName());

TEST(ChromaSmooth, UnsupportedMethodChangesNothing)
{
    frame f = field(40, 40, B + 2048, B + 1024, B + 512);
    f.at(20, 20) = B + 8000;
    const frame before = f;
    const frame_headers fh = make_headers(40, 40, B);
    testing::internal::CaptureStderr();
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), 4, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported chroma smooth method\n");
    EXPECT_EQ(f.s, before.s);
}

TEST(ChromaSmooth, BlackLevelTooLarge)
{
    frame f = field(40, 40, 30000, 25000, 20000);
    const frame before = f;
    const frame_headers fh = make_headers(40, 40, 16385);
    testing::internal::CaptureStderr();
    chroma_smooth_frame(frame_view_of(fh, f.s.data()), 3, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\n");
    EXPECT_EQ(f.s, before.s);
}

TEST(ChromaSmooth, TinyFramesUnchanged)
{
    // With method 5 a cell at 4 reaches index 9, so 10 is the least width and height with a
    // visited cell. These sizes fall short in at least one direction, and the outlier, put where
    // the first cell would be, has to stay.
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {9, 9}, {10, 9}, {9, 10}, {9, 40}, {40, 9}}) {
        frame f = field(w, h, B + 2048, B + 1024, B + 512);
        if (w > 4 && h > 4)
            f.at(4, 4) = B + 8000;
        const frame before = f;
        const frame_headers fh = make_headers(w, h, B);
        chroma_smooth_frame(frame_view_of(fh, f.s.data()), 5, nullptr);
        EXPECT_EQ(f.s, before.s) << w << "x" << h;
    }
}

// The 32-bit form with the caller's tables: here a linear "EV" of 64 per unit,
// so that the thresholds are samples 1024 (greens) and 512 (results).
struct linear_tables {
    std::vector<int32_t> raw2ev = std::vector<int32_t>(1 << 20);
    std::vector<int32_t> ev2raw = std::vector<int32_t>(EV_INDEX_MAX + 1);
    linear_tables()
    {
        // The 32-bit form takes no black level; samples index this table directly. 4000 becomes
        // 256000, and the inverse gives 256000 / 64 = 4000 without loss. From 524288 up the
        // entries stay at 1 << 25.
        for (size_t i = 0; i < raw2ev.size(); i++)
            raw2ev[i] = static_cast<int32_t>(std::min<size_t>(i * 64, 1 << 25));
        for (size_t e = 0; e < ev2raw.size(); e++)
            ev2raw[e] = static_cast<int32_t>(e / 64);
    }
};

std::vector<int32_t> field32(int w, int h, int c1, int g, int c2)
{
    std::vector<int32_t> v(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            v[size_t(y) * w + x] = y % 2 == x % 2 ? (y % 2 ? c2 : c1) : g;
    return v;
}

class Chroma32 : public testing::TestWithParam<int> {};

TEST_P(Chroma32, OutlierBackWithTheCallersTables)
{
    const linear_tables t;
    const int w = 40, h = 40;
    std::vector<int32_t> in = field32(w, h, 4000, 2000, 3000);
    // In EV units green is 128000 and red 256000, a difference of 128000. The outlier's difference
    // is 448000 and loses to the median, so 256000 / 64 = 4000 comes back.
    in[20 * w + 20] = 9000;
    in[31 * w + 31] = 5000000; // beyond the table: read as its last entry
    std::vector<int32_t> out = in;
    chroma_smooth_32(w, h, in.data(), out.data(), GetParam(), t.raw2ev.data(), t.raw2ev.size(),
                     t.ev2raw.data(), nullptr);
    EXPECT_EQ(out[20 * w + 20], 4000);
    EXPECT_EQ(out[21 * w + 21], 3000);
    EXPECT_EQ(in[20 * w + 20], 9000) << "the input is only read";
    // Every other visited colour sample holds the field's level, the border its own.
    EXPECT_EQ(out[0], 4000);
    EXPECT_EQ(out[10 * w + 10], 4000);
}

TEST_P(Chroma32, ThresholdsAsForTheFrame)
{
    const linear_tables t;
    const int w = 40, h = 40;
    std::vector<int32_t> dark = field32(w, h, 4000, 1000, 3000); // greens below 1024
    dark[20 * w + 20] = 9000;
    std::vector<int32_t> out = dark;
    chroma_smooth_32(w, h, dark.data(), out.data(), GetParam(), t.raw2ev.data(), t.raw2ev.size(),
                     t.ev2raw.data(), nullptr);
    EXPECT_EQ(out, dark);

    // 512 * 64 is 32768 and the red result must be larger, so the blue outlier of 9000 stays too.
    std::vector<int32_t> low = field32(w, h, 512, 2000, 3000); // red result not above 512
    low[21 * w + 21] = 9000;
    out = low;
    chroma_smooth_32(w, h, low.data(), out.data(), GetParam(), t.raw2ev.data(), t.raw2ev.size(),
                     t.ev2raw.data(), nullptr);
    EXPECT_EQ(out, low);
}

INSTANTIATE_TEST_SUITE_P(Methods, Chroma32, testing::Values(2, 3, 5),
                         testing::PrintToStringParamName());

TEST(Chroma32, UnsupportedMethod)
{
    const linear_tables t;
    std::vector<int32_t> in = field32(40, 40, 4000, 2000, 3000);
    in[20 * 40 + 20] = 9000;
    std::vector<int32_t> out = in;
    testing::internal::CaptureStderr();
    chroma_smooth_32(40, 40, in.data(), out.data(), 0, t.raw2ev.data(), t.raw2ev.size(),
                     t.ev2raw.data(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported chroma smooth method\n");
    EXPECT_EQ(out, in);
}

} // namespace

namespace {

// The smoothing as its description reads, one cell after the other with the
// medians taken by sorting: what the frame must hold afterwards. On frames of
// noisy colour (greens spread over many stops, some dark, some past the end of
// the tables), padded rows and odd sizes.
std::vector<uint16_t> smoothed_plainly(const std::vector<uint16_t>& in, int w, int h, int pitch, int black,
                                       int method)
{
    const int32_t* raw2ev = get_raw2ev(black);
    const int32_t* ev2raw = get_ev2raw();
    // Methods 2 and 3 give radius 1, method 5 gives 2. Method 2 then drops the diagonal cells, so
    // the medians run over 5, 9 and 25 cells, odd counts with an exact middle.
    const int radius = method / 2;
    auto ev = [&](int x, int y) { return ev_of(raw2ev, in[size_t(y) * pitch + x]); };
    auto green = [&](int x, int y) { return (ev(x + 1, y) + ev(x, y + 1)) / 2; };
    // Results go to a copy while the input is read throughout, so a smoothed cell does not feed
    // the median of the next.
    std::vector<uint16_t> out = in;
    if (w < 10 || h < 10)
        return out;
    for (int i = 4; i < h - 5; i += 2)
        for (int j = 4; j + 5 < w; j += 2) {
            const int32_t g = green(j, i);
            bool beyond = false;
            // k / 2 is the row and k % 2 the column within the cell; a single sample past the
            // tables' end is enough to leave it.
            for (int k = 0; k < 4; k++)
                beyond |= in[size_t(i + k / 2) * pitch + j + k % 2] > black + 16383;
            if (g < 65536 || beyond)
                continue;
            std::vector<int32_t> d1, d2;
            for (int di = -radius; di <= radius; di++)
                for (int dj = -radius; dj <= radius; dj++) {
                    if (method == 2 && di && dj)
                        continue;
                    const int y = i + 2 * di, x = j + 2 * dj;
                    // The median is taken of colour minus green, and the cell's own green is added
                    // afterwards, which keeps its brightness.
                    d1.push_back(ev(x, y) - green(x, y));
                    d2.push_back(ev(x + 1, y + 1) - green(x, y));
                }
            std::sort(d1.begin(), d1.end());
            std::sort(d2.begin(), d2.end());
            const int32_t c1 = g + d1[d1.size() / 2];
            const int32_t c2 = g + d2[d2.size() / 2];
            if (c1 > 32768 && c2 > 32768) {
                // Adding a median from other cells to g can pass the end of ev2raw, so the index
                // is capped; the condition above has already ruled out negative ones.
                out[size_t(i) * pitch + j] = ev_to_raw(ev2raw, std::min(c1, EV_INDEX_MAX), black);
                out[size_t(i + 1) * pitch + j + 1] = ev_to_raw(ev2raw, std::min(c2, EV_INDEX_MAX), black);
            }
        }
    return out;
}

// Makes a repeatable noisy image for a seed. Heights above black are spread evenly over stops up
// to 2^14.2, about 18800, so some pass the tables' 16383. About one sample in twenty is drawn near
// or below black. Padding holds 0xA5A5, so a write there shows when whole buffers are compared.
std::vector<uint16_t> noisy_colour(int w, int h, int pitch, int black, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> stops(0.0, 14.2);
    std::uniform_int_distribution<int> near_black(std::max(0, black - 20), black + 3);
    std::uniform_int_distribution<int> kind(0, 19);
    std::vector<uint16_t> s(size_t(pitch) * h, 0xA5A5);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int k = kind(rng);
            const int v = k == 0 ? near_black(rng) : black + int(std::exp2(stops(rng)));
            s[size_t(y) * pitch + x] = static_cast<uint16_t>(std::min(v, 65535));
        }
    return s;
}

class ChromaPlain : public testing::TestWithParam<int> {};

TEST_P(ChromaPlain, SameAsTheCellByCellDescription)
{
    const int method = GetParam();
    struct shape { int w, h, pitch, black; };
    for (const shape s : {shape{64, 48, 64, 2048}, shape{203, 61, 211, 0}, shape{37, 29, 37, 512},
                          shape{10, 10, 10, 2048}, shape{11, 13, 16, 16384},
                          // One cell row past a band of 16: a last band shorter than its margins.
                          shape{50, 43, 52, 1000}, shape{48, 300, 48, 2048}})
        for (unsigned workers : {0u, 3u}) {
            const std::vector<uint16_t> in = noisy_colour(s.w, s.h, s.pitch, s.black, uint32_t(s.w + method));
            const std::vector<uint16_t> expected = smoothed_plainly(in, s.w, s.h, s.pitch, s.black, method);
            // Small shapes have few cells and may come out unchanged; the two wide ones must not,
            // or the comparison would prove little.
            if (s.w > 60) {
                ASSERT_NE(expected, in) << "nothing smoothed";
            }
            for_lane_widths([&](bool wide) {
                std::vector<uint16_t> out = in;
                worker_pool pool;
                worker_pool_start(pool, workers);
                chroma_smooth_frame(frame_view{out.data(), s.w, s.h, s.pitch, s.black, 15000, 14}, method, &pool);
                EXPECT_EQ(out, expected) << s.w << "x" << s.h << " black " << s.black << ", " << workers
                                         << " workers, wide lanes " << wide;
            });
        }
}

INSTANTIATE_TEST_SUITE_P(Methods, ChromaPlain, testing::Values(2, 3, 5),
                         testing::PrintToStringParamName());

} // namespace
