#include "dualiso/dual_iso.h"

#include "base/worker_pool.h"
#include "corrections/frame_view_of.h"
#include "dual_iso_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace dual_iso_fixture;

namespace {

struct settings {
    int method = 0;
    int fullres = 1;
    int alias_map = 1;
    int chroma = 0;
};

struct outcome {
    bool result;
    std::vector<uint16_t> samples;
    frame_headers fh;
    std::string out;
    std::string err;
};

// The reconstruction as the rendering calls it, with the tables of `tables`;
// the view's levels are written back into the metadata.
outcome reconstruct(dual_iso_tables& tables, const std::vector<uint16_t>& frame, const scene_options& o,
                    const settings& s = {})
{
    outcome r;
    r.fh = make_headers(o.w, o.h, o.black_level, o.white_level);
    r.samples = frame;
    focus_map_cache maps;
    frame_view view = frame_view_of(r.fh, r.samples.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = dual_iso_reconstruct(tables, maps, view, frame_on_sensor_of(r.fh), s.method, s.fullres,
                                    s.alias_map, s.chroma, nullptr);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    store_levels(r.fh, view);
    return r;
}

// The same with tables of its own.
outcome reconstruct(const std::vector<uint16_t>& frame, const scene_options& o, const settings& s = {})
{
    dual_iso_tables tables;
    return reconstruct(tables, frame, o, s);
}

// Everything the driver prints on the way, in order.
std::string expected_lines(const std::string& pattern, bool rggb, int method)
{
    std::string interpolation =
        method == 0 ? "AMaZE interpolation \\.\\.\\.\nAmaze took [0-9.]+ s\nEdge-directed interpolation\\.\\.\\.\n"
                      "Semi-overexposed: [0-9.]+%\nDeep shadows    : [0-9.]+%\n"
                    : "Interpolation   : mean23\n";
    return "ISO pattern     : " + pattern + (rggb ? " RGGB" : " GBRG") +
           "\nWhite levels    : [0-9]+ [0-9]+\n"
           "Noise levels    : 8\\.00 8\\.00 8\\.00 8\\.00 \\(14-bit\\)\n"
           "ISO difference  : [23]\\.[0-9][0-9] EV \\([78][0-9][0-9]\\)\nBlack delta     : -?[0-9.]+\n"
           "(Black delta     : the samples suggest -?[0-9.]+ between the row sets, which share the recorded "
           "black level [0-9]+; the recorded level is kept\n)?"
           "Dynamic range   : [0-9.]+ \\(\\+\\) [0-9.]+ => [0-9.]+ EV \\(in theory\\)\n"
           "Noise model     : [0-9.]+ [0-9.]+ DN \\+ [0-9.]+ [0-9.]+ DN per DN \\(14-bit, dark scale\\)\n" +
           interpolation +
           "Full-res reconstruction\\.\\.\\.\nISO overlap     : [0-9.]+ EV \\(approx\\)\nHalf-res blending\\.\\.\\.\n"
           "Building alias map\\.\\.\\.\nFiltering alias map\\.\\.\\.\nSmoothing alias map\\.\\.\\.\n"
           "Final blending\\.\\.\\.\nNoise level     : 8\\.00 \\(20-bit\\), ideally 8\\.00\n"
           "Dynamic range   : [0-9.]+ EV \\(cooked\\)\n";
}

struct recon_case {
    std::string pattern;
    bool rggb;
    int method;
};

class Reconstruct : public testing::TestWithParam<recon_case> {};

TEST_P(Reconstruct, MergesBothExposuresIntoOneHdrFrame)
{
    scene_options o;
    o.pattern = GetParam().pattern;
    o.rggb = GetParam().rggb;
    const frames f = make_frames(o);
    const outcome r = reconstruct(f.dual, o, {GetParam().method});
    ASSERT_TRUE(r.result) << r.out;
    EXPECT_EQ(r.fh.rawi.raw_info.black_level, black * 4);
    EXPECT_EQ(r.fh.rawi.raw_info.white_level, white * 4);
    // The view of a GBRG frame starts one row down: its pattern is named from there.
    const std::string named = o.rggb ? o.pattern : o.pattern.substr(1) + o.pattern[0];
    EXPECT_TRUE(std::regex_match(r.out, std::regex(expected_lines(named, o.rggb, GetParam().method)))) << r.out;
    EXPECT_EQ(r.err, "");
    if (!o.rggb) {
        for (int x = 0; x < o.w; x++)
            ASSERT_EQ(r.samples[x], (f.dual[x] & 0x3FFF) * 4) << x;
    }

    // The shadows carry the bright rows' lower noise: at least 70 % of the
    // gain in EV that the high-gain frame alone would give; the highlights
    // that only the low-gain rows hold keep their level.
    const double lo = std::exp2(-12.0), hi = std::exp2(-8.0);
    const double e_low = rms_error(f.low, o.w, o.h, f.truth, black, 1, lo, hi);
    const double e_high = rms_error(f.high, o.w, o.h, f.truth, black, o.ratio, lo, hi);
    const double e_hdr = rms_error(r.samples, o.w, o.h, f.truth, 4.0 * black, 4, lo, hi);
    EXPECT_GE(std::log2(e_low / e_hdr), 0.7 * std::log2(e_low / e_high))
        << "low " << e_low << " high " << e_high << " hdr " << e_hdr;
    const double e_mid = rms_error(r.samples, o.w, o.h, f.truth, 4.0 * black, 4, 0.25, 0.9);
    const double e_mid_low = rms_error(f.low, o.w, o.h, f.truth, black, 1, 0.25, 0.9);
    EXPECT_LT(e_mid, 2 * e_mid_low);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Reconstruct,
                         testing::Values(recon_case{"ddBB", true, 0}, recon_case{"dBBd", true, 0},
                                         recon_case{"BBdd", true, 0}, recon_case{"BddB", true, 0},
                                         recon_case{"ddBB", false, 0}, recon_case{"BddB", false, 0},
                                         recon_case{"ddBB", true, 1}, recon_case{"dBBd", false, 1}),
                         [](const auto& row) {
                             return row.param.pattern + (row.param.rggb ? "_RGGB_" : "_GBRG_") +
                                    (row.param.method ? "mean23" : "edge");
                         });

TEST(Reconstruct, OrdinaryAndUnusableFramesAreLeftAsRead)
{
    scene_options o;
    const frames f = make_frames(o);
    outcome r = reconstruct(f.low, o);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.samples, f.low);
    EXPECT_EQ(r.fh.rawi.raw_info.black_level, black);
    EXPECT_TRUE(r.out.find("Interlacing method not supported") != std::string::npos ||
                r.out.find("Bright/dark detection error") != std::string::npos ||
                r.out.find("Doesn't look like interlaced ISO") != std::string::npos)
        << r.out;

    // Too small for the windows.
    scene_options small = o;
    small.w = 15;
    small.h = 200;
    const frames s = make_frames(small);
    r = reconstruct(s.dual, small);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.samples, s.dual);

    // A black level above every white level the analysis can find.
    scene_options dark = o;
    dark.black_level = 16200;
    dark.white_level = 16383;
    const frames d = make_frames(dark);
    r = reconstruct(d.dual, dark);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.samples, d.dual);
}

TEST(Reconstruct, EachSettingChangesTheOutput)
{
    scene_options o;
    const frames f = make_frames(o);
    const outcome base = reconstruct(f.dual, o);
    ASSERT_TRUE(base.result);
    const settings variants[] = {{1, 1, 1, 0}, {0, 0, 1, 0}, {0, 1, 1, 2}};
    for (const settings& s : variants) {
        const outcome r = reconstruct(f.dual, o, s);
        ASSERT_TRUE(r.result);
        EXPECT_NE(r.samples, base.samples) << s.method << s.fullres << s.alias_map << s.chroma;
    }
    const outcome no_fullres = reconstruct(f.dual, o, {0, 0, 1, 0});
    EXPECT_EQ(no_fullres.out.find("Full-res reconstruction"), std::string::npos);
    EXPECT_EQ(no_fullres.out.find("alias map"), std::string::npos);
    // The alias map steers the blend away from clipped areas only, and there
    // every sample read unclipped is kept or merged with its neighbours of the
    // other exposure: the map is still built when asked for, but this frame's
    // output does not depend on it.
    const outcome no_alias = reconstruct(f.dual, o, {0, 1, 0, 0});
    EXPECT_EQ(no_alias.out.find("alias map"), std::string::npos);
    EXPECT_NE(base.out.find("Building alias map"), std::string::npos);
    EXPECT_EQ(no_alias.samples, base.samples);
    const outcome smoothed = reconstruct(f.dual, o, {0, 1, 1, 2});
    EXPECT_NE(smoothed.out.find("Half-res blending...\nChroma smoothing...\nBuilding alias map"), std::string::npos);

    // An unsupported method skips the smoothing of both candidates.
    const outcome unsupported = reconstruct(f.dual, o, {0, 1, 1, 4});
    EXPECT_EQ(unsupported.err, "Unsupported chroma smooth method\nUnsupported chroma smooth method\n");
    EXPECT_EQ(unsupported.samples, base.samples);
}

// The table sets are rebuilt for each black level under their locks: frames
// of two recordings rendered at once with one record of tables, sharing one
// pool of workers as a mount's frames do, give the bytes each gives alone
// with tables of its own, and a frame's white level does not depend on which
// frame built the tables.
TEST(Reconstruct, ConcurrentFramesOfDifferentLevelsGiveTheirOwnBytes)
{
    scene_options a;
    scene_options b;
    b.black_level = 1024;
    b.white_level = 14000;
    b.pattern = "BBdd";
    b.seed = 11;
    scene_options c = a;
    c.white_level = 14500;          // same black level as a, another white level
    c.seed = 13;
    const frames fa = make_frames(a), fb = make_frames(b), fc = make_frames(c);

    const std::vector<uint16_t> ra = reconstruct(fa.dual, a).samples, rb = reconstruct(fb.dual, b).samples,
                                rc = reconstruct(fc.dual, c).samples;

    dual_iso_tables shared;
    const std::vector<uint16_t> after_a = (reconstruct(shared, fa.dual, a), reconstruct(shared, fc.dual, c).samples);
    EXPECT_EQ(after_a, rc);

    // gtest's output capture is not thread-safe: the threads call the entry directly.
    worker_pool pool;
    worker_pool_start(pool, 4);
    std::vector<std::vector<uint16_t>> results(6);
    std::vector<std::thread> threads;
    const frames* inputs[3] = {&fa, &fb, &fc};
    const scene_options* options[3] = {&a, &b, &c};
    testing::internal::CaptureStdout();
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            const scene_options& o = *options[t % 3];
            frame_headers fh = make_headers(o.w, o.h, o.black_level, o.white_level);
            std::vector<uint16_t> s = inputs[t % 3]->dual;
            focus_map_cache maps;
            frame_view view = frame_view_of(fh, s.data());
            if (dual_iso_reconstruct(shared, maps, view, frame_on_sensor_of(fh), t % 2 ? 1 : 0, true, true, 0, &pool))
                results[t] = s;
        });
    }
    for (auto& th : threads)
        th.join();
    testing::internal::GetCapturedStdout();
    // Threads 0, 2, 4 used edge-directed interpolation, as the reference did.
    EXPECT_EQ(results[0], ra);
    EXPECT_EQ(results[4], rb);
    EXPECT_EQ(results[2], rc);
    EXPECT_EQ(results[3], reconstruct(fa.dual, a, {1}).samples);
    EXPECT_EQ(results[1], reconstruct(fb.dual, b, {1}).samples);
    EXPECT_EQ(results[5], reconstruct(fc.dual, c, {1}).samples);
}

// A frame inside a wider buffer (rows further apart than its width) is
// reconstructed to the samples of the same frame held without padding; the
// samples between its rows are never touched.
TEST(Reconstruct, RowsFurtherApartThanTheWidth)
{
    for (const bool rggb : {true, false}) {
        scene_options o;
        o.rggb = rggb;
        const frames f = make_frames(o);
        const outcome dense = reconstruct(f.dual, o);
        ASSERT_TRUE(dense.result);

        const int pitch = o.w + 5;
        const uint16_t pad = 0xBEEF;
        std::vector<uint16_t> padded(size_t(pitch) * o.h, pad);
        for (int y = 0; y < o.h; y++)
            std::copy_n(f.dual.begin() + size_t(y) * o.w, o.w, padded.begin() + size_t(y) * pitch);
        frame_headers fh = make_headers(o.w, o.h, o.black_level, o.white_level);
        frame_view view = frame_view_of(fh, padded.data());
        view.pitch = pitch;
        dual_iso_tables tables;
        focus_map_cache maps;
        testing::internal::CaptureStdout();
        const bool merged = dual_iso_reconstruct(tables, maps, view, frame_on_sensor_of(fh), 0, true, true, 0, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(merged);
        EXPECT_EQ(view.black_level, black * 4);
        EXPECT_EQ(view.white_level, white * 4);
        for (int y = 0; y < o.h; y++) {
            ASSERT_TRUE(std::equal(dense.samples.begin() + size_t(y) * o.w, dense.samples.begin() + size_t(y + 1) * o.w,
                                   padded.begin() + size_t(y) * pitch))
                << "row " << y << (rggb ? " RGGB" : " GBRG");
            for (int x = o.w; x < pitch; x++)
                ASSERT_EQ(padded[size_t(y) * pitch + x], pad) << "row " << y;
        }
    }
}

} // namespace
