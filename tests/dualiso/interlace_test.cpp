// Whether a frame holds two exposures in alternating row pairs, as the
// corrections before the dual-ISO step ask it: frames read at one gain (dim,
// bright with clipped areas, a steep vertical ramp, flat, noise at black)
// must not pass, dual-ISO frames of every row pattern, both Bayer phases and
// gain ratios from 1.5 to 16 must, for synthetic scenes and real photos.
#include "corrections/frame_view_of.h"
#include "dualiso/dual_iso.h"
#include "tests/dualiso/dual_iso_fixture.h"
#include "tests/support/python_tool.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace dual_iso_fixture;

enum class reading { dual, low, high };

struct synthetic_case {
    const char* name;
    scene_options options;
    reading which;
    bool expected;
};

void PrintTo(const synthetic_case& c, std::ostream* os) { *os << c.name; }

scene_options scene(const char* pattern, bool rggb, double ratio, double exposure, double ramp_stops = 10.0,
                    bool vertical_detail = true)
{
    scene_options o;
    o.pattern = pattern;
    o.rggb = rggb;
    o.ratio = ratio;
    o.exposure = exposure;
    o.ramp_stops = ramp_stops;
    o.vertical_detail = vertical_detail;
    return o;
}

bool interlaced(std::vector<uint16_t> samples, int w, int h)
{
    const frame_headers fh = make_headers(w, h);
    const frame_view view = frame_view_of(fh, samples.data());
    return dual_iso_interlaced(view);
}

const synthetic_case synthetic_cases[] = {
    {"plain_low_gain", scene("ddBB", true, 8, 1.5), reading::low, false},
    {"plain_high_gain_clipped", scene("ddBB", true, 8, 1.5), reading::high, false},
    {"plain_dim", scene("ddBB", true, 8, 0.02), reading::low, false},
    {"plain_gbrg_no_vertical_detail", scene("ddBB", false, 8, 0.8, 6, false), reading::low, false},
    {"dual_ddBB_x8", scene("ddBB", true, 8, 1.5), reading::dual, true},
    {"dual_dBBd_gbrg_x4", scene("dBBd", false, 4, 0.5), reading::dual, true},
    {"dual_BBdd_x16_bright", scene("BBdd", true, 16, 3.0), reading::dual, true},
    {"dual_BddB_gbrg_x2", scene("BddB", false, 2, 0.8), reading::dual, true},
    {"dual_ddBB_x1_5_dim", scene("ddBB", true, 1.5, 0.05), reading::dual, true},
};

class InterlaceSynthetic : public testing::TestWithParam<synthetic_case> {};

TEST_P(InterlaceSynthetic, TellsTwoExposuresFromOne)
{
    const synthetic_case& c = GetParam();
    const frames f = make_frames(c.options);
    const std::vector<uint16_t>& samples = c.which == reading::dual ? f.dual : c.which == reading::low ? f.low : f.high;
    EXPECT_EQ(interlaced(samples, f.w, f.h), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Frames, InterlaceSynthetic, testing::ValuesIn(synthetic_cases),
                         [](const testing::TestParamInfo<synthetic_case>& p) { return std::string(p.param.name); });

TEST(Interlace, FramesWithoutSignalOrLevelsAreNotInterlaced)
{
    constexpr int w = 128, h = 96;
    // Flat, and read noise around black only.
    EXPECT_FALSE(interlaced(std::vector<uint16_t>(size_t(w) * h, 5000), w, h));
    std::vector<uint16_t> noise(size_t(w) * h);
    std::mt19937 rng(3);
    std::normal_distribution<double> n(black, 6.0);
    for (uint16_t& s : noise)
        s = static_cast<uint16_t>(std::lround(n(rng)));
    EXPECT_FALSE(interlaced(noise, w, h));
    // Rows of four classes at alternating levels, as two exposures read:
    // yes; the same with a black level the raw-to-EV view cannot take: no.
    std::vector<uint16_t> rows(size_t(w) * h);
    for (int y = 0; y < h; y++)
        std::fill_n(rows.begin() + ptrdiff_t(y) * w, w, y % 4 < 2 ? 3000 : 9000);
    EXPECT_TRUE(interlaced(rows, w, h));
    frame_headers fh = make_headers(w, h, 20000, 30000);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dual_iso_interlaced(frame_view_of(fh, rows.data())));
    testing::internal::GetCapturedStderr();
    // A frame too small for two rows apart, and no samples at all.
    EXPECT_FALSE(interlaced(std::vector<uint16_t>(size_t(w) * 2, 3000), w, 2));
    frame_view none = frame_view_of(make_headers(w, h), nullptr);
    EXPECT_FALSE(dual_iso_interlaced(none));
}

struct photo_case {
    const char* name;
    const char* photo;
    const char* pattern;
    const char* phase;
    double ratio;
};

void PrintTo(const photo_case& c, std::ostream* os) { *os << c.name; }

const photo_case photo_cases[] = {
    {"coffee_dBBd_rggb_x4", "coffee.png", "dBBd", "RGGB", 4},
    {"chelsea_BBdd_gbrg_x8", "chelsea.png", "BBdd", "GBRG", 8},
    {"motorcycle_BddB_rggb_x16", "motorcycle_left.png", "BddB", "RGGB", 16},
};

class InterlacePhoto : public testing::TestWithParam<photo_case> {};

// The photo read as dual-ISO is interlaced; the same electrons read at
// either gain alone are not.
TEST_P(InterlacePhoto, DualReadingOnly)
{
    const photo_case& c = GetParam();
    constexpr int w = 480, h = 320;
    scratch_dir dir;
    std::string printed, error;
    const std::string args = std::string("--photo ") + c.photo + " --width " + std::to_string(w) + " --height " +
                             std::to_string(h) + " --pattern " + c.pattern + " --phase " + c.phase + " --ratio " +
                             std::to_string(c.ratio) + " --out " + dir.path;
    ASSERT_TRUE(run_python_tool("dualiso_frames.py", args, &printed, &error))
        << error << " (the tool needs python3-numpy, python3-pil and python3-skimage)";
    for (const char* name : {"dual", "low", "high"}) {
        std::vector<uint16_t> samples(size_t(w) * h);
        std::ifstream raw(dir.file(std::string(name) + ".raw"), std::ios::binary);
        raw.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 2));
        ASSERT_TRUE(raw) << name;
        EXPECT_EQ(interlaced(samples, w, h), std::string(name) == "dual") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, InterlacePhoto, testing::ValuesIn(photo_cases),
                         [](const testing::TestParamInfo<photo_case>& p) { return std::string(p.param.name); });

} // namespace
