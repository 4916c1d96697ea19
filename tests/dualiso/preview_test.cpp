#include "dualiso/dual_iso.h"

#include "corrections/frame_view_of.h"
#include "dual_iso_fixture.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace dual_iso_fixture;

namespace {

struct preview_case {
    std::string pattern;
    bool rggb;
};

class Preview : public testing::TestWithParam<preview_case> {};

// The line fit needs a few dozen points of the sparse sampling: frames of
// the preview tests are larger than those of the other steps. It matches the
// histograms of different rows, so the scene is the same in every row, and
// its levels spread evenly enough for the quantiles of two row sets to agree.
// The matching compares absolute counts, so the height gives every class
// the same number of sampled rows (26).
// The preview as the rendering calls it, with a map cache of its own: the
// view's levels are written back into the metadata.
bool preview(frame_headers& fh, std::vector<uint16_t>& s)
{
    focus_map_cache maps;
    frame_view view = frame_view_of(fh, s.data());
    const bool merged = dual_iso_preview(maps, view, frame_on_sensor_of(fh), nullptr);
    store_levels(fh, view);
    return merged;
}

scene_options preview_scene()
{
    scene_options o;
    o.w = 640;
    o.h = 520;
    o.vertical_detail = false;
    o.ramp_stops = 3.0;
    o.exposure = 0.3;
    return o;
}

TEST_P(Preview, MergesTheExposuresAndScalesByFour)
{
    scene_options o = preview_scene();
    o.pattern = GetParam().pattern;
    o.rggb = GetParam().rggb;
    const frames f = make_frames(o);
    frame_headers fh = make_headers(o.w, o.h);
    std::vector<uint16_t> s = f.dual;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(preview(fh, s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fh.rawi.raw_info.black_level, black * 4);
    EXPECT_EQ(fh.rawi.raw_info.white_level, white * 4);
    for (uint16_t v : s)
        ASSERT_EQ(v % 4, 0);

    // Every row now holds the dark exposure's scale: well-exposed samples of
    // the bright rows agree with the low-gain reading of the same electrons.
    double merged = 0, reference = 0;
    for (int y = 4; y < o.h - 4; y++) {
        if (o.pattern[y % 4] != 'B')
            continue;
        for (int x = 0; x < o.w; x++) {
            const size_t i = static_cast<size_t>(y) * o.w + x;
            if (f.high[i] < 13000 && f.low[i] > black + 300) {
                merged += s[i] / 4.0 - black;
                reference += f.low[i] - black;
            }
        }
    }
    EXPECT_GT(reference, 1e5);
    EXPECT_NEAR(merged / reference, 1.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Preview,
                         testing::Values(preview_case{"ddBB", true}, preview_case{"dBBd", true},
                                         preview_case{"BBdd", true}, preview_case{"BddB", true},
                                         preview_case{"ddBB", false}, preview_case{"dBBd", false},
                                         preview_case{"BBdd", false}, preview_case{"BddB", false}),
                         [](const auto& row) {
                             return row.param.pattern + (row.param.rggb ? "_RGGB" : "_GBRG");
                         });

TEST(Preview, OrdinaryFrameIsRejectedAndLeftAsRead)
{
    scene_options o = preview_scene();
    const frames f = make_frames(o);
    frame_headers fh = make_headers(o.w, o.h);
    const frame_headers before = fh;
    std::vector<uint16_t> s = f.low;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(preview(fh, s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not detect dual ISO interlaced lines\n");
    EXPECT_EQ(s, f.low);
    EXPECT_EQ(fh.rawi.raw_info.black_level, before.rawi.raw_info.black_level);
    EXPECT_EQ(fh.rawi.raw_info.white_level, before.rawi.raw_info.white_level);
}

TEST(Preview, ClippedBrightSampleNearTheTopTakesTheRowTwoBelow)
{
    scene_options o = preview_scene();
    const frames f = make_frames(o);
    frame_headers fh = make_headers(o.w, o.h);
    std::vector<uint16_t> s = f.dual;
    s[2 * o.w + 100] = white;       // row 2 is bright in ddBB
    const uint16_t below = s[4 * o.w + 100];
    testing::internal::CaptureStdout();
    ASSERT_TRUE(preview(fh, s));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s[2 * o.w + 100], below * 4);
}

// A frame inside a wider buffer (rows further apart than its width) is
// merged to the samples of the same frame held without padding; the samples
// between its rows are never touched.
TEST(Preview, RowsFurtherApartThanTheWidth)
{
    const scene_options o = preview_scene();
    const frames f = make_frames(o);
    frame_headers fh = make_headers(o.w, o.h);
    std::vector<uint16_t> dense = f.dual;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(preview(fh, dense));

    const int pitch = o.w + 3;
    const uint16_t pad = 0xBEEF;
    std::vector<uint16_t> padded(size_t(pitch) * o.h, pad);
    for (int y = 0; y < o.h; y++)
        std::copy_n(f.dual.begin() + size_t(y) * o.w, o.w, padded.begin() + size_t(y) * pitch);
    frame_view view{padded.data(), o.w, o.h, pitch, black, white, 14};
    focus_map_cache maps;
    const bool merged = dual_iso_preview(maps, view, frame_on_sensor{}, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(merged);
    EXPECT_EQ(view.black_level, black * 4);
    EXPECT_EQ(view.white_level, white * 4);
    for (int y = 0; y < o.h; y++) {
        ASSERT_TRUE(std::equal(dense.begin() + size_t(y) * o.w, dense.begin() + size_t(y + 1) * o.w,
                               padded.begin() + size_t(y) * pitch))
            << "row " << y;
        for (int x = o.w; x < pitch; x++)
            ASSERT_EQ(padded[size_t(y) * pitch + x], pad) << "row " << y;
    }
}

// A frame whose pattern is clear but whose histograms meet in one pair only:
// the fit would divide by zero. Nothing is touched, not even the focus
// pixels that a map lists for this camera; a mergeable frame of the same
// camera has them repaired.
TEST(Preview, FailedFitLeavesTheFrameTrulyUnchanged)
{
    const int w = 640, h = 520;
    scratch_dir dir;
    const uint32_t model = 0x7e57;
    {
        FILE* map = std::fopen(dir.file("7e57_640x520.fpm").c_str(), "w");
        ASSERT_NE(map, nullptr);
        std::fprintf(map, "400 20\n");
        std::fclose(map);
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);

    frame_headers fh = make_headers(w, h);
    fh.idnt.camera_model = model;
    std::vector<uint16_t> flat(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            flat[size_t(y) * w + x] = (y % 4 < 2) ? 2148 : 4048;
    flat[20 * w + 400] = 9000;
    std::vector<uint16_t> s = flat;
    testing::internal::CaptureStdout();
    const bool result = preview(fh, s);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
    EXPECT_EQ(s, flat);
    EXPECT_EQ(fh.rawi.raw_info.black_level, black);

    scene_options o = preview_scene();
    const frames f = make_frames(o);
    s = f.dual;
    s[20 * w + 400] = 9000;
    testing::internal::CaptureStdout();
    const bool merged = preview(fh, s);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(merged);
    EXPECT_LT(s[20 * w + 400], 9000 * 4 / 2);
}

} // namespace
