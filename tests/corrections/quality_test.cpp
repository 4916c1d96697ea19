// Quality on real content: frames made from real photos by
// tools/plant_defects.py (linear light, RGGB, 14-bit, black 2048, white 15000,
// sensor noise), one defect planted into each with the ground truth kept; each
// correction runs on the samples and the same tool scores the result against
// the truth. The figures are printed as "quality PHOTO DEFECT NAME VALUE".
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/focus_pixels.h"
#include "corrections/frame_view_of.h"
#include "corrections/pattern_noise.h"
#include "corrections/stripes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using scores = std::map<std::string, double>;

std::string tool_path()
{
    const char* src = std::getenv("RVFFS_SOURCE_DIR");
    std::filesystem::path root = src ? std::filesystem::path(src)
                                     : std::filesystem::path(__FILE__).parent_path() / "../..";
    return (root / "tools/plant_defects.py").string();
}

// Runs the tool; its standard output, or fails the test.
std::string run_tool(const std::string& args)
{
    const std::string command = "/usr/bin/python3 " + tool_path() + " " + args;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return "";
    }
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
        out.append(buf, n);
    const int status = pclose(pipe.release());
    EXPECT_EQ(status, 0) << command << "\n" << out
                         << "(the tool needs python3-numpy and python3-pil)";
    return out;
}

struct sample_frame {
    std::map<std::string, std::string> meta;
    std::vector<uint16_t> samples;
    frame_headers headers{};

    long get(const std::string& key) const { return std::stol(meta.at(key)); }
};

sample_frame load(const std::string& dir)
{
    sample_frame f;
    std::ifstream meta(dir + "/meta.txt");
    std::string key, value;
    while (meta >> key >> value)
        f.meta[key] = value;
    const int w = static_cast<int>(f.get("width"));
    const int h = static_cast<int>(f.get("height"));
    f.samples.resize(size_t(w) * h);
    std::ifstream raw(dir + "/defect.raw", std::ios::binary);
    raw.read(reinterpret_cast<char*>(f.samples.data()), std::streamsize(f.samples.size() * 2));
    EXPECT_TRUE(raw) << dir;

    f.headers.rawi.x_res = static_cast<uint16_t>(w);
    f.headers.rawi.y_res = static_cast<uint16_t>(h);
    rvf_raw_info& info = f.headers.rawi.raw_info;
    info.black_level = static_cast<int32_t>(f.get("black"));
    info.white_level = static_cast<int32_t>(f.get("white"));
    info.bits_per_pixel = 14;
    info.raw_width = f.meta.count("raw_width") ? int32_t(f.get("raw_width")) : w;
    info.raw_height = f.meta.count("raw_height") ? int32_t(f.get("raw_height")) : h;
    info.raw_frame_size = w * h * 14 / 8;
    f.headers.idnt.camera_model = f.meta.count("camera_model") ? uint32_t(f.get("camera_model")) : 0;
    f.headers.vidf.pan_x = f.meta.count("pan_x") ? uint16_t(f.get("pan_x")) : 0;
    f.headers.vidf.pan_y = f.meta.count("pan_y") ? uint16_t(f.get("pan_y")) : 0;
    return f;
}

scores parse(const std::string& text, const std::string& label)
{
    scores s;
    std::istringstream in(text);
    std::string name;
    double value;
    while (in >> name >> value) {
        s[name] = value;
        std::printf("quality %s %s %.6g\n", label.c_str(), name.c_str(), value);
    }
    return s;
}

scores score_frame(const std::string& dir, const std::vector<uint16_t>& samples,
                   const std::string& label)
{
    const std::string path = dir + "/corrected-" + std::to_string(std::hash<std::string>{}(label)) + ".raw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    return parse(run_tool("score --dir " + dir + " --corrected " + path), label);
}

const char* const photos[] = {"astronaut", "coffee", "chelsea", "motorcycle_left"};

// Each test makes the frame of its photo and defect in its own directory (ctest
// runs every test in a process of its own).
class Quality : public testing::TestWithParam<const char*> {
protected:
    scratch_dir scratch;

    std::string dir(const char* defect)
    {
        const std::string out = scratch.file(defect);
        if (!std::filesystem::exists(out))
            run_tool(std::string("make --defect ") + defect + " --photo " + GetParam() + " --out " + out);
        return out;
    }
    std::string label(const std::string& what) const { return std::string(GetParam()) + " " + what; }
};

TEST_P(Quality, HotAndColdPixels)
{
    for (int aggressive : {0, 1}) {
        sample_frame f = load(dir("badpix"));
        fix_bad_pixels(frame_view_of(f.headers, f.samples.data()), aggressive, false, nullptr);
        scores s = score_frame(dir("badpix"), f.samples, label(aggressive ? "badpix-aggressive" : "badpix"));
        EXPECT_LT(s["hot_mae_after"], 0.05 * s["hot_mae_before"]);
        EXPECT_LT(s["cold_mae_after"], 0.05 * s["cold_mae_before"]);
        EXPECT_LT(s["clean_changed_fraction"], aggressive ? 0.01 : 0.001);
    }
}

TEST_P(Quality, FocusPixelsFromAMapInTheWorkingDirectory)
{
    sample_frame f = load(dir("focus"));
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir("focus"));
    testing::internal::CaptureStdout();
    focus_map_cache maps;
    fix_focus_pixels(maps, frame_view_of(f.headers, f.samples.data()), frame_on_sensor_of(f.headers), false);
    const std::string out = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(out, "Loading focus pixel map '" + f.meta["map"] + "'...\n");
    scores s = score_frame(dir("focus"), f.samples, label("focus"));
    // The plain mean of the four same-colour neighbours reaches 0.08 to 0.12
    // of the error before on the four photos; the gradient-weighted repair
    // alone 0.2 to 0.22.
    EXPECT_LT(s["focus_mae_after"], 0.13 * s["focus_mae_before"]);
    EXPECT_EQ(s["clean_changed_fraction"], 0);
}

TEST_P(Quality, ChromaNoise)
{
    for (int method : {2, 3, 5}) {
        sample_frame f = load(dir("chroma"));
        chroma_smooth_frame(frame_view_of(f.headers, f.samples.data()), method, nullptr);
        scores s = score_frame(dir("chroma"), f.samples, label("chroma-" + std::to_string(method)));
        // Noise where the true colour is even; edges pay (the p99 figures).
        EXPECT_LT(s["colour_noise_after"], 0.7 * s["colour_noise_before"]) << method;
        EXPECT_EQ(s["green_changed"], 0);
    }
}

TEST_P(Quality, EightColumnStripes)
{
    sample_frame f = load(dir("stripes"));
    stripe_records list;
    stripe_record* r = get_stripe_record(list, dir("stripes").c_str(), frame_view_of(f.headers, f.samples.data()),
                                         f.headers.rawi.raw_info.raw_frame_size, nullptr);
    ASSERT_NE(r, nullptr);
    apply_stripe_factors(frame_view_of(f.headers, f.samples.data()), r, nullptr);
    scores s = score_frame(dir("stripes"), f.samples, label("stripes"));
    EXPECT_GT(s["stripe_gain_error_before_pct"], 2.0);
    EXPECT_LE(s["stripe_gain_error_after_pct"], 0.2);
}

TEST_P(Quality, ColumnAndRowOffsets)
{
    sample_frame f = load(dir("fpn"));
    testing::internal::CaptureStdout();
    fix_pattern_noise_frame(frame_view_of(f.headers, f.samples.data()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fixing pattern noise...\n");
    scores s = score_frame(dir("fpn"), f.samples, label("fpn"));
    EXPECT_LT(s["column_offset_rms_after"], 0.7 * s["column_offset_rms_before"]);
    EXPECT_LT(s["row_offset_rms_after"], 0.7 * s["row_offset_rms_before"]);
}

// Pattern noise on two photos, against floors from the figures of the
// correction that measured offsets on every sample: on the frame at the
// photo's own exposure (bright and textured) with a 20-unit offset planted on
// spaced columns, the rest of the frame moves by at most 1 in the median and
// less than 4 of the planted offset remains; on the frame four stops under
// with random offsets on every column and row, the offsets left are no
// larger than that correction left them.
struct offsets_floor {
    const char* photo;
    double column_rms;
    double row_rms;
};

class PatternNoiseQuality : public testing::TestWithParam<offsets_floor> {
protected:
    scratch_dir scratch;

    scores fixed(const std::string& name, const std::string& options)
    {
        const std::string out = scratch.file(name);
        run_tool("make --defect fpn --photo " + std::string(GetParam().photo) + " " + options +
                 " --out " + out);
        sample_frame f = load(out);
        testing::internal::CaptureStdout();
        fix_pattern_noise_frame(frame_view_of(f.headers, f.samples.data()), nullptr);
        testing::internal::GetCapturedStdout();
        return score_frame(out, f.samples, std::string(GetParam().photo) + " " + name);
    }
};

TEST_P(PatternNoiseQuality, BrightFrameLeftAloneAndPlantedColumnsFixed)
{
    scores s = fixed("fpn-bright", "--fpn-under 0 --fpn-column-offset 20");
    EXPECT_EQ(s["planted_offset_before"], 20.0);
    EXPECT_LE(s["rest_change_median"], 1.0);
    EXPECT_LT(s["planted_offset_after"], 4.0);
}

TEST_P(PatternNoiseQuality, DarkFrameNoWorse)
{
    scores s = fixed("fpn-dark", "");
    EXPECT_LE(s["column_offset_rms_after"], GetParam().column_rms);
    EXPECT_LE(s["row_offset_rms_after"], GetParam().row_rms);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, PatternNoiseQuality,
    testing::Values(offsets_floor{"astronaut", 3.66, 1.95}, offsets_floor{"coffee", 1.73, 1.97}),
    [](const testing::TestParamInfo<offsets_floor>& i) { return std::string(i.param.photo); });

TEST_P(Quality, Flicker)
{
    sample_frame f = load(dir("flicker"));
    const std::vector<uint16_t> before = f.samples;
    const std::optional<int32_t> measured =
        deflicker_frame(frame_view_of(f.headers, f.samples.data()), int32_t(f.get("target")));
    ASSERT_TRUE(measured.has_value());
    const int32_t bias = *measured;
    EXPECT_EQ(f.samples, before);
    scores s = parse(run_tool("score --dir " + dir("flicker") + " --bias " + std::to_string(bias)),
                     label("flicker"));
    EXPECT_EQ(s["bias"], s["bias_expected"]);
    EXPECT_NEAR(s["restored_level_ratio"], 1.0, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Photos, Quality, testing::ValuesIn(photos),
                         [](const testing::TestParamInfo<const char*>& row) { return row_name(row.param); });

} // namespace
