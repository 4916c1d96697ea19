/*
 * Writes small focus-pixel maps, repairs a frame with them and checks which samples change and
 * which neighbours they take their value from. A map is found by a file name built from camera
 * model and raw size, so the file must exist before the first call for that key: the cache
 * remembers the outcome, even a missing file. Many cases put 9999 at the mapped pixel and 5000 at
 * the sample it should copy. Loading prints a line to stdout, which the tests capture and in
 * places use to count loads.
 */
#include "corrections/focus_pixels.h"

#include "tests/corrections/focus_map_fixture.h"
#include "tests/corrections/frame_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t model = 0x80000abc;
constexpr int W = 40;
constexpr int H = 40;
constexpr uint16_t background = 3072; // black 2048 + 1024

class FocusPixels : public focus_map_test {
protected:
    // The id is bare lower-case hex and the sizes are decimal: 0x42, 5000 and 3000 give
    // 42_5000x3000.fpm.
    static std::string map_name(uint32_t id, int rw, int rh)
    {
        char name[64];
        std::snprintf(name, sizeof name, "%x_%ix%i.fpm", id, rw, rh);
        return name;
    }
    // Writes into the scratch directory, the working directory during a test, replacing an
    // existing file. The temporary stream closes at the end of the statement, so a load that
    // follows sees the whole text.
    void write_map(const std::string& text, uint32_t id = model, int rw = W, int rh = H)
    {
        std::ofstream(dir.file(map_name(id, rw, rh))) << text;
    }
    // The raw size stays W by H whatever frame size is asked for, so smaller frames still find the
    // map written with the defaults.
    static frame_headers headers(int w = W, int h = H, int black = 2048)
    {
        frame_headers fh = make_headers(w, h, black);
        fh.idnt.camera_model = model;
        fh.rawi.raw_info.raw_width = W;
        fh.rawi.raw_info.raw_height = H;
        return fh;
    }
};

// One mapped pixel in flat surroundings: every gradient is 0, so the pixel
// becomes a copy of the one sample its rule names.
struct copy_case {
    const char* name;
    int x, y;
    bool dual_iso;
    int from_x, from_y; // −1: the pixel is left as it is
};

class FocusPixelCopy : public FocusPixels, public testing::WithParamInterface<copy_case> {};

// The named sample alone is 5000 on a background of 3072, so the pixel reaches 5000 only if no
// background sample has a share.
TEST_P(FocusPixelCopy, TakesTheNamedSample)
{
    const copy_case c = GetParam();
    write_map(std::to_string(c.x) + " " + std::to_string(c.y) + "\n");
    frame f(W, H, background);
    f.at(c.x, c.y) = 9999;
    if (c.from_x >= 0)
        f.at(c.from_x, c.from_y) = 5000;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), c.dual_iso);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.at(c.x, c.y), c.from_x >= 0 ? 5000 : 9999);
}

// Sources lie two samples away, at the next sample of the same colour. Column 3 still counts as
// interior and column 1 as side, while W - 3 is already the right side and H - 3 the bottom. The
// dual ISO cases take their sample from the pixel's own row, even at the sides, where the others
// go vertically.
INSTANTIATE_TEST_SUITE_P(
    Rules, FocusPixelCopy,
    testing::Values(copy_case{"interior_around", 10, 10, 0, 12, 10},
                    copy_case{"interior_column3_around", 3, 10, 0, 5, 10},
                    copy_case{"interior_dual_horizontal", 10, 10, 1, 12, 10},
                    copy_case{"left_side_vertical", 1, 10, 0, 1, 12},
                    copy_case{"left_side_dual_copies_column3", 1, 10, 1, 3, 10},
                    copy_case{"right_side_vertical", W - 3, 10, 0, W - 3, 12},
                    copy_case{"right_side_dual_copies_left", W - 2, 10, 1, W - 4, 10},
                    copy_case{"top_row_horizontal", 10, 0, 0, 12, 0},
                    copy_case{"top_row_dual_horizontal", 10, 0, 1, 12, 0},
                    copy_case{"bottom_row_horizontal", 10, H - 3, 0, 12, H - 3},
                    copy_case{"corner_column3_row1", 3, 1, 0, 5, 1},
                    copy_case{"corner_bottom_right", W - 2, H - 2, 0, W - 4, H - 2},
                    copy_case{"corner_bottom_right_dual", W - 2, H - 2, 1, W - 4, H - 2},
                    copy_case{"origin_untouched", 0, 0, 0, -1, -1}),
    [](const testing::TestParamInfo<copy_case>& i) { return std::string(i.param.name); });

// The frame's origin on the sensor: pan_x rounded up to a multiple of 8,
// pan_y down to an even row.
struct pan_case {
    int pan_x, pan_y;
    int map_x, map_y;
};

class FocusPixelPan : public FocusPixels, public testing::WithParamInterface<pan_case> {};

// The damaged frame pixel stays at (10, 10) and the map entry moves: frame position is map
// position minus origin. With pan_x 9 the origin is 16, so entry 26 lands on 10. A wrong origin
// would miss the pixel and leave 9999.
TEST_P(FocusPixelPan, MapShiftsWithTheCropWindow)
{
    const pan_case c = GetParam();
    write_map(std::to_string(c.map_x) + " " + std::to_string(c.map_y));
    frame f(W, H, background);
    f.at(10, 10) = 9999;
    f.at(12, 10) = 5000;
    frame_headers fh = headers();
    fh.vidf.pan_x = static_cast<uint16_t>(c.pan_x);
    fh.vidf.pan_y = static_cast<uint16_t>(c.pan_y);
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.at(10, 10), 5000);
}

// pan_x 1, 7 and 8 share the origin 8 and 9 moves on to 16, which pins down the rounding up; pan_y
// 1 gives 0, while 2 and 3 give 2.
INSTANTIATE_TEST_SUITE_P(Offsets, FocusPixelPan,
                         testing::Values(pan_case{0, 0, 10, 10}, pan_case{1, 0, 18, 10},
                                         pan_case{7, 0, 18, 10}, pan_case{8, 0, 18, 10},
                                         pan_case{9, 0, 26, 10}, pan_case{0, 3, 10, 12},
                                         pan_case{0, 2, 10, 12}, pan_case{1, 1, 18, 10}),
                         [](const testing::TestParamInfo<pan_case>& row) {
                             return row_name("pan", row.param.pan_x, row.param.pan_y);
                         });

// Equal gradients on all four sides: each same-colour neighbour weighs a
// quarter, averaged in EV (a geometric mean): 2^9, 2^11, 2^10 and 2^10 above
// black give 2^10, where a linear mean would give 1152.
TEST_F(FocusPixels, AroundAveragesInEv)
{
    write_map("20 20");
    frame f(W, H, background);
    f.at(18, 20) = 2048 + 512;
    f.at(22, 20) = 2048 + 2048;
    // The samples one and three steps away differ alike on each side, 512 against 256 above black,
    // so the four gradients are equal without being 0.
    for (auto [x, y] : {std::pair{19, 20}, {21, 20}, {20, 19}, {20, 21}})
        f.at(x, y) = 2048 + 512;
    for (auto [x, y] : {std::pair{17, 20}, {23, 20}, {20, 17}, {20, 23}})
        f.at(x, y) = 2048 + 256;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.at(20, 20), 2048 + 1024);
}

// A side whose gradient is 0 gets the whole weight when the other is steep.
struct side_case {
    const char* name;
    int x, y;
    bool dual_iso;
    int step_x, step_y; // direction towards the steep side
};

class FocusPixelSides : public FocusPixels, public testing::WithParamInterface<side_case> {};

TEST_P(FocusPixelSides, SmoothSideWins)
{
    const side_case c = GetParam();
    write_map(std::to_string(c.x) + " " + std::to_string(c.y));
    frame f(W, H, background);
    auto at = [&](int k) -> uint16_t& { return f.at(c.x + k * c.step_x, c.y + k * c.step_y); };
    // Steps 1 and 3 differ on this side, while steps -1 and -3 stay at the background and give the
    // opposite side its gradient of 0.
    at(1) = 2048 + 512;
    at(3) = 2048 + 256;
    at(2) = 9000;
    at(-2) = 2048 + 2048;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), c.dual_iso);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(at(0), 2048 + 2048);
}

// Reversing the step puts the steep side left or up, so swapped weights would show. Near an edge
// the test direction runs along the border, where samples exist on both sides of the pixel.
INSTANTIATE_TEST_SUITE_P(
    Interpolations, FocusPixelSides,
    testing::Values(side_case{"horizontal_dual", 20, 20, 1, 1, 0},
                    side_case{"horizontal_dual_left_steep", 20, 20, 1, -1, 0},
                    side_case{"horizontal_top_row", 20, 1, 0, 1, 0},
                    side_case{"vertical_left_column", 1, 20, 0, 0, 1},
                    side_case{"vertical_right_column_up_steep", W - 1, 20, 0, 0, -1}),
    [](const testing::TestParamInfo<side_case>& i) { return std::string(i.param.name); });

struct parse_case {
    const char* name;
    const char* text;
    std::vector<std::pair<int32_t, int32_t>> pixels;
};

class FocusPixelParse : public FocusPixels, public testing::WithParamInterface<parse_case> {};

// Calls the loader directly. A file without a single pair must still give a map object, so an
// empty list is distinct from null.
TEST_P(FocusPixelParse, ReadsIntegerPairs)
{
    const parse_case c = GetParam();
    write_map(c.text, 0x42, 5000, 3000);
    testing::internal::CaptureStdout();
    const focus_pixel_map* map = load_focus_pixel_maps(maps, 0x42, 5000, 3000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map '42_5000x3000.fpm'...\n");
    ASSERT_NE(map, nullptr);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const fpm_pixel& p : map->pixels)
        got.emplace_back(p.x, p.y);
    EXPECT_EQ(got, c.pixels);
}

// Numbers follow C notation: 010 is octal 8 and 0X1f is 31. Reading ends at the first thing that
// is not a valid number and keeps the pairs complete by then. In "1 2 3 99999999999 5 6" the
// fourth number exceeds int32_t, so 3 loses its partner and 5 6 is not reached.
INSTANTIATE_TEST_SUITE_P(
    Files, FocusPixelParse,
    testing::Values(
        parse_case{"decimal_lines", "1 2\n3 4\n", {{1, 2}, {3, 4}}},
        parse_case{"hexadecimal", "0x10 0x20", {{16, 32}}},
        parse_case{"mixed_notation_any_spacing", "010\t-5\r\n+7 0X1f\n\n 0 0", {{8, -5}, {7, 31}, {0, 0}}},
        parse_case{"line_structure_ignored", "1\n2 3\n4", {{1, 2}, {3, 4}}},
        parse_case{"odd_number_last_dropped", "1 2 3", {{1, 2}}},
        parse_case{"stops_at_a_word", "1 2 abc 3 4", {{1, 2}}},
        parse_case{"stops_at_a_bare_sign", "1 2 - 3 4", {{1, 2}}},
        parse_case{"stops_at_an_empty_hex", "1 2 0x 3 4", {{1, 2}}},
        parse_case{"stops_at_an_overflow", "1 2 3 99999999999 5 6", {{1, 2}}},
        parse_case{"limits", "-2147483648 2147483647", {{INT32_MIN, INT32_MAX}}},
        parse_case{"empty", "", {}}),
    [](const testing::TestParamInfo<parse_case>& i) { return std::string(i.param.name); });

// A missing file is silent on both streams and remembered like a loaded map, so the second call
// leaves 9999 in place though the file now exists.
TEST_F(FocusPixels, NoMapFileLeavesFramesAndIsNotRetried)
{
    frame f(W, H, background);
    f.at(10, 10) = 9999;
    frame before = f;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    write_map("10 10"); // appears later: the key is already known to have no map
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.s, before.s);
}

// Raw width and height belong to the key: changing them for the same model brings in a second
// file. Four calls give two loading lines, in order of first use.
TEST_F(FocusPixels, MapLoadedOncePerKey)
{
    write_map("10 10");
    write_map("11 11", model, 64, 48);
    frame f(W, H, background);
    frame_headers fh = headers();
    frame_headers other = headers();
    other.rawi.raw_info.raw_width = 64;
    other.rawi.raw_info.raw_height = 48;
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    fix_focus_pixels(maps, frame_view_of(other, f.s.data()), frame_on_sensor_of(other), false);
    fix_focus_pixels(maps, frame_view_of(other, f.s.data()), frame_on_sensor_of(other), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map '" + map_name(model, W, H) + "'...\n" +
                  "Loading focus pixel map '" + map_name(model, 64, 48) + "'...\n");
}

// An empty file counts as loaded: unlike a missing one it is announced, and the second call finds
// it in the cache.
TEST_F(FocusPixels, EmptyMapPrintsOnceAndChangesNothing)
{
    write_map("");
    frame f(W, H, background);
    f.at(10, 10) = 9999;
    frame before = f;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map '" + map_name(model, W, H) + "'...\n");
    EXPECT_EQ(f.s, before.s);
}

TEST_F(FocusPixels, ReadErrorKeepsNoPixels)
{
    // On Linux a directory can be opened for reading and fails at the first read, so this reaches
    // the read error and not the silent case of a missing file.
    std::filesystem::create_directory(dir.file(map_name(model, W, H)));
    frame f(W, H, background);
    frame before = f;
    frame_headers fh = headers();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_focus_pixel_maps: file error: Is a directory\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.s, before.s);
}

TEST_F(FocusPixels, BlackLevelTooLarge)
{
    write_map("10 10");
    frame f(W, H, 20000);
    f.at(10, 10) = 9999;
    frame before = f;
    // The map does hold a pixel to repair, but at this black level there is no EV table, so the
    // pixel keeps its 9999.
    frame_headers fh = headers(W, H, 16385);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fix_focus_pixels(maps, frame_view_of(fh, f.s.data()), frame_on_sensor_of(fh), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Black level too large for processing\nraw2ev LUT error\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.s, before.s);
}

// Each cache (one per mount) loads and keeps its own maps: a second cache
// reads the file again, and a cache that goes takes only its own maps.
TEST_F(FocusPixels, CachesDoNotShareMaps)
{
    write_map("10 10");
    frame first(W, H, background);
    first.at(10, 10) = 9999;
    first.at(12, 10) = 5000;
    frame second = first;
    const frame_headers fh = headers();
    testing::internal::CaptureStdout();
    {
        focus_map_cache other;
        fix_focus_pixels(other, frame_view_of(fh, first.s.data()), frame_on_sensor_of(fh), false);
        EXPECT_EQ(other.maps.size(), 1u);
        EXPECT_TRUE(maps.maps.empty());
    }
    write_map("20 20"); // only a cache that has not loaded the key sees the new file
    // Loads the key afresh and gets the entry (20, 20). In second the pixel (10, 10) is therefore
    // not mapped and stays 9999, while first was repaired from the old file.
    fix_focus_pixels(maps, frame_view_of(fh, second.s.data()), frame_on_sensor_of(fh), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map '" + map_name(model, W, H) + "'...\n" +
                  "Loading focus pixel map '" + map_name(model, W, H) + "'...\n");
    EXPECT_EQ(first.at(10, 10), 5000);
    EXPECT_EQ(second.at(10, 10), 9999);
    ASSERT_EQ(maps.maps.size(), 1u);
    ASSERT_EQ(maps.maps[0]->pixels.size(), 1u);
    EXPECT_EQ(maps.maps[0]->pixels[0].x, 20);
}

// Renderings of several frames at once share the cache: the map is loaded
// once and every frame is repaired alike.
TEST_F(FocusPixels, ConcurrentRenderingsShareOneLoad)
{
    write_map("10 10 20 20");
    frame f(W, H, background);
    f.at(10, 10) = 9999;
    f.at(12, 10) = 5000;
    f.at(20, 20) = 9999;
    f.at(22, 20) = 5000;
    std::vector<frame> frames(8, f);
    const frame_headers fh = headers();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // The lambda refers to the vector's element, not to the loop variable, and frames is not
    // resized while the threads run, so the reference stays valid.
    for (frame& each : frames)
        threads.emplace_back([this, &fh, &each] {
            fix_focus_pixels(maps, frame_view_of(fh, each.s.data()), frame_on_sensor_of(fh), false);
        });
    for (auto& t : threads)
        t.join();
    // One line for eight threads: whoever does not load must still end up with the complete map,
    // since the frames of all eight are checked below.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map '" + map_name(model, W, H) + "'...\n");
    for (const frame& each : frames) {
        EXPECT_EQ(each.at(10, 10), 5000);
        EXPECT_EQ(each.at(20, 20), 5000);
    }
}

// Entries outside the frame (a crop window smaller than the sensor, or a
// damaged map) are skipped; frames of any size stay inside their buffer.
TEST_F(FocusPixels, EntriesOutsideTheFrameAndTinyFrames)
{
    // As pairs: (-5, 3), (40, 3), (3, 40), (3, -1), then the int32_t extremes. The loops add the
    // 64 positions of an 8x8 block, enough to map every pixel of the frames below.
    std::string text = "-5 3 40 3 3 40 3 -1 2147483647 2147483647 -2147483648 7 ";
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            text += std::to_string(x) + " " + std::to_string(y) + " ";
    write_map(text);
    testing::internal::CaptureStdout();
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {3, 5}, {5, 3}, {7, 7}, {8, 8}}) {
        std::vector<uint16_t> s(size_t(w) * h, background);
        frame_headers fh = headers(w, h);
        // 65535 rounds up to an origin of 65536, which puts the 8x8 block left of the frame.
        // INT32_MIN minus that origin does not fit in int32_t.
        fh.vidf.pan_x = 65535;
        fix_focus_pixels(maps, frame_view_of(fh, s.data()), frame_on_sensor_of(fh), false);
        // With origin 0 the block covers the frame, so pixels close to several borders at once
        // come up, here under the dual ISO rules.
        fh.vidf.pan_x = 0;
        fix_focus_pixels(maps, frame_view_of(fh, s.data()), frame_on_sensor_of(fh), true);
        // In a flat frame a skipped pixel, a copy and a weighted mean come to the same background,
        // so another value means a sample from elsewhere.
        for (uint16_t v : s)
            EXPECT_EQ(v, background);
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
