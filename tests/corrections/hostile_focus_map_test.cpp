// Map files read block by block: numbers that straddle the reader's blocks,
// and long runs of white space or garbage, read from the file exactly as from
// the same text in memory. A binary map of garbage yields the pairs before
// its first non-number, and a frame repaired with it stays inside its buffer.
#include "corrections/focus_pixels.h"

#include "tests/corrections/focus_map_fixture.h"
#include "tests/corrections/frame_fixture.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using pairs = std::vector<std::pair<int32_t, int32_t>>;

constexpr uint32_t model = 0x80000218;

class HostileFocusMap : public focus_map_test {
protected:
    // The pixels of `text` loaded from its map file, and read from memory.
    std::pair<pairs, pairs> both_readings(const std::string& text, int raw_width)
    {
        char name[64];
        std::snprintf(name, sizeof name, "%x_%ix%i.fpm", model, raw_width, 100);
        std::ofstream(dir.file(name), std::ios::binary) << text;
        testing::internal::CaptureStdout();
        const focus_pixel_map* loaded = load_focus_pixel_maps(maps, model, raw_width, 100);
        testing::internal::GetCapturedStdout();
        pairs from_file, from_memory;
        EXPECT_NE(loaded, nullptr);
        if (loaded)
            for (const fpm_pixel& p : loaded->pixels)
                from_file.emplace_back(p.x, p.y);
        focus_pixel_map in_memory{};
        fpm_read_pixels({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "memory", &in_memory);
        for (const fpm_pixel& p : in_memory.pixels)
            from_memory.emplace_back(p.x, p.y);
        return {from_file, from_memory};
    }
};

// Numbers in every notation, separated by runs of white space of every
// length, so that tokens and separators fall across many block boundaries.
TEST_F(HostileFocusMap, NumbersAcrossBlocksReadAsWritten)
{
    std::mt19937 rng(424242);
    const char* spaces = " \t\r\n\v\f";
    for (int round = 0; round < 8; round++) {
        std::string text;
        pairs expected;
        while (text.size() < 40000) {
            int32_t v[2];
            for (int32_t& x : v) {
                x = static_cast<int32_t>(rng()) >> (rng() % 31);
                char number[40];
                switch (rng() % 3) {
                case 0: std::snprintf(number, sizeof number, "%d", x); break;
                case 1: std::snprintf(number, sizeof number, "%s0x%x", x < 0 ? "-" : "+", x < 0 ? 0u - uint32_t(x) : uint32_t(x)); break;
                default: std::snprintf(number, sizeof number, "%s0%o", x < 0 ? "-" : "", x < 0 ? 0u - uint32_t(x) : uint32_t(x)); break;
                }
                text += number;
                size_t gap = 1 + (rng() % 4 == 0 ? rng() % 5000 : rng() % 3);
                for (size_t k = 0; k < gap; k++)
                    text += spaces[rng() % 6];
            }
            expected.emplace_back(v[0], v[1]);
        }
        auto [from_file, from_memory] = both_readings(text, round);
        EXPECT_EQ(from_file, expected) << "round " << round;
        EXPECT_EQ(from_memory, expected) << "round " << round;
    }
}

// Garbage: the pairs before the first byte that starts no number, however
// far into the file it lies; a zero byte counts as such a byte.
struct garbage_case {
    const char* name;
    std::string text;
    pairs expected;
};

class HostileFocusMapGarbage : public HostileFocusMap, public testing::WithParamInterface<garbage_case> {};

TEST_P(HostileFocusMapGarbage, StopsAtTheFirstNonNumber)
{
    auto [from_file, from_memory] = both_readings(GetParam().text, 1);
    EXPECT_EQ(from_file, GetParam().expected);
    EXPECT_EQ(from_memory, GetParam().expected);
}

std::string binary_after(const std::string& head)
{
    std::string text = head;
    std::mt19937 rng(7);
    text += '\x01';
    for (int i = 0; i < 9000; i++)
        text += static_cast<char>(rng());
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileFocusMapGarbage,
    testing::Values(garbage_case{"ZeroByte", std::string("1 2\0 3 4", 8), {{1, 2}}},
                    garbage_case{"BinaryAfterPairs", binary_after("5 6 7 8 "), {{5, 6}, {7, 8}}},
                    garbage_case{"OnlyBinary", binary_after(""), {}},
                    garbage_case{"GarbageAfterBlockOfSpaces", std::string(5000, ' ') + "9 9 junk 1 1", {{9, 9}}},
                    garbage_case{"DigitsRunOn", "3 4 " + std::string(6000, '7'), {{3, 4}}}),
    [](const testing::TestParamInfo<garbage_case>& row) { return std::string(row.param.name); });

// Every coordinate a text can hold, against frames smaller than their map
// and shifted by the largest pan: the repair touches only mapped pixels
// inside the frame (the sanitizer build checks every access).
TEST_F(HostileFocusMap, ExtremeCoordinatesStayInsideTheFrame)
{
    std::string text = "-2147483648 -2147483648 2147483647 2147483647 -1 0 0 -1 0 0 1 1 ";
    for (int y = -4; y < 12; y++)
        for (int x = -4; x < 20; x++)
            text += std::to_string(x) + " " + std::to_string(y) + " ";
    char name[64];
    std::snprintf(name, sizeof name, "%x_%ix%i.fpm", model, 64, 48);
    std::ofstream(dir.file(name)) << text;
    struct shape {
        int w, h;
        uint16_t pan_x, pan_y;
    };
    for (shape s : {shape{1, 1, 0, 0}, shape{2, 3, 0, 0}, shape{7, 5, 0, 0}, shape{16, 8, 65535, 65535},
                    shape{16, 8, 1, 1}}) {
        for (bool dual_iso : {false, true}) {
            frame_headers fh = make_headers(s.w, s.h);
            fh.idnt.camera_model = model;
            fh.rawi.raw_info.raw_width = 64;
            fh.rawi.raw_info.raw_height = 48;
            fh.vidf.pan_x = s.pan_x;
            fh.vidf.pan_y = s.pan_y;
            // One guard sample on each side of the frame: a repair that read
            // it would copy it into the frame.
            std::vector<uint16_t> samples(size_t(s.w) * s.h + 2, 4000);
            samples.front() = samples.back() = 0x5A5A;
            testing::internal::CaptureStdout();
            fix_focus_pixels(maps, frame_view_of(fh, samples.data() + 1), frame_on_sensor_of(fh), dual_iso);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(samples.back(), 0x5A5A);
            EXPECT_EQ(samples.front(), 0x5A5A);
            for (size_t i = 1; i + 1 < samples.size(); i++)
                EXPECT_EQ(samples[i], 4000) << "flat frames stay flat";
        }
    }
}

}  // namespace
