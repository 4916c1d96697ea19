// The preview's contract with its caller: the size formula, the buffer it
// fills, and 0 (with a zeroed buffer) whenever no whole GIF could be made.
// The GIF itself is judged by Pillow, gifsicle and ImageMagick
// (test_gif_judges.py).
#include "outputs/gif_preview.h"

#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool all_zero(const std::vector<uint8_t>& v, size_t from = 0)
{
    return std::all_of(v.begin() + static_cast<ptrdiff_t>(from), v.end(), [](uint8_t b) { return b == 0; });
}

std::string small_clip(const scratch_dir& dir, uint16_t width, uint16_t height, uint32_t frames)
{
    rvfw_clip_options o;
    o.width = width;
    o.height = height;
    o.frames = frames;
    std::string path = dir.file("A001.RVF");
    EXPECT_TRUE(rvfw_write(rvfw_clip(o), path));
    return path;
}

TEST(GifPreviewSize, FollowsTheFrameSize)
{
    EXPECT_EQ(gif_preview_size(1920, 1080), 1317367u);
    EXPECT_EQ(gif_preview_size(16, 124), 1907u);
    EXPECT_EQ(gif_preview_size(64, 32), 10u * (129 + 2) + 637);
}

TEST(GifPreview, FillsTheBufferAndZeroesWhatFollowsTheFile)
{
    scratch_dir dir;
    std::string path = small_clip(dir, 64, 32, 4);
    size_t size = gif_preview_size(64, 32);
    std::vector<uint8_t> exact(size, 0xAA);
    ASSERT_EQ(write_gif_preview(path.c_str(), exact.data(), exact.size()), size);
    EXPECT_EQ(std::string(exact.begin(), exact.begin() + 6), "GIF89a");
    EXPECT_EQ(exact[size - 1], 0x3B);

    std::vector<uint8_t> larger(size + 100, 0xAA);
    ASSERT_EQ(write_gif_preview(path.c_str(), larger.data(), larger.size()), larger.size());
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), larger.begin()));
    EXPECT_TRUE(all_zero(larger, size));
}

TEST(GifPreview, NothingWhenNoWholeFileFits)
{
    scratch_dir dir;
    std::string path = small_clip(dir, 64, 32, 4);
    std::vector<uint8_t> small(gif_preview_size(64, 32) - 1, 0xAA);
    EXPECT_EQ(write_gif_preview(path.c_str(), small.data(), small.size()), 0u);
    EXPECT_TRUE(all_zero(small));
}

TEST(GifPreview, NothingForAMissingOrEmptyRecording)
{
    scratch_dir dir;
    std::vector<uint8_t> buffer(4096, 0xAA);
    std::string missing = dir.file("NONE.RVF");
    EXPECT_EQ(write_gif_preview(missing.c_str(), buffer.data(), buffer.size()), 0u);
    EXPECT_TRUE(all_zero(buffer));

    std::string empty = small_clip(dir, 64, 32, 0);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(write_gif_preview(empty.c_str(), buffer.data(), buffer.size()), 0u);
    EXPECT_TRUE(all_zero(buffer));
}

}  // namespace
