// Frame views: the view of a frame's metadata, the levels and exposure bias
// written back, and every correction on a frame whose rows lie further apart
// than its width (a region of a larger buffer) giving the samples it gives on
// the same frame without padding, never touching the samples between rows.
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/focus_pixels.h"
#include "corrections/frame_view_of.h"
#include "corrections/pattern_noise.h"
#include "corrections/stripes.h"

#include "tests/corrections/focus_map_fixture.h"
#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

// The frame size and the raw size are set apart on purpose: the view has to report 96 × 40 from
// x_res and y_res, the sensor position 5000 × 3000 from raw_info, so a mix-up of the two fails.
TEST(FrameViewOf, TakesTheFrameFieldsAndWritesBackWhatCorrectionsCompute)
{
    frame_headers fh = make_headers(96, 40, 1024, 16000);
    fh.rawi.raw_info.bits_per_pixel = 12;
    fh.rawi.raw_info.raw_width = 5000;
    fh.rawi.raw_info.raw_height = 3000;
    fh.idnt.camera_model = 0x80000218;
    // 65535 would come back as -1 if the pan passed through a signed 16-bit value.
    fh.vidf.pan_x = 65535;
    fh.vidf.pan_y = 17;
    // One sample is enough for a 96 × 40 view, as only its address is compared.
    uint16_t sample = 0;
    const frame_view view = frame_view_of(fh, &sample);
    EXPECT_EQ(view.samples, &sample);
    EXPECT_EQ(view.width, 96);
    EXPECT_EQ(view.height, 40);
    EXPECT_EQ(view.pitch, 96);
    EXPECT_EQ(view.black_level, 1024);
    EXPECT_EQ(view.white_level, 16000);
    EXPECT_EQ(view.bits_per_pixel, 12);

    const frame_on_sensor where = frame_on_sensor_of(fh);
    EXPECT_EQ(where.camera_model, 0x80000218u);
    EXPECT_EQ(where.raw_width, 5000u);
    EXPECT_EQ(where.raw_height, 3000u);
    EXPECT_EQ(where.pan_x, 65535);
    EXPECT_EQ(where.pan_y, 17);

    frame_view rewritten = view;
    rewritten.black_level = 4096;
    rewritten.white_level = 64000;
    store_levels(fh, rewritten);
    EXPECT_EQ(fh.rawi.raw_info.black_level, 4096);
    EXPECT_EQ(fh.rawi.raw_info.white_level, 64000);
    // The bias is stored in ten-thousandths of a stop: -12345 over 10000 is -1.2345. The headers
    // start at 0 over 1, so the denominator has to be written too.
    store_exposure_bias(fh, -12345);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_num, -12345);
    EXPECT_EQ(fh.rawi.raw_info.exposure_bias_den, 10000);
}

// The map's file name and its coordinates below are written for 64 × 48, so they change together
// with W and H.
constexpr int W = 64;
constexpr int H = 48;
// Above the 15000 that busy_frame clamps to, so a padding sample that leaks into the frame stands
// out.
constexpr uint16_t pad = 0xBEEF;

// Noise, colour, 8-column stripes, column offsets and a few defects: every
// correction has something to change.
frame busy_frame()
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 40.0);
    frame f(W, H, 0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const double colour = (x % 2 == 0 && y % 2 == 0) ? 1.4 : (x % 2 && y % 2) ? 0.7 : 1.0;
            // The comparisons count as 0 or 1: in each group of eight, column 3 gets a gain of
            // 1.02, column 6 gets 0.985 and the rest 1.0.
            const double stripe = 1.0 + 0.02 * (x % 8 == 3) - 0.015 * (x % 8 == 6);
            const double level = (3000 + 1500 * std::sin(x / 7.0 + y / 11.0)) * colour * stripe;
            // Clamped before the cast, because converting a negative double to an unsigned type is
            // undefined. At (0, 0) the sine is 0, so the sample is 2048 + 3000 * 1.4 = 6248 plus
            // noise.
            f.at(x, y) = static_cast<uint16_t>(std::clamp(2048 + level + noise(rng) + (x % 5) * 9, 0.0, 15000.0));
        }
    // Three samples at the white level and, below, one far under the black level of 2048 give the
    // bad pixel repair both hot and cold defects.
    for (auto [x, y] : {std::pair{20, 20}, {31, 17}, {40, 30}})
        f.at(x, y) = 15000;
    f.at(25, 33) = 200;
    return f;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Every correction receives the map cache, used or not, so that one signature fits
// all.
struct layout_case {
    const char* name;
    std::function<void(focus_map_cache&, const frame_view&)> correct;
};

class PaddedRows : public focus_map_test, public testing::WithParamInterface<layout_case> {};

TEST_P(PaddedRows, SameSamplesAsWithoutPaddingAndPaddingUntouched)
{
    // The temporary stream closes at the end of this statement, so the map is on disk before a
    // correction looks for it. Its x y pairs include the first row (33, 0) and the last (20, 47).
    std::ofstream(dir.file("80000218_64x48.fpm")) << "10 10 11 11 30 20 3 25 62 40 33 0 20 47\n";
    const frame original = busy_frame();

    frame dense = original;
    // Each run has its own cache, so neither depends on maps the other loaded.
    focus_map_cache dense_maps;
    testing::internal::CaptureStdout();
    GetParam().correct(dense_maps, dense_view(dense.s.data(), W, H));

    // With a pitch of 71, row 1 starts at sample 71 instead of 64, so code that steps by the width
    // reads the wrong samples from the second row on.
    const int pitch = W + 7;
    std::vector<uint16_t> padded(size_t(pitch) * H, pad);
    for (int y = 0; y < H; y++)
        std::copy_n(original.s.begin() + size_t(y) * W, W, padded.begin() + size_t(y) * pitch);
    frame_view view = dense_view(padded.data(), W, H);
    view.pitch = pitch;
    GetParam().correct(maps, view);
    // Capture ends before the comparisons, so that their failure messages reach standard output.
    testing::internal::GetCapturedStdout();

    // Without this, a correction that did nothing would pass the comparisons below.
    EXPECT_NE(dense.s, original.s) << "the correction changes the frame";
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++)
            ASSERT_EQ(padded[size_t(y) * pitch + x], dense.at(x, y)) << x << ", " << y;
        for (int x = W; x < pitch; x++)
            ASSERT_EQ(padded[size_t(y) * pitch + x], pad) << "padding of row " << y;
    }
}

// The list is local, so the dense and the padded run each get a record from their own view. A
// failed ASSERT returns from this function only, not from the test that called it.
void stripes(const frame_view& view)
{
    stripe_records list;
    const stripe_record* record = get_stripe_record(list, "/src/A.RVF", view, 0, nullptr);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->needs_correction);
    apply_stripe_factors(view, record, nullptr);
}

// Model and raw size match the name of the map file written by the test, and the pan is zero.
const frame_on_sensor sensor{0x80000218, W, H, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Corrections, PaddedRows,
    testing::Values(
        layout_case{"bad_pixels",
                    [](focus_map_cache&, const frame_view& v) { fix_bad_pixels(v, false, false, nullptr); }},
        layout_case{"bad_pixels_aggressive",
                    [](focus_map_cache&, const frame_view& v) { fix_bad_pixels(v, true, false, nullptr); }},
        layout_case{"chroma_2", [](focus_map_cache&, const frame_view& v) { chroma_smooth_frame(v, 2, nullptr); }},
        layout_case{"chroma_3", [](focus_map_cache&, const frame_view& v) { chroma_smooth_frame(v, 3, nullptr); }},
        layout_case{"chroma_5", [](focus_map_cache&, const frame_view& v) { chroma_smooth_frame(v, 5, nullptr); }},
        layout_case{"pattern_noise",
                    [](focus_map_cache&, const frame_view& v) { fix_pattern_noise_frame(v, nullptr); }},
        layout_case{"focus_pixels", [](focus_map_cache& m, const frame_view& v) { fix_focus_pixels(m, v, sensor, false); }},
        layout_case{"focus_pixels_dual_iso", [](focus_map_cache& m, const frame_view& v) { fix_focus_pixels(m, v, sensor, true); }},
        layout_case{"stripes", [](focus_map_cache&, const frame_view& v) { stripes(v); }}),
    [](const testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

} // namespace
