// Every correction that shares its rows out over the render workers leaves
// the same bytes for any number of workers as on the calling thread alone:
// on frames made from a real photo with the defect each correction is for,
// whole and cut to an odd size inside rows with padding (which stays as it
// was). The frames are large enough for many bands of every step.
#include "base/worker_pool.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/pattern_noise.h"
#include "corrections/raw2ev.h"
#include "corrections/row_steps.h"
#include "corrections/stripes.h"
#include "tests/corrections/frame_fixture.h"
#include "tests/support/python_tool.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int black = 2048;
constexpr int white = 15000;
constexpr uint16_t padding_value = 0xA5A5;

// A frame of the photo with one planted defect (tools/plant_defects.py).
struct photo_frame {
    int w = 0;
    int h = 0;
    std::vector<uint16_t> s;
};

photo_frame make_photo_frame(const std::string& defect)
{
    scratch_dir dir;
    const std::string out = dir.file(defect);
    std::string printed, error;
    photo_frame f;
    if (!run_python_tool("plant_defects.py", "make --photo astronaut --defect " + defect + " --out " + out,
                         &printed, &error)) {
        ADD_FAILURE() << error << " (the tool needs python3-numpy, python3-pil and python3-skimage)";
        return f;
    }
    std::map<std::string, std::string> meta;
    std::ifstream meta_file(out + "/meta.txt");
    std::string key, value;
    while (meta_file >> key >> value)
        meta[key] = value;
    f.w = std::stoi(meta.at("width"));
    f.h = std::stoi(meta.at("height"));
    f.s.resize(size_t(f.w) * f.h);
    std::ifstream raw(out + "/defect.raw", std::ios::binary);
    raw.read(reinterpret_cast<char*>(f.s.data()), std::streamsize(f.s.size() * 2));
    EXPECT_TRUE(raw) << out;
    return f;
}

// Clusters of hot and cold samples of one colour side by side and above one
// another, so that repairing one changes what its neighbours see.
void plant_clusters(photo_frame& f)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> xs(8, f.w - 16), ys(8, f.h - 16), kind(0, 3);
    for (int n = 0; n < f.w * f.h / 400; n++) {
        const int x = xs(rng), y = ys(rng);
        const uint16_t v = kind(rng) == 0 ? 100 : 16000;
        for (int dy = 0; dy <= 4; dy += 2)
            for (int dx = 0; dx <= 4; dx += 2)
                if (kind(rng) != 0)
                    f.s[size_t(y + dy) * f.w + x + dx] = v;
    }
}

struct layout {
    const char* name;
    int w;          // 0: the whole frame
    int h;
    int padding;    // samples after each row
};

// The frame's top-left w × h samples in rows `padding` samples longer.
struct laid_out {
    int w = 0;
    int h = 0;
    int pitch = 0;
    std::vector<uint16_t> s;
    frame_view view() { return frame_view{s.data(), w, h, pitch, black, white, 14}; }
};

laid_out lay_out(const photo_frame& f, const layout& l)
{
    laid_out out;
    out.w = l.w ? l.w : f.w;
    out.h = l.h ? l.h : f.h;
    out.pitch = out.w + l.padding;
    out.s.assign(size_t(out.pitch) * out.h, padding_value);
    for (int y = 0; y < out.h; y++)
        std::copy(f.s.begin() + ptrdiff_t(y) * f.w, f.s.begin() + ptrdiff_t(y) * f.w + out.w,
                  out.s.begin() + ptrdiff_t(y) * out.pitch);
    return out;
}

// What a correction leaves: the frame, and any figures it computed.
using correction = std::function<std::string(const frame_view&, worker_pool*)>;

struct correction_case {
    const char* name;
    const char* defect;
    bool clusters;
    correction run;
    bool whole_groups_of_8 = false;  // changes only frames whose width is a multiple of 8
    correction plain = nullptr;      // the reference, when not the correction on the caller alone
};

std::string stripe_figures(const frame_view& v, worker_pool* pool)
{
    stripe_record r{};
    compute_stripe_factors(v, v.width * v.height * 14 / 8, &r, pool);
    std::ostringstream figures;
    for (int32_t f : r.factors)
        figures << f << ' ';
    figures << r.needs_correction;
    apply_stripe_factors(v, &r, pool);
    return figures.str();
}

std::string stripe_figures_in_order(const frame_view& v, worker_pool*)
{
    stripe_record r{};
    compute_stripe_factors_in_order(v, v.width * v.height * 14 / 8, &r);
    std::ostringstream figures;
    for (int32_t f : r.factors)
        figures << f << ' ';
    figures << r.needs_correction;
    apply_stripe_factors(v, &r, nullptr);
    return figures.str();
}

// Gains of every kind for the stripe steps that follow the smoothing.
stripe_record planted_gains()
{
    stripe_record r{};
    r.needs_correction = true;
    const int32_t f[8] = {65536, 65536, 66000, 65000, 65800, 65300, 0, 65200};
    std::copy(f, f + 8, r.factors);
    return r;
}

// The frame cut to whole groups of 8 columns and an odd number of rows, so
// that the gains change it and rows are left below the smoothing's last band.
frame_view cut_for_stripes(const frame_view& v)
{
    frame_view c = v;
    c.width = v.width & ~7;
    c.height = v.height > 3 ? (v.height - 3) | 1 : v.height;
    return c;
}

// The smoothing with the gains applied to its rows as it is done with them,
// against the two one after the other.
correction smoothing_then_gains(int method)
{
    return [method](const frame_view& v, worker_pool* p) {
        const frame_view c = cut_for_stripes(v);
        const stripe_record gains = planted_gains();
        chroma_smooth_frame(c, method, p,
                            [&](int64_t begin, int64_t end) { apply_stripe_factors_to_rows(c, &gains, begin, end); });
        return std::string();
    };
}

correction smoothing_and_gains_in_turn(int method)
{
    return [method](const frame_view& v, worker_pool*) {
        const frame_view c = cut_for_stripes(v);
        const stripe_record gains = planted_gains();
        chroma_smooth_frame(c, method, nullptr);
        apply_stripe_factors(c, &gains, nullptr);
        return std::string();
    };
}

// The bad-pixel repair run in one pass with the smoothing (method 0: none)
// and, if `gains`, the stripe gains, each band going through every step in
// turn; against the steps one after the other over the whole frame.
correction repair_then_bands(bool aggressive, int method, bool gains)
{
    return [=](const frame_view& v, worker_pool* p) {
        const frame_view c = cut_for_stripes(v);
        const stripe_record g = planted_gains();
        const row_steps repair = bad_pixel_row_steps(c, aggressive, false);
        const rows_handler apply = [&](int64_t begin, int64_t end) {
            if (gains)
                apply_stripe_factors_to_rows(c, &g, begin, end);
        };
        if (method != 0)
            chroma_smooth_frame(c, method, p, apply, &repair);
        else
            run_row_steps(p, c.height, repair, apply);
        return std::string();
    };
}

correction repair_and_bands_in_turn(bool aggressive, int method, bool gains)
{
    return [=](const frame_view& v, worker_pool*) {
        const frame_view c = cut_for_stripes(v);
        const stripe_record g = planted_gains();
        fix_bad_pixels_in_order(c, aggressive, false);
        if (method != 0)
            chroma_smooth_frame(c, method, nullptr);
        if (gains)
            apply_stripe_factors(c, &g, nullptr);
        return std::string();
    };
}

const correction_case cases[] = {
    {"bad_pixels", "badpix", false,
     [](const frame_view& v, worker_pool* p) { fix_bad_pixels(v, false, false, p); return std::string(); }},
    {"bad_pixels_aggressive", "badpix", false,
     [](const frame_view& v, worker_pool* p) { fix_bad_pixels(v, true, false, p); return std::string(); }},
    {"bad_pixels_dual_iso", "badpix", false,
     [](const frame_view& v, worker_pool* p) { fix_bad_pixels(v, false, true, p); return std::string(); }},
    {"bad_pixel_clusters", "badpix", true,
     [](const frame_view& v, worker_pool* p) { fix_bad_pixels(v, false, false, p); return std::string(); }},
    {"bad_pixel_clusters_aggressive_dual_iso", "badpix", true,
     [](const frame_view& v, worker_pool* p) { fix_bad_pixels(v, true, true, p); return std::string(); }},
    {"chroma_2", "chroma", false,
     [](const frame_view& v, worker_pool* p) { chroma_smooth_frame(v, 2, p); return std::string(); }},
    {"chroma_3", "chroma", false,
     [](const frame_view& v, worker_pool* p) { chroma_smooth_frame(v, 3, p); return std::string(); }},
    {"chroma_5", "chroma", false,
     [](const frame_view& v, worker_pool* p) { chroma_smooth_frame(v, 5, p); return std::string(); }},
    {"pattern_noise", "fpn", false,
     [](const frame_view& v, worker_pool* p) {
         testing::internal::CaptureStdout();
         fix_pattern_noise_frame(v, p);
         return testing::internal::GetCapturedStdout();
     }},
    {"stripes", "stripes", false, stripe_figures, true, stripe_figures_in_order},
    {"chroma_2_then_stripes", "chroma", false, smoothing_then_gains(2), false, smoothing_and_gains_in_turn(2)},
    {"chroma_5_then_stripes", "chroma", false, smoothing_then_gains(5), false, smoothing_and_gains_in_turn(5)},
    {"bad_pixels_chroma_2_stripes", "badpix", false, repair_then_bands(false, 2, true), false,
     repair_and_bands_in_turn(false, 2, true)},
    {"bad_pixel_clusters_chroma_2_stripes", "badpix", true, repair_then_bands(false, 2, true), false,
     repair_and_bands_in_turn(false, 2, true)},
    {"bad_pixel_clusters_aggressive_chroma_3", "badpix", true, repair_then_bands(true, 3, false), false,
     repair_and_bands_in_turn(true, 3, false)},
    {"bad_pixel_clusters_chroma_5_stripes", "badpix", true, repair_then_bands(false, 5, true), false,
     repair_and_bands_in_turn(false, 5, true)},
    {"bad_pixel_clusters_stripes", "badpix", true, repair_then_bands(false, 0, true), false,
     repair_and_bands_in_turn(false, 0, true)},
    {"bad_pixel_clusters_alone_in_bands", "badpix", true, repair_then_bands(true, 0, false), false,
     repair_and_bands_in_turn(true, 0, false)},
};

void PrintTo(const correction_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const layout& l, std::ostream* os) { *os << l.name; }

const layout layouts[] = {
    {"whole", 0, 0, 0},
    {"odd_padded", 1533, 1021, 13},
};

class Bands : public testing::TestWithParam<std::tuple<correction_case, layout>> {
protected:
    static void SetUpTestSuite()
    {
        get_raw2ev(0);
        get_ev2raw();
    }
};

TEST_P(Bands, SameBytesForEveryWorkerCount)
{
    const auto& [c, l] = GetParam();
    photo_frame f = make_photo_frame(c.defect);
    ASSERT_FALSE(f.s.empty());
    if (c.clusters)
        plant_clusters(f);
    const laid_out input = lay_out(f, l);

    laid_out reference = input;
    const std::string reference_figures = (c.plain ? c.plain : c.run)(reference.view(), nullptr);
    if (!c.whole_groups_of_8 || input.w % 8 == 0) {
        ASSERT_TRUE(reference.s != input.s) << "the correction changed nothing";
    }
    for (int y = 0; y < input.h; y++)
        for (int x = input.w; x < input.pitch; x++)
            ASSERT_EQ(reference.s[size_t(y) * input.pitch + x], padding_value) << x << ", " << y;

    if (c.plain) {
        laid_out out = input;
        EXPECT_EQ(c.run(out.view(), nullptr), reference_figures) << "on the caller alone";
        EXPECT_TRUE(out.s == reference.s) << "on the caller alone";
    }
    for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
        worker_pool pool;
        ASSERT_EQ(worker_pool_start(pool, workers), workers);
        laid_out out = input;
        EXPECT_EQ(c.run(out.view(), &pool), reference_figures) << workers << " workers";
        EXPECT_TRUE(out.s == reference.s) << workers << " workers";
    }
}

std::string case_name(const testing::TestParamInfo<Bands::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Corrections, Bands, testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(layouts)),
                         case_name);

// The smoothing hands every row of the frame to the step that follows it
// exactly once, whatever the frame's size, the method (one it does not know
// included: the frame is then left as it is, and still handed on) and the
// number of workers.
TEST(BandsHandedOn, EveryRowOnce)
{
    get_raw2ev(0);
    get_ev2raw();
    struct size_case {
        int w, h, method;
    };
    const size_case sizes[] = {{64, 9, 2},  {9, 64, 2},  {10, 10, 2}, {64, 11, 3},
                               {70, 77, 5}, {96, 1001, 2}, {33, 257, 5}, {64, 64, 4}};
    for (const size_case& sc : sizes)
        for (unsigned workers : {0u, 1u, 3u, 8u}) {
            worker_pool pool;
            ASSERT_EQ(worker_pool_start(pool, workers), workers);
            std::vector<uint16_t> s(size_t(sc.w) * sc.h, 6000);
            const frame_view v{s.data(), sc.w, sc.h, sc.w, black, white, 14};
            std::vector<std::atomic<int>> handed(size_t(sc.h));
            testing::internal::CaptureStderr();
            chroma_smooth_frame(v, sc.method, &pool, [&](int64_t begin, int64_t end) {
                ASSERT_LE(0, begin);
                ASSERT_LE(end, sc.h);
                for (int64_t y = begin; y < end; y++)
                    handed[size_t(y)]++;
            });
            testing::internal::GetCapturedStderr();
            for (int y = 0; y < sc.h; y++)
                EXPECT_EQ(handed[size_t(y)].load(), 1)
                    << "row " << y << " of " << sc.w << "x" << sc.h << ", method " << sc.method << ", " << workers
                    << " workers";
        }
}

// The repair in segments of any height, alone and followed by the gains,
// on random frames thick with hot and cold samples side by side (each repair
// changes what its neighbours below and to the right see), for every number
// of workers: the same bytes as the repair in row order.
TEST(RowSegments, AnyHeightSameAsInOrder)
{
    get_raw2ev(0);
    struct size_case {
        int w, h, pitch;
    };
    const size_case sizes[] = {{64, 13, 64}, {96, 40, 101}, {200, 157, 200}, {33, 300, 40}};
    const stripe_record gains = planted_gains();
    std::mt19937 rng(5);
    for (const size_case& sc : sizes) {
        std::vector<uint16_t> input(size_t(sc.pitch) * sc.h);
        std::uniform_int_distribution<int> level(1900, 9000), kind(0, 19);
        for (uint16_t& v : input) {
            const int k = kind(rng);
            v = uint16_t(k == 0 ? 40 : k == 1 ? 16200 : level(rng));
        }
        for (bool with_gains : {false, true}) {
            std::vector<uint16_t> reference = input;
            const frame_view rv{reference.data(), sc.w, sc.h, sc.pitch, black, white, 14};
            fix_bad_pixels_in_order(rv, false, false);
            if (with_gains)
                apply_stripe_factors(rv, &gains, nullptr);
            ASSERT_TRUE(reference != input);
            for (int64_t segment : {1, 8, 9, 32, 61, 1000})
                for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
                    worker_pool pool;
                    ASSERT_EQ(worker_pool_start(pool, workers), workers);
                    std::vector<uint16_t> out = input;
                    const frame_view v{out.data(), sc.w, sc.h, sc.pitch, black, white, 14};
                    const row_steps repair = bad_pixel_row_steps(v, false, false);
                    run_row_steps(
                        &pool, sc.h, repair,
                        [&](int64_t begin, int64_t end) {
                            if (with_gains)
                                apply_stripe_factors_to_rows(v, &gains, begin, end);
                        },
                        segment);
                    EXPECT_TRUE(out == reference) << sc.w << "x" << sc.h << ", segments of " << segment << ", "
                                                  << workers << " workers, gains " << with_gains;
                }
        }
    }
}

} // namespace
