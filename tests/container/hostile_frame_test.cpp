// Hostile frames: geometry that asks for far more samples than the payload
// holds, and compressed payloads damaged byte by byte. A frame's sample
// buffer is allowed only when the file could fill it (or it is no larger than
// the fixed ceiling); a damaged payload either decodes or fails with its
// message and leaves the buffer as it was, and never reads or writes outside
// its buffers (the sanitizer build checks that).
#include "container/frame_budget.h"
#include "container/image_data.h"

#include "tests/support/dcmtk_encoder.h"
#include "tests/support/rvf_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

// One VIDF block at offset 0 of a temporary file, with its payload, and the
// frame headers that describe it. A `file_bytes` beyond what was written is
// made by extending the file (sparse, so large payloads cost nothing).
struct frame_file {
    file_ptr file{nullptr, std::fclose};
    frame_headers fh{};
};

frame_file write_vidf(uint16_t width, uint16_t height, uint16_t video_class, const rvfw_bytes& payload,
                      uint64_t file_bytes = 0, uint32_t block_size = 0)
{
    frame_file f;
    f.file.reset(std::tmpfile());
    EXPECT_NE(f.file, nullptr);
    rvfw_bytes block = rvfw_vidf(10, 0, payload);
    if (block_size)
        rvfw_set_block_size(block, block_size);
    std::fwrite(block.data(), 1, block.size(), f.file.get());
    std::fflush(f.file.get());
    if (file_bytes > block.size()) {
        EXPECT_EQ(ftruncate(fileno(f.file.get()), static_cast<off_t>(file_bytes)), 0);
    }
    std::memcpy(&f.fh.vidf, block.data(), sizeof f.fh.vidf);
    f.fh.vidf_offset = 0;
    f.fh.file_header.video_class = video_class;
    f.fh.rawi.x_res = width;
    f.fh.rawi.y_res = height;
    f.fh.rawi.raw_info.bits_per_pixel = 14;
    return f;
}

struct budget_case {
    const char* name;
    uint16_t width, height;
    uint16_t video_class;
    uint64_t file_bytes;        // the whole file: the 32-byte VIDF header, then the payload
    uint32_t block_size;        // 0: the block's true size
    bool allowed;
};

class FrameBudget : public testing::TestWithParam<budget_case> {};

TEST_P(FrameBudget, AllowsOnlyWhatThePayloadCouldFill)
{
    const budget_case& c = GetParam();
    frame_file f = write_vidf(c.width, c.height, c.video_class, rvfw_bytes(64, 0x5A), c.file_bytes, c.block_size);
    testing::internal::CaptureStderr();
    bool allowed = rvf_frame_buffer_allowed("hostile_frame", &f.fh, byte_source_of_fd(fileno(f.file.get())));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(allowed, c.allowed);
    if (c.allowed) {
        EXPECT_EQ(messages, "");
    } else {
        uint64_t held = std::max<uint64_t>(c.file_bytes, 96) - 32;
        EXPECT_EQ(messages, "hostile_frame: frame of " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                " samples refused: " + std::to_string(held) + " payload bytes cannot fill " +
                                std::to_string(uint64_t{c.width} * c.height * 2) + " bytes\n");
    }
}

constexpr uint64_t MiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameBudget,
    testing::Values(
        // Up to the ceiling every frame is rendered, whatever its payload.
        budget_case{"FullHdWithATinyPayload", 1920, 1080, 0, 0, 0, true},
        budget_case{"AtTheCeiling", 16384, 8192, 0, 0, 0, true},
        budget_case{"OneRowAboveTheCeiling", 16384, 8193, 0, 0, 0, false},
        budget_case{"LargestGeometryPacked", 65535, 65535, 0, 0, 0, false},
        budget_case{"LargestGeometryLosslessJpeg", 65535, 65535, RVF_VIDEO_LJ92, 0, 0, false},
        budget_case{"LargestGeometryLzma", 65535, 65535, RVF_VIDEO_LZMA, 0, 0, false},
        // A block that claims a gigabyte counts only the bytes its file holds.
        budget_case{"ClaimedPayloadNotInTheFile", 65535, 65535, RVF_VIDEO_LZMA, 0, 0x40000000, false},
        // 16 sample bytes per payload byte for packed frames, 16384 for LZMA.
        budget_case{"PackedPayloadThatCanFill", 16384, 16384, 0, 32 + 32 * MiB, 32 + 32 * MiB, true},
        budget_case{"PackedPayloadOneByteShort", 16384, 16384, 0, 32 + 32 * MiB - 1, 32 + 32 * MiB, false},
        budget_case{"FlatLzmaFrame", 65535, 65535, RVF_VIDEO_LZMA, 32 + 524273, 32 + 524273, true},
        budget_case{"FlatLzmaFrameOneByteShort", 65535, 65535, RVF_VIDEO_LZMA, 32 + 524272, 32 + 524272,
                    false}),
    [](const testing::TestParamInfo<budget_case>& row) { return std::string(row.param.name); });

// --- damaged payloads, every byte in turn ---

constexpr int W = 32;
constexpr int H = 16;
constexpr uint16_t UNTOUCHED = 0xBEEF;

std::vector<uint16_t> noise(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> s(W * H);
    for (auto& v : s)
        v = static_cast<uint16_t>(2048 + rng() % 12000);
    return s;
}

struct sweep_result {
    int decoded = 0;
    int failed = 0;
};

bool starts_with_any(const std::string& text, size_t at, const std::vector<std::string>& prefixes)
{
    for (const std::string& p : prefixes)
        if (text.compare(at, p.size(), p) == 0)
            return true;
    return false;
}

// Overwrites each payload byte in turn with its complement, 0x00 and 0xFF,
// and extracts the frame into a buffer of UNTOUCHED samples. Every outcome is
// one of two: a failure, whose last line is one of `failures`, that leaves the
// buffer whole; or a decode that wrote the buffer. Any other line must start
// with one of `notes`.
void sweep(uint16_t video_class, const rvfw_bytes& payload, const std::vector<std::string>& failures,
           const std::vector<std::string>& notes, sweep_result* r)
{
    frame_file f = write_vidf(W, H, video_class, payload);
    const long payload_at = 32;
    std::vector<uint16_t> samples(W * H);
    for (size_t at = 0; at < payload.size(); at++) {
        const uint8_t values[] = {static_cast<uint8_t>(payload[at] ^ 0xFF), 0x00, 0xFF};
        for (uint8_t damaged : values) {
            if (damaged == payload[at])
                continue;
            std::fseek(f.file.get(), payload_at + static_cast<long>(at), SEEK_SET);
            std::fputc(damaged, f.file.get());
            std::fflush(f.file.get());
            samples.assign(W * H, UNTOUCHED);
            testing::internal::CaptureStderr();
            get_image_data(&f.fh, byte_source_of_fd(fileno(f.file.get())), samples.data(), samples.size() * 2);
            std::string messages = testing::internal::GetCapturedStderr();
            std::fseek(f.file.get(), payload_at + static_cast<long>(at), SEEK_SET);
            std::fputc(payload[at], f.file.get());
            std::fflush(f.file.get());

            const std::string where = "byte " + std::to_string(at) + " = " + std::to_string(damaged) + ": ";
            bool failed = false;
            for (size_t line = 0; line < messages.size();) {
                size_t end = messages.find('\n', line);
                end = end == std::string::npos ? messages.size() : end + 1;
                bool last = end == messages.size();
                if (last && starts_with_any(messages, line, failures))
                    failed = true;
                else
                    ASSERT_TRUE(starts_with_any(messages, line, notes)) << where << messages;
                line = end;
            }
            bool untouched = samples == std::vector<uint16_t>(W * H, UNTOUCHED);
            if (failed) {
                ASSERT_TRUE(untouched) << where << "failed, but wrote the buffer";
                r->failed++;
            } else {
                ASSERT_FALSE(untouched) << where << "neither failed nor decoded";
                r->decoded++;
            }
        }
    }
}

TEST(DamagedPayload, LzmaFramesDecodeOrFailWhole)
{
    std::vector<uint16_t> s = noise(7);
    rvfw_bytes payload = rvfw_lzma_payload(rvfw_pack(s.data(), s.size(), 14));
    sweep_result r;
    sweep(RVF_VIDEO_LZMA, payload, {"LZMA Failed!\n"}, {}, &r);
    // Both outcomes occur: the sweep reaches the stream and the fields.
    EXPECT_GT(r.failed, 0);
    EXPECT_GT(r.decoded, 0);
}

class DamagedLosslessJpeg : public testing::TestWithParam<int> {};

TEST_P(DamagedLosslessJpeg, FramesDecodeOrFailWhole)
{
    std::vector<uint16_t> s = noise(11);
    std::vector<uint16_t> stored = camera_order(s.data(), W, H);
    rvfw_bytes stream = dcmtk_lossless_jpeg_encode(stored.data(), W, H, 14, GetParam());
    rvfw_bytes payload = rvfw_lj92_payload(stream, W * H * 2);
    sweep_result r;
    sweep(RVF_VIDEO_LJ92, payload,
          {"get_image_data: LJ92: Failed (-1)\n", "get_image_data: LJ92: Failed (-2)\n", "LJ92 malloc failed!\n"},
          {"LJ92: non-critical internal error occurred: frame size mismatch ("}, &r);
    EXPECT_GT(r.failed, 0);
    EXPECT_GT(r.decoded, 0);
}

// Predictor 6 is the camera's, with its own decoding loop; 1 and 7 take the
// general one.
INSTANTIATE_TEST_SUITE_P(Predictors, DamagedLosslessJpeg, testing::Values(1, 6, 7),
                         testing::PrintToStringParamName());

}  // namespace
