// The dual-ISO preview and the full reconstruction leave the same bytes and
// levels for any number of render workers as on the calling thread alone,
// with every option that takes its own path: both interpolations, with and
// without the full-resolution image and the alias map, each chroma method.
// The frames are read from a real photo (tools/dualiso_frames.py), in both
// Bayer phases, one of them of odd size inside rows with padding (which
// stays as it was); both are large enough for many bands and AMaZE tiles.
#include "base/worker_pool.h"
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

constexpr uint16_t padding_value = 0x5A5A;

struct layout {
    const char* name;
    int w;
    int h;
    int padding;           // samples after each row
    const char* pattern;
    const char* phase;
};

struct mode {
    const char* name;
    bool preview;
    int method;            // 0 edge-directed, 1 mean23
    bool fullres;
    bool alias_map;
    int chroma;
};

void PrintTo(const layout& l, std::ostream* os) { *os << l.name; }
void PrintTo(const mode& m, std::ostream* os) { *os << m.name; }

const layout layouts[] = {
    {"rggb", 1024, 768, 0, "ddBB", "RGGB"},
    {"gbrg_odd_padded", 1023, 767, 17, "dBBd", "GBRG"},
};

const mode modes[] = {
    {"preview", true, 0, false, false, 0},
    {"edge", false, 0, true, true, 0},
    {"mean23", false, 1, true, true, 0},
    {"edge_halfres_only", false, 0, false, false, 0},
    {"edge_no_alias_map", false, 0, true, false, 0},
    {"edge_alias_map_without_fullres_chroma_2", false, 0, false, true, 2},
    {"mean23_chroma_3", false, 1, true, true, 3},
    {"edge_chroma_5", false, 0, true, true, 5},
    {"mean23_halfres_only_chroma_5", false, 1, false, false, 5},
};

// The dual-ISO reading of the photo, laid into rows `padding` samples longer.
std::vector<uint16_t> photo_frame(const layout& l)
{
    scratch_dir dir;
    std::string printed, error;
    const std::string args = std::string("--photo astronaut.png --width ") + std::to_string(l.w) + " --height " +
                             std::to_string(l.h) + " --pattern " + l.pattern + " --phase " + l.phase + " --out " +
                             dir.path;
    if (!run_python_tool("dualiso_frames.py", args, &printed, &error)) {
        ADD_FAILURE() << error << " (the tool needs python3-numpy, python3-pil and python3-skimage)";
        return {};
    }
    std::vector<uint16_t> dense(size_t(l.w) * l.h);
    std::ifstream raw(dir.file("dual.raw"), std::ios::binary);
    raw.read(reinterpret_cast<char*>(dense.data()), std::streamsize(dense.size() * 2));
    EXPECT_TRUE(raw);
    const size_t pitch = size_t(l.w) + l.padding;
    std::vector<uint16_t> laid(pitch * l.h, padding_value);
    for (int y = 0; y < l.h; y++)
        std::copy(dense.begin() + ptrdiff_t(y) * l.w, dense.begin() + ptrdiff_t(y + 1) * l.w,
                  laid.begin() + ptrdiff_t(y * pitch));
    return laid;
}

struct outcome {
    bool merged = false;
    int32_t black = 0;
    int32_t white = 0;
    std::vector<uint16_t> samples;
};

// With tables of its own, built with the same workers, or with `shared`.
outcome merge(const layout& l, const mode& m, const std::vector<uint16_t>& input, worker_pool* pool,
              dual_iso_tables* shared = nullptr)
{
    dual_iso_tables own;
    dual_iso_tables& tables = shared ? *shared : own;
    outcome o;
    o.samples = input;
    const frame_headers fh = dual_iso_fixture::make_headers(l.w, l.h);
    frame_view view = frame_view_of(fh, o.samples.data());
    view.pitch = l.w + l.padding;
    focus_map_cache maps;
    testing::internal::CaptureStdout();
    o.merged = m.preview ? dual_iso_preview(maps, view, frame_on_sensor_of(fh), pool)
                         : dual_iso_reconstruct(tables, maps, view, frame_on_sensor_of(fh), m.method, m.fullres,
                                                m.alias_map, m.chroma, pool);
    testing::internal::GetCapturedStdout();
    o.black = view.black_level;
    o.white = view.white_level;
    return o;
}

class Bands : public testing::TestWithParam<std::tuple<mode, layout>> {};

TEST_P(Bands, SameBytesForEveryWorkerCount)
{
    const auto& [m, l] = GetParam();
    const std::vector<uint16_t> input = photo_frame(l);
    ASSERT_FALSE(input.empty());
    const outcome reference = merge(l, m, input, nullptr);
    ASSERT_TRUE(reference.merged);
    ASSERT_TRUE(reference.samples != input) << "the frame was not rewritten";
    const size_t pitch = size_t(l.w) + l.padding;
    for (int y = 0; y < l.h; y++)
        for (int x = l.w; x < int(pitch); x++)
            ASSERT_EQ(reference.samples[y * pitch + x], padding_value) << x << ", " << y;

    for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
        worker_pool pool;
        ASSERT_EQ(worker_pool_start(pool, workers), workers);
        const outcome o = merge(l, m, input, &pool);
        EXPECT_EQ(o.merged, reference.merged) << workers << " workers";
        EXPECT_EQ(o.black, reference.black) << workers << " workers";
        EXPECT_EQ(o.white, reference.white) << workers << " workers";
        EXPECT_TRUE(o.samples == reference.samples) << workers << " workers";
    }
}

// A mount's record serves frame after frame: the working buffers a frame
// takes over from the frames before (of this size, or of the other layout's)
// hold their values, and must not show in its result.
TEST_P(Bands, SameBytesWithTheBuffersOfEarlierFrames)
{
    const auto& [m, l] = GetParam();
    if (m.preview)
        GTEST_SKIP() << "the preview keeps no buffers";
    const std::vector<uint16_t> input = photo_frame(l);
    ASSERT_FALSE(input.empty());
    const outcome reference = merge(l, m, input, nullptr);
    ASSERT_TRUE(reference.merged);
    // The same scene a stop darker: every buffer holds other values after it.
    std::vector<uint16_t> other = input;
    const size_t pitch = size_t(l.w) + l.padding;
    for (int y = 0; y < l.h; y++)
        for (int x = 0; x < l.w; x++) {
            const int v = input[y * pitch + x];
            other[y * pitch + x] = static_cast<uint16_t>(v > 2048 ? 2048 + (v - 2048) / 2 : v);
        }
    dual_iso_tables shared;
    // Another reconstruction under way all along, as in playback: the
    // stock keeps the buffers from frame to frame.
    const scratch_use playing(shared.scratch);
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 3u), 3u);
    (void)merge(l, m, input, &pool, &shared);
    ASSERT_TRUE(merge(l, m, other, &pool, &shared).merged);
    const outcome again = merge(l, m, input, &pool, &shared);
    EXPECT_TRUE(again.samples == reference.samples);
    EXPECT_GT(shared.scratch.held, 0u);
}

std::string case_name(const testing::TestParamInfo<Bands::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(DualIso, Bands, testing::Combine(testing::ValuesIn(modes), testing::ValuesIn(layouts)),
                         case_name);

} // namespace
