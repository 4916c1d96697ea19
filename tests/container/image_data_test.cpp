// Frame extraction through the file: packed frames at every depth, short and
// malformed payloads, and LZMA frames from two independent encoders.
#include "container/chunks.h"
#include "container/image_data.h"
#include "container/unpack.h"
#include "tests/container/container_fixture.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <lzma.h>

#include <cstdio>
#include <functional>
#include <ostream>

namespace {

struct extracted {
    std::vector<uint16_t> samples;
    std::string messages;
};

// Frame n of `rec`, extracted into a buffer that starts as `fill`.
extracted extract(const rvfw_recording& rec, uint32_t n, uint16_t fill = 0xBEEF,
                  const std::function<void(frame_headers&)>& edit = {})
{
    recording_on_disk disk(rec);
    frame_headers fh;
    EXPECT_EQ(rvf_get_frame_headers(disk.path.c_str(), n, &fh), 1);
    if (edit)
        edit(fh);
    rvf_file_set set;
    EXPECT_TRUE(load_chunks(disk.path.c_str(), &set));
    extracted e;
    e.samples.assign(size_t{fh.rawi.x_res} * fh.rawi.y_res, fill);
    testing::internal::CaptureStderr();
    get_image_data(&fh, set.files.at(fh.file_number), e.samples.data(), e.samples.size() * 2);
    e.messages = testing::internal::GetCapturedStderr();
    return e;
}

// A recording of one frame with the given payload; RAWI says width × height
// at `bits` bits per pixel.
rvfw_recording one_frame(const rvfw_bytes& payload, uint16_t video_class, int bits, uint16_t width = 64,
                         uint16_t height = 8)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1, video_class));
    rvfw_add(rec, 0, rvfw_rawi(1, width, height, bits));
    rvfw_add(rec, 0, rvfw_vidf(10, 0, payload));
    return rec;
}

std::vector<uint16_t> ramp(size_t count, int bits)
{
    std::vector<uint16_t> s(count);
    for (size_t i = 0; i < count; i++)
        s[i] = static_cast<uint16_t>((i * 2654435761u >> 7) & ((1u << bits) - 1));
    return s;
}

struct depth_case {
    int bits;
    uint32_t frame_space;
};

class PackedFrame : public testing::TestWithParam<depth_case> {};

TEST_P(PackedFrame, EqualsTheRecordedSamples)
{
    rvfw_clip_options o;
    o.width = 70;  // rows that end inside a word at most depths
    o.height = 6;
    o.bits = GetParam().bits;
    o.frames = 3;
    o.frame_space = GetParam().frame_space;
    extracted e = extract(rvfw_clip(o), 2);
    EXPECT_EQ(e.messages, "");
    EXPECT_EQ(e.samples, rvfw_clip_samples(o, 2));
}

INSTANTIATE_TEST_SUITE_P(Depths, PackedFrame,
                         testing::Values(depth_case{10, 0}, depth_case{12, 0}, depth_case{14, 0},
                                         depth_case{16, 0}, depth_case{14, 4064}, depth_case{1, 0},
                                         depth_case{5, 7}, depth_case{11, 0}, depth_case{13, 100},
                                         depth_case{15, 0}, depth_case{8, 0}),
                         [](const testing::TestParamInfo<depth_case>& row) {
                             return row_name("bits", row.param.bits, "space", row.param.frame_space);
                         });

// Frames of many times the piece a frame's payload is read and unpacked in,
// at widths whose rows end inside a word.
class LargePackedFrame : public testing::TestWithParam<int> {};

TEST_P(LargePackedFrame, EqualsTheRecordedSamples)
{
    rvfw_clip_options o;
    o.width = 1030;
    o.height = 300;
    o.bits = GetParam();
    o.frames = 2;
    o.frame_space = 6;
    extracted e = extract(rvfw_clip(o), 1);
    EXPECT_EQ(e.messages, "");
    EXPECT_EQ(e.samples, rvfw_clip_samples(o, 1));
}

INSTANTIATE_TEST_SUITE_P(Depths, LargePackedFrame, testing::Values(10, 12, 14, 16, 11, 5),
                         testing::PrintToStringParamName());

TEST(PackedFrameShort, EndOfFileFarIntoALargeFrameLeavesZeros)
{
    const size_t count = 1030 * 300;
    for (int bits : {14, 12}) {
        for (size_t cut : {size_t{2}, size_t{12346}, size_t{200000}}) {  // whole words
            std::vector<uint16_t> s = ramp(count, bits);
            rvfw_bytes payload = rvfw_pack(s.data(), s.size(), bits);
            rvfw_recording rec = one_frame(payload, 0, bits, 1030, 300);
            rec.files[0].resize(rec.files[0].size() - cut);
            extracted e = extract(rec, 0);
            // Samples whose bits are all there, then one that keeps those it
            // has, then zeros.
            size_t whole = (payload.size() - cut) * 8 / static_cast<size_t>(bits);
            for (size_t i = 0; i < s.size(); i++) {
                if (i == whole)
                    continue;
                ASSERT_EQ(e.samples[i], i < whole ? s[i] : 0) << "bits " << bits << " cut " << cut << " at " << i;
            }
        }
    }
}

TEST(PackedFrameShort, EndOfFileLeavesZeros)
{
    std::vector<uint16_t> s = ramp(64 * 8, 10);
    rvfw_bytes payload = rvfw_pack(s.data(), s.size(), 10);
    rvfw_recording rec = one_frame(payload, 0, 10);
    rec.files[0].resize(rec.files[0].size() - 100);  // the last 100 payload bytes are missing
    extracted e = extract(rec, 0);
    size_t whole = (payload.size() - 100) * 8 / 10;  // samples whose bits are all there
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(e.samples[i], i < whole ? s[i] : 0) << i;
}

TEST(PackedFrameShort, NextBlockIsNotReadAsPixels)
{
    std::vector<uint16_t> s = ramp(64 * 8, 12);
    rvfw_bytes payload = rvfw_pack(s.data(), s.size(), 12);
    payload.resize(payload.size() / 2);  // half a frame, then another block
    rvfw_recording rec = one_frame(payload, 0, 12);
    rvfw_add(rec, 0, rvfw_block("JUNK", 11, rvfw_bytes(4096, 0xFF)));
    extracted e = extract(rec, 0);
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(e.samples[i], i < s.size() / 2 ? s[i] : 0) << i;
}

TEST(PackedFrameShort, FillerLargerThanTheBlockGivesZeros)
{
    rvfw_recording rec = one_frame(rvfw_bytes(64 * 8 * 2, 0xFF), 0, 16);
    extracted e = extract(rec, 0, 0xBEEF, [](frame_headers& fh) { fh.vidf.frame_space = 0xFFFFFF00u; });
    EXPECT_EQ(e.samples, std::vector<uint16_t>(64 * 8, 0));
}

TEST(PackedFrameShort, UnsupportedDepthLeavesTheBuffer)
{
    for (int bits : {0, 17, -1}) {
        extracted e = extract(one_frame(rvfw_bytes(64), 0, 14), 0, 0xBEEF,
                              [bits](frame_headers& fh) { fh.rawi.raw_info.bits_per_pixel = bits; });
        EXPECT_EQ(e.samples, std::vector<uint16_t>(64 * 8, 0xBEEF));
        EXPECT_EQ(e.messages, "get_image_data: unsupported bits_per_pixel " + std::to_string(bits) + "\n");
    }
}

// --- LZMA ---

// The payload of `packed` compressed by the xz command's raw LZMA1 encoder.
rvfw_bytes xz_payload(const rvfw_bytes& packed, const char* lzma1_options)
{
    char in_name[] = "/tmp/rvffs-xz-XXXXXX";
    int fd = mkstemp(in_name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
    close(fd);
    std::string cmd = std::string("xz --format=raw --lzma1=") + lzma1_options + " -c " + in_name;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << "xz (package xz-utils) is needed";
    rvfw_bytes stream;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        stream.insert(stream.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    unlink(in_name);

    // The 5 property bytes of the same options, as the frame stores them.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = 3, opt.lp = 0, opt.pb = 2, opt.dict_size = 1u << 20;
    lzma_filter f = {LZMA_FILTER_LZMA1, &opt};
    rvfw_bytes out(9);
    uint32_t size = static_cast<uint32_t>(packed.size());
    std::memcpy(out.data(), &size, 4);
    EXPECT_EQ(lzma_properties_encode(&f, out.data() + 4), LZMA_OK);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

class LzmaFrame : public testing::TestWithParam<int> {};

TEST_P(LzmaFrame, EqualsItsUncompressedTwin)
{
    int bits = GetParam();
    std::vector<uint16_t> s = ramp(96 * 10, bits);
    rvfw_bytes packed = rvfw_pack(s.data(), s.size(), bits);
    extracted plain = extract(one_frame(packed, 0, bits, 96, 10), 0);
    ASSERT_EQ(plain.samples, s);
    extracted by_liblzma = extract(one_frame(rvfw_lzma_payload(packed), 0x81, bits, 96, 10), 0);
    EXPECT_EQ(by_liblzma.messages, "");
    EXPECT_EQ(by_liblzma.samples, s);
    extracted by_xz = extract(one_frame(xz_payload(packed, "lc=3,lp=0,pb=2,dict=1MiB"), 0x181, bits, 96, 10), 0);
    EXPECT_EQ(by_xz.messages, "");
    EXPECT_EQ(by_xz.samples, s);
}

INSTANTIATE_TEST_SUITE_P(Depths, LzmaFrame, testing::Values(10, 12, 14, 16),
                         testing::PrintToStringParamName());

TEST(LzmaFrameFaults, CorruptStreamLeavesTheBuffer)
{
    std::vector<uint16_t> s = ramp(64 * 8, 14);
    rvfw_bytes payload = rvfw_lzma_payload(rvfw_pack(s.data(), s.size(), 14));
    for (size_t i = 9; i < payload.size(); i += 3)
        payload[i] ^= 0x5A;
    extracted e = extract(one_frame(payload, 0x80, 14), 0);
    EXPECT_EQ(e.messages, "LZMA Failed!\n");
    EXPECT_EQ(e.samples, std::vector<uint16_t>(64 * 8, 0xBEEF));
}

struct lzma_fault {
    const char* name;
    std::function<void(rvfw_bytes&)> damage;
};

class LzmaFrameFault : public testing::TestWithParam<lzma_fault> {};

TEST_P(LzmaFrameFault, Fails)
{
    std::vector<uint16_t> s = ramp(64 * 8, 14);
    rvfw_bytes payload = rvfw_lzma_payload(rvfw_pack(s.data(), s.size(), 14));
    GetParam().damage(payload);
    extracted e = extract(one_frame(payload, 0x80, 14), 0);
    EXPECT_EQ(e.messages, "LZMA Failed!\n");
    EXPECT_EQ(e.samples, std::vector<uint16_t>(64 * 8, 0xBEEF));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LzmaFrameFault,
    testing::Values(lzma_fault{"StreamCutShort", [](rvfw_bytes& p) { p.resize(p.size() / 2); }},
                    lzma_fault{"PropertiesAbove224", [](rvfw_bytes& p) { p[4] = 225; }},
                    lzma_fault{"NoStream", [](rvfw_bytes& p) { p.resize(9); }},
                    lzma_fault{"NoProperties", [](rvfw_bytes& p) { p.resize(6); }},
                    lzma_fault{"Empty", [](rvfw_bytes& p) { p.clear(); }}),
    [](const testing::TestParamInfo<lzma_fault>& row) { return std::string(row.param.name); });

TEST(LzmaFrameSizes, StoredSizeBeyondTheFrameDecodesOnlyTheFrame)
{
    std::vector<uint16_t> s = ramp(64 * 8, 14);
    rvfw_bytes payload = rvfw_lzma_payload(rvfw_pack(s.data(), s.size(), 14));
    uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(payload.data(), &huge, 4);
    uint32_t dict = 0xFFFFFFFFu;  // a dictionary no frame needs
    std::memcpy(payload.data() + 5, &dict, 4);
    extracted e = extract(one_frame(payload, 0x80, 14), 0);
    EXPECT_EQ(e.messages, "");
    EXPECT_EQ(e.samples, s);
}

TEST(LzmaFrameSizes, StoredSizeBelowTheFrameLeavesZeros)
{
    std::vector<uint16_t> s = ramp(64 * 8, 16);
    rvfw_bytes packed = rvfw_pack(s.data(), s.size(), 16);
    packed.resize(packed.size() / 4);
    extracted e = extract(one_frame(rvfw_lzma_payload(packed), 0x80, 16), 0);
    EXPECT_EQ(e.messages, "");
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(e.samples[i], i < s.size() / 4 ? s[i] : 0) << i;
}

// --- Short frames ---

// A frame whose packed data end early, inside a word or between words: what
// the payload holds unpacks as the general rule gives it from those bytes
// followed by zeros, and the samples past them are 0. A full frame of the highest sample value goes through the
// same path first, so that the heap holds bytes of the same sizes that a
// missing zero-fill would let through.
struct short_frame_case {
    const char* name;
    int bits;
    uint16_t video_class;
    // The recording of one 64 × 8 frame whose packed samples `packed` end
    // after `kept` bytes.
    std::function<rvfw_recording(const rvfw_bytes& packed, size_t kept)> build;
};

void PrintTo(const short_frame_case& c, std::ostream* os)
{
    *os << c.name << " " << c.bits << " bits";
}

class ShortFrame : public testing::TestWithParam<short_frame_case> {};

TEST_P(ShortFrame, GivesZerosAfterWhatThePayloadHolds)
{
    const short_frame_case& c = GetParam();
    const size_t count = 64 * 8;
    std::vector<uint16_t> full(count, static_cast<uint16_t>((1u << c.bits) - 1));
    rvfw_bytes full_packed = rvfw_pack(full.data(), count, c.bits);
    for (size_t kept : {full_packed.size() / 4, full_packed.size() / 2 + 3, full_packed.size() - 2}) {
        SCOPED_TRACE(testing::Message() << "payload ends after " << kept << " of " << full_packed.size() << " bytes");
        extracted whole = extract(c.build(full_packed, full_packed.size()), 0);
        ASSERT_EQ(whole.samples, full);

        std::vector<uint16_t> s = ramp(count, c.bits);
        for (auto& v : s)
            v |= 1;  // no sample is 0 by itself
        rvfw_bytes packed = rvfw_pack(s.data(), count, c.bits);
        rvfw_bytes held(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(kept));
        held.resize(rvf_packed_buffer_bytes(count, c.bits), 0);
        std::vector<uint16_t> expected(count);
        unpack_samples_generic(held.data(), c.bits, expected.data(), count);
        // Stream bits follow the words: a cut inside a word leaves the word's
        // low byte, which holds its later 8 bits.
        size_t whole_samples = kept / 2 * 16 / static_cast<size_t>(c.bits);
        ASSERT_EQ(std::vector<uint16_t>(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(whole_samples)),
                  std::vector<uint16_t>(s.begin(), s.begin() + static_cast<ptrdiff_t>(whole_samples)));
        size_t first_zero = ((kept + 1) / 2 * 16 + static_cast<size_t>(c.bits) - 1) / static_cast<size_t>(c.bits);
        ASSERT_EQ(std::vector<uint16_t>(expected.begin() + static_cast<ptrdiff_t>(first_zero), expected.end()),
                  std::vector<uint16_t>(count - first_zero, 0));

        extracted e = extract(c.build(packed, kept), 0);
        EXPECT_EQ(e.messages, "");
        EXPECT_EQ(e.samples, expected);
    }
}

// Packed: the file ends inside the payload.
rvfw_recording cut_by_end_of_file(const rvfw_bytes& packed, size_t kept, int bits)
{
    rvfw_recording rec = one_frame(packed, 0, bits);
    rec.files[0].resize(rec.files[0].size() - (packed.size() - kept));
    return rec;
}

// LZMA: a stored size of `kept` bytes, or a stream of `kept` bytes that ends
// with its end marker while the stored size claims the whole frame.
rvfw_recording lzma_stored_size(const rvfw_bytes& packed, size_t kept, int bits)
{
    rvfw_bytes payload = rvfw_lzma_payload(packed);
    uint32_t stored = static_cast<uint32_t>(kept);
    std::memcpy(payload.data(), &stored, 4);
    return one_frame(payload, 0x80, bits);
}

rvfw_recording lzma_end_marker(const rvfw_bytes& packed, size_t kept, int bits)
{
    rvfw_bytes payload = rvfw_lzma_payload(rvfw_bytes(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(kept)));
    uint32_t stored = static_cast<uint32_t>(packed.size());
    std::memcpy(payload.data(), &stored, 4);
    return one_frame(payload, 0x80, bits);
}

std::vector<short_frame_case> short_frame_cases()
{
    std::vector<short_frame_case> cases;
    for (int bits : {10, 12, 14, 11, 16}) {
        using namespace std::placeholders;
        cases.push_back({"Packed", bits, 0, std::bind(cut_by_end_of_file, _1, _2, bits)});
        cases.push_back({"LzmaStoredSize", bits, 0x80, std::bind(lzma_stored_size, _1, _2, bits)});
        cases.push_back({"LzmaEndMarker", bits, 0x80, std::bind(lzma_end_marker, _1, _2, bits)});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShortFrame, testing::ValuesIn(short_frame_cases()),
                         [](const testing::TestParamInfo<short_frame_case>& row) {
                             return std::string(row.param.name) + std::to_string(row.param.bits);
                         });

TEST(FrameDispatch, LosslessJpegBitGoesToTheJpegPath)
{
    extracted e = extract(one_frame(rvfw_lj92_payload(rvfw_bytes(40, 0x11), 64 * 8 * 2), 0x101, 14), 0);
    EXPECT_THAT(e.messages, testing::HasSubstr("LJ92"));
    EXPECT_EQ(e.samples, std::vector<uint16_t>(64 * 8, 0xBEEF));
}

}  // namespace
