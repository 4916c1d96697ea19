// Metadata of a frame: the latest block of each kind before it in time order.
#include "container/frame_headers.h"
#include "tests/container/container_fixture.h"

#include <gtest/gtest.h>

namespace {

// What one lookup left behind. The record is kept on failure too, since some tests check which
// parts were filled before the lookup gave up.
struct collected {
    int result;
    frame_headers fh;
    std::string messages;
};

collected collect(const rvfw_recording& rec, uint32_t n)
{
    recording_on_disk disk(rec);
    // The record starts as zeros, so whatever a failed lookup did not fill reads as 0 and not as
    // stack contents.
    collected c{};
    testing::internal::CaptureStderr();
    c.result = rvf_get_frame_headers(disk.path.c_str(), n, &c.fh);
    c.messages = testing::internal::GetCapturedStderr();
    // Messages name the container; the tests compare them without it.
    for (size_t at; (at = c.messages.find(disk.path)) != std::string::npos;)
        c.messages.replace(at, disk.path.size(), "PATH");
    return c;
}

TEST(FrameHeaders, FirstFrameOfATypicalRecording)
{
    rvfw_clip_options o;
    o.frames = 3;
    o.frame_space = 4064;
    collected c = collect(rvfw_clip(o), 0);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.messages, "");
    const frame_headers& fh = c.fh;
    EXPECT_EQ(fh.file_number, 0u);
    EXPECT_TRUE(rvf_tag_is(fh.vidf.header.block_type, "VIDF"));
    EXPECT_EQ(fh.vidf.frame_space, 4064u);
    EXPECT_EQ(fh.vidf.header.timestamp, 1000u);
    EXPECT_EQ(fh.file_header.group_id, o.group_id);
    EXPECT_EQ(fh.rawi.x_res, 64);
    EXPECT_EQ(fh.rawi.y_res, 32);
    EXPECT_EQ(fh.rawi.raw_info.bits_per_pixel, 14);
    EXPECT_EQ(fh.rawi.raw_info.black_level, 2048);
    EXPECT_EQ(fh.rtci.year, 116);
    EXPECT_STREQ(fh.idnt.camera_name, "Canon EOS 5D Mark III");
    EXPECT_EQ(fh.idnt.camera_model, 0x80000285u);
    EXPECT_EQ(fh.expo.iso, 100u);
    EXPECT_EQ(fh.expo.shutter_us, 20000u);
    EXPECT_EQ(fh.lens.aperture, 280);
    EXPECT_EQ(fh.wbal.wb_mode, 6u);
    EXPECT_EQ(fh.wbal.gain_red, 455u);
    // The VIDF offset is where the block starts: after the seven metadata blocks.
    EXPECT_EQ(fh.vidf_offset, 52u + 180 + 44 + 84 + 40 + 96 + 44);
}

// Frames count from 0, so three frames end at number 2 and 3 is the first number past the end.
TEST(FrameHeaders, FrameBeyondTheLastFails)
{
    rvfw_clip_options o;
    o.frames = 3;
    collected c = collect(rvfw_clip(o), 3);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.messages, "PATH: Error reading frame headers: vidf block for frame 3 was not found\n");
    EXPECT_EQ(c.fh.rawi.x_res, 64);  // the metadata seen on the way stays
}

// The RAWI block at time 20 lies between the frames at 10 and 30. Frame 0 fails although its VIDF
// block was found and copied, because a later RAWI does not count for it. Frame 1 succeeds with
// the same file.
TEST(FrameHeaders, RawiAfterTheFirstFrame)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_vidf(10, 0, {}));
    rvfw_add(rec, 0, rvfw_rawi(20, 8, 2, 12));
    rvfw_add(rec, 0, rvfw_vidf(30, 1, {}));
    collected first = collect(rec, 0);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.messages, "PATH: Error reading frame headers: no rawi block was found\n");
    EXPECT_EQ(first.fh.vidf.frame_number, 0u);
    collected second = collect(rec, 1);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.fh.rawi.raw_info.bits_per_pixel, 12);
}

TEST(FrameHeaders, LatestBlockOfEachKindBeforeTheFrame)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 2, 14));
    rvfw_add(rec, 0, rvfw_wbal(2, 6, 0, 100, 1024, 200));
    for (uint32_t f = 0; f < 12; f++) {
        rvfw_add(rec, 0, rvfw_vidf(100 + 10 * f, f, {}));
        rvfw_add(rec, 0, rvfw_null(64));  // filler between frames changes nothing
        // Frame 10 is at time 200, this block at 205 and frame 11 at 210. Frame 10 must therefore
        // keep the red gain of 100 set at time 2, and frame 11 must see 300.
        if (f == 10)
            rvfw_add(rec, 0, rvfw_wbal(100 + 10 * f + 5, 6, 0, 300, 1024, 400));
    }
    collected ten = collect(rec, 10);
    ASSERT_EQ(ten.result, 1);
    EXPECT_EQ(ten.fh.wbal.gain_red, 100u);
    EXPECT_EQ(ten.fh.vidf.frame_number, 10u);
    collected eleven = collect(rec, 11);
    ASSERT_EQ(eleven.result, 1);
    EXPECT_EQ(eleven.fh.wbal.gain_red, 300u);
    EXPECT_EQ(eleven.fh.wbal.gain_blue, 400u);
}

// Only RAWI and VIDF are needed for success. A kind that never occurs leaves its part of the
// record zeroed, which also makes its texts empty strings.
TEST(FrameHeaders, MissingOptionalBlocksReadAsZeros)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 2, 14));
    rvfw_add(rec, 0, rvfw_vidf(10, 0, {}));
    collected c = collect(rec, 0);
    ASSERT_EQ(c.result, 1);
    const uint8_t* lens = reinterpret_cast<const uint8_t*>(&c.fh.lens);
    EXPECT_EQ(std::count(lens, lens + sizeof c.fh.lens, 0), static_cast<long>(sizeof c.fh.lens));
    EXPECT_STREQ(c.fh.lens.lens_name, "");
    EXPECT_EQ(c.fh.idnt.camera_model, 0u);
    EXPECT_EQ(c.fh.rtci.year, 0);
}

// The two file numbers differ in meaning. fh.file_number is the file that holds the frame, while
// fh.file_header is the header block seen last, here that of file 2 even for frame 0.
TEST(FrameHeaders, FileHeaderOfTheLastChunk)
{
    rvfw_clip_options o;
    o.frames = 6;
    o.files = 3;
    rvfw_recording rec = rvfw_clip(o);
    collected c = collect(rec, 0);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.fh.file_header.file_number, 2);
    collected last = collect(rec, 5);
    ASSERT_EQ(last.result, 1);
    EXPECT_EQ(last.fh.file_number, 2u);
    EXPECT_EQ(last.fh.vidf.frame_number, 5u);
}

TEST(FrameHeaders, ShortRawiFillsItsBytesAndCounts)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvf_rawi_block rawi = rvfw_rawi(1, 8, 2, 14, 2048, 15000);
    // The stored size and the real length must both be 100, or the VIDF block that follows would
    // not be found where this one ends. The comparison below covers the header too, so it expects
    // the size 100 in the result.
    rawi.header.block_size = 100;
    rvfw_bytes bytes = rvfw_record_bytes(rawi);
    bytes.resize(100);
    rvfw_add(rec, 0, bytes);
    rvfw_add(rec, 0, rvfw_vidf(10, 0, {}));
    collected c = collect(rec, 0);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(std::memcmp(&c.fh.rawi, &rawi, 100), 0);
    // The full record is 180 bytes, so 100 come from the file and the remaining 80 must be zeros.
    const uint8_t* rest = reinterpret_cast<const uint8_t*>(&c.fh.rawi) + 100;
    EXPECT_EQ(std::count(rest, rest + 80, 0), 80);
}

TEST(FrameHeaders, CameraNameFillingItsField)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 2, 14));
    // 26 letters and 6 digits make 32 characters, which leave no room for a terminating zero. The
    // length is therefore taken with a bound; a plain string comparison would read on into the
    // next field.
    rvfw_add(rec, 0, rvfw_idnt(2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 7, "S"));
    rvfw_add(rec, 0, rvfw_vidf(10, 0, {}));
    collected c = collect(rec, 0);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(rvf_text_length(c.fh.idnt.camera_name, sizeof c.fh.idnt.camera_name), 32u);
    EXPECT_EQ(c.fh.idnt.camera_model, 7u);
}

// Unlike a missing frame, which leaves the metadata met on the way, a container that cannot be
// opened must not touch the caller's record. The 0x5A fill shows this: a 16-bit field still reads
// 0x5A5A.
TEST(FrameHeaders, MissingContainerLeavesTheRecordAlone)
{
    scratch_dir dir;
    frame_headers fh;
    std::memset(&fh, 0x5A, sizeof fh);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rvf_get_frame_headers(dir.file("none.RVF").c_str(), 0, &fh), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fh.rawi.x_res, 0x5A5A);
}

// RAWI is missing here as well, but the message names the VIDF block, so the missing frame is
// reported ahead of the missing RAWI.
TEST(FrameHeaders, EmptyIndexReportsTheFrame)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(3, 9));  // indexes nothing
    collected c = collect(rec, 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.messages, "PATH: Error reading frame headers: vidf block for frame 0 was not found\n");
}

}  // namespace
