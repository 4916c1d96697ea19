// The preview's contract with its caller: the size formula, the buffer it
// fills, and 0 (with a zeroed buffer) whenever no whole GIF could be made.
// The GIF itself is judged by Pillow, gifsicle and ImageMagick
// (test_gif_judges.py).
#include "outputs/gif_preview.h"

#include "container/recording.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The preview of the recording at `path`, which must open.
size_t preview(const std::string& path, std::vector<uint8_t>& buffer)
{
    recording_ref rec = recording_open(path.c_str());
    EXPECT_NE(rec, nullptr);
    // A failed open is recorded by the check above and then counts as 0, so a test that expects 0
    // cannot pass because its recording did not open.
    return rec ? write_gif_preview(*rec, buffer.data(), buffer.size()) : 0;
}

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
    // The name is fixed, so a second clip written to the same directory replaces the first.
    std::string path = dir.file("A001.RVF");
    EXPECT_TRUE(rvfw_write(rvfw_clip(o), path));
    return path;
}

TEST(GifPreviewSize, FollowsTheFrameSize)
{
    EXPECT_EQ(gif_preview_size(1920, 1080), 1317367u);
    EXPECT_EQ(gif_preview_size(16, 124), 1907u);
    // 10 * 131 + 637 = 1947 bytes; the two sizes above have the same form, with 131673 and 127 in
    // place of 131.
    EXPECT_EQ(gif_preview_size(64, 32), 10u * (129 + 2) + 637);
}

TEST(GifPreview, FillsTheBufferAndZeroesWhatFollowsTheFile)
{
    scratch_dir dir;
    std::string path = small_clip(dir, 64, 32, 4);
    size_t size = gif_preview_size(64, 32);
    // The 0xAA fill makes bytes that the preview leaves unwritten show up.
    std::vector<uint8_t> exact(size, 0xAA);
    ASSERT_EQ(preview(path, exact), size);
    EXPECT_EQ(std::string(exact.begin(), exact.begin() + 6), "GIF89a");
    // 0x3B is the GIF trailer: the file ends exactly at its formula size.
    EXPECT_EQ(exact[size - 1], 0x3B);

    std::vector<uint8_t> larger(size + 100, 0xAA);
    // The result is the size of the whole buffer, 2047, not the 1947 bytes of the GIF.
    ASSERT_EQ(preview(path, larger), larger.size());
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), larger.begin()));
    EXPECT_TRUE(all_zero(larger, size));
}

TEST(GifPreview, NothingWhenNoWholeFileFits)
{
    scratch_dir dir;
    std::string path = small_clip(dir, 64, 32, 4);
    // One byte short of 1947: no partial GIF may stay behind, and the old fill must go too.
    std::vector<uint8_t> small(gif_preview_size(64, 32) - 1, 0xAA);
    EXPECT_EQ(preview(path, small), 0u);
    EXPECT_TRUE(all_zero(small));
}

TEST(GifPreview, NothingForAMissingOrEmptyRecording)
{
    scratch_dir dir;
    std::vector<uint8_t> buffer(4096, 0xAA);
    std::string missing = dir.file("NONE.RVF");
    testing::internal::CaptureStderr();
    EXPECT_EQ(recording_open(missing.c_str()), nullptr);
    testing::internal::GetCapturedStderr();

    // The 4096 bytes would hold a preview of this frame size, so here the lack of frames gives 0,
    // not the lack of room.
    std::string empty = small_clip(dir, 64, 32, 0);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_EQ(preview(empty, buffer), 0u);
    EXPECT_TRUE(all_zero(buffer));
}

}  // namespace
