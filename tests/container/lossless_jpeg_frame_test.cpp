// The lossless-JPEG frame path: a VIDF block whose payload is the stored
// frame size and a DCMTK-encoded stream in the camera's order, read back into
// the Bayer mosaic; the size check, the failures and their messages.
#include "container/image_data.h"
#include "container/lossless_jpeg.h"

#include "tests/support/dcmtk_encoder.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using file_ptr = std::unique_ptr<FILE, int (*)(FILE*)>;

constexpr uint16_t UNTOUCHED = 0xAAAA;

struct vidf_frame {
    file_ptr file{nullptr, std::fclose};
    frame_headers fh{};

    byte_source source() const { return byte_source_of_fd(fileno(file.get())); }
};

// A file with `lead` bytes of other blocks, then one VIDF block: the 32-byte
// header, `frame_space` filler bytes and the payload (the u32 stored size,
// then the stream). `block_size` 0 means the block's true size.
vidf_frame write_frame(const bytes& stream, uint32_t stored_size, int width, int height,
                       uint32_t frame_space = 8, uint32_t block_size = 0, size_t lead = 100)
{
    vidf_frame f;
    f.file.reset(std::tmpfile());
    EXPECT_NE(f.file, nullptr);
    rvf_vidf_header& v = f.fh.vidf;
    std::memcpy(v.header.block_type, "VIDF", 4);
    v.header.block_size = block_size ? block_size : uint32_t(32 + frame_space + 4 + stream.size());
    v.frame_space = frame_space;
    f.fh.vidf_offset = lead;
    f.fh.file_header.video_class = 0x101;
    f.fh.rawi.x_res = uint16_t(width);
    f.fh.rawi.y_res = uint16_t(height);

    bytes file(lead + sizeof v + frame_space + 4, 0x55);
    std::memcpy(file.data() + lead, &v, sizeof v);
    std::memset(file.data() + lead + sizeof v, 0xEE, frame_space);
    std::memcpy(file.data() + lead + sizeof v + frame_space, &stored_size, 4);
    file.insert(file.end(), stream.begin(), stream.end());
    std::fwrite(file.data(), 1, file.size(), f.file.get());
    std::fflush(f.file.get());
    return f;
}

struct extraction {
    std::vector<uint16_t> samples;
    std::string errors;
};

// Runs the frame path on a buffer of `count` samples filled with UNTOUCHED.
extraction extract(const vidf_frame& f, size_t count)
{
    extraction e;
    e.samples.assign(count, UNTOUCHED);
    testing::internal::CaptureStderr();
    get_image_data_lossless_jpeg(&f.fh, f.source(), e.samples.data(), count * 2);
    e.errors = testing::internal::GetCapturedStderr();
    return e;
}

std::vector<uint16_t> noise(int w, int h, int bits, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> img(size_t(w) * size_t(h));
    for (auto& v : img)
        v = uint16_t(rng() % (1u << bits));
    return img;
}

uint32_t frame_bytes(int w, int h)
{
    return uint32_t(w * h * 2);
}

// The w = 4, h = 2 example: stored row (a, b, c, d) is mosaic row (a, c, b, d).
TEST(LosslessJpegFrame, PutsTheStoredEvenColumnsFirstBackInPlace)
{
    const std::vector<uint16_t> stored = {10, 11, 12, 13, 20, 21, 22, 23};
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 4, 2, 14, 6), 16, 4, 2);
    extraction e = extract(f, 8);
    EXPECT_EQ(e.errors, "");
    EXPECT_EQ(e.samples, (std::vector<uint16_t>{10, 12, 11, 13, 20, 22, 21, 23}));
}

// Odd sizes: the first ceil(n / 2) stored rows and columns are the even ones.
// For h = 5 stored rows 0, 1, 2 are mosaic rows 0, 2, 4 and stored rows 3, 4
// are mosaic rows 1, 3; for w = 3 stored columns 0, 1 are 0, 2 and 2 is 1.
TEST(LosslessJpegFrame, ReordersOddSizesWithoutCollisions)
{
    std::vector<uint16_t> stored(15);
    for (int i = 0; i < 15; ++i)
        stored[i] = uint16_t(i);
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 3, 5, 14, 1), 30, 3, 5);
    extraction e = extract(f, 15);
    EXPECT_EQ(e.errors, "");
    EXPECT_EQ(e.samples, (std::vector<uint16_t>{0, 2, 1, 9, 11, 10, 3, 5, 4, 12, 14, 13, 6, 8, 7}));
}

struct round_trip_case {
    int width, height, predictor;
};

void PrintTo(const round_trip_case& c, std::ostream* os)
{
    *os << c.width << "x" << c.height << " predictor " << c.predictor;
}

class LosslessJpegFrameRoundTrip : public testing::TestWithParam<round_trip_case> {};

// A mosaic put into the camera's order and encoded by DCMTK comes back as
// the mosaic, for even and odd sizes.
TEST_P(LosslessJpegFrameRoundTrip, GivesBackTheMosaic)
{
    const round_trip_case& c = GetParam();
    std::vector<uint16_t> mosaic = noise(c.width, c.height, 14, unsigned(c.width * 131 + c.height));
    std::vector<uint16_t> stored = camera_order(mosaic.data(), c.width, c.height);
    bytes stream = dcmtk_lossless_jpeg_encode(stored.data(), c.width, c.height, 14, c.predictor);
    vidf_frame f = write_frame(stream, frame_bytes(c.width, c.height), c.width, c.height);
    extraction e = extract(f, mosaic.size());
    EXPECT_EQ(e.errors, "");
    EXPECT_EQ(e.samples, mosaic);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LosslessJpegFrameRoundTrip,
                         testing::Values(round_trip_case{64, 48, 6}, round_trip_case{33, 17, 6},
                                         round_trip_case{1, 1, 6}, round_trip_case{2, 1, 1},
                                         round_trip_case{1, 2, 1}, round_trip_case{5, 5, 4},
                                         round_trip_case{6, 3, 7}),
                         [](const testing::TestParamInfo<round_trip_case>& row) {
                             return row_name(row.param.width, "x", row.param.height, "predictor", row.param.predictor);
                         });

// get_image_data hands frames with bit 0x100 of video_class (and not 0x80)
// to this path.
TEST(LosslessJpegFrame, IsWhereGetImageDataSendsLosslessJpegFrames)
{
    std::vector<uint16_t> mosaic = noise(6, 4, 14, 2);
    std::vector<uint16_t> stored = camera_order(mosaic.data(), 6, 4);
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 6, 4, 14, 6), 48, 6, 4);
    std::vector<uint16_t> samples(24, UNTOUCHED);
    get_image_data(&f.fh, f.source(), samples.data(), 48);
    EXPECT_EQ(samples, mosaic);
}

// A stored size that differs from the stream's is reported and the frame
// still decodes.
TEST(LosslessJpegFrame, ReportsASizeMismatchAndGoesOn)
{
    std::vector<uint16_t> mosaic = noise(4, 2, 14, 3);
    std::vector<uint16_t> stored = camera_order(mosaic.data(), 4, 2);
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 4, 2, 14, 6), 18, 4, 2);
    extraction e = extract(f, 8);
    EXPECT_EQ(e.errors, "LJ92: non-critical internal error occurred: frame size mismatch (16 != 18)\n");
    EXPECT_EQ(e.samples, mosaic);
}

// When the stream holds fewer samples than the frame, what it does not
// cover is zero; and writes stop at the end of a smaller buffer.
TEST(LosslessJpegFrame, ZeroesWhatTheStreamDoesNotCover)
{
    const std::vector<uint16_t> stored = {1, 2, 3, 4};
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 4, 1, 14, 1), 8, 4, 2);
    extraction e = extract(f, 8);
    EXPECT_EQ(e.errors, "");
    EXPECT_EQ(e.samples, (std::vector<uint16_t>{1, 3, 2, 4, 0, 0, 0, 0}));
}

// A buffer larger than the frame: the frame fills its first w × h samples,
// the rest is zero.
TEST(LosslessJpegFrame, ZeroesABufferLargerThanTheFrame)
{
    std::vector<uint16_t> mosaic = noise(6, 4, 14, 6);
    std::vector<uint16_t> stored = camera_order(mosaic.data(), 6, 4);
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 6, 4, 14, 1), 48, 6, 4);
    extraction e = extract(f, 24 + 5);
    EXPECT_EQ(e.errors, "");
    std::vector<uint16_t> expected = mosaic;
    expected.resize(24 + 5, 0);
    EXPECT_EQ(e.samples, expected);
}

TEST(LosslessJpegFrame, WritesNoFurtherThanItsBuffer)
{
    std::vector<uint16_t> mosaic = noise(5, 3, 14, 4);
    std::vector<uint16_t> stored = camera_order(mosaic.data(), 5, 3);
    vidf_frame f = write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 5, 3, 14, 6), 30, 5, 3);
    std::vector<uint16_t> buffer(15, UNTOUCHED);
    get_image_data_lossless_jpeg(&f.fh, f.source(), buffer.data(), 2 * 11);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 11, mosaic.begin()));
    EXPECT_EQ(std::vector<uint16_t>(buffer.begin() + 11, buffer.end()), std::vector<uint16_t>(4, UNTOUCHED));
}

// A payload whose block size runs past the end of the file is read as far as
// the file goes.
TEST(LosslessJpegFrame, ReadsAPayloadCutByTheEndOfTheFile)
{
    std::vector<uint16_t> mosaic = noise(8, 4, 14, 5);
    std::vector<uint16_t> stored = camera_order(mosaic.data(), 8, 4);
    vidf_frame f =
        write_frame(dcmtk_lossless_jpeg_encode(stored.data(), 8, 4, 14, 6), 64, 8, 4, 8, 0x3FFFFFF0);
    extraction e = extract(f, 32);
    EXPECT_EQ(e.errors, "");
    EXPECT_EQ(e.samples, mosaic);
}

// A complete stream of an 8 × 4 frame, made once and only by the tests that
// use it.
const bytes& good_stream()
{
    static const bytes stream = [] {
        std::vector<uint16_t> img = noise(8, 4, 14, 6);
        return dcmtk_lossless_jpeg_encode(img.data(), 8, 4, 14, 6);
    }();
    return stream;
}

bytes half_stream()
{
    return bytes(good_stream().begin(), good_stream().begin() + long(good_stream().size() / 2));
}

bytes not_a_stream()
{
    return bytes(40, 0x42);
}

// A frame header claiming 65535 × 65535 samples in a stream of a few bytes:
// refused before the image is allocated.
bytes huge_frame_header()
{
    return {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x11, 0x00,
            0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
            0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0xFF, 0xD9};
}

struct failure_case {
    std::string name;
    bytes (*stream)();
    uint32_t stored_size;
    uint32_t frame_space;
    uint32_t block_size;  // 0: the block's true size
    std::string errors;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

const failure_case failure_cases[] = {
    {"stream_cut_in_half", half_stream, 64, 8, 0, "get_image_data: LJ92: Failed (-1)\n"},
    {"not_a_jpeg_stream", not_a_stream, 64, 8, 0,
     "LJ92: non-critical internal error occurred: frame size mismatch (0 != 64)\n"
     "get_image_data: LJ92: Failed (-1)\n"},
    {"block_smaller_than_its_filler", [] { return good_stream(); }, 64, 4096, 200,
     "get_image_data: LJ92: Failed (-1)\n"},
    {"payload_without_stored_size", [] { return good_stream(); }, 64, 8, 32 + 8 + 3,
     "get_image_data: LJ92: Failed (-1)\n"},
    {"frame_header_larger_than_stream", huge_frame_header, 64, 8, 0,
     "LJ92: non-critical internal error occurred: frame size mismatch (8589672450 != 64)\n"
     "get_image_data: LJ92: Failed (-1)\n"},
};

class LosslessJpegFrameFailure : public testing::TestWithParam<failure_case> {};

TEST_P(LosslessJpegFrameFailure, ReportsAndLeavesTheBufferAsItWas)
{
    const failure_case& c = GetParam();
    vidf_frame f = write_frame(c.stream(), c.stored_size, 8, 4, c.frame_space, c.block_size);
    extraction e = extract(f, 32);
    EXPECT_EQ(e.errors, c.errors);
    EXPECT_EQ(e.samples, std::vector<uint16_t>(32, UNTOUCHED));
}

INSTANTIATE_TEST_SUITE_P(Cases, LosslessJpegFrameFailure, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case>& row) { return row.param.name; });

}  // namespace
