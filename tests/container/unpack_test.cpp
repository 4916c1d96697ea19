// Bit unpacking: the worked examples, every depth against the writer's
// packing, and the fast paths against the general rule on random bytes.
#include "container/image_data.h"
#include "container/unpack.h"
#include "tests/support/rvf_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<uint16_t> unpack(const std::vector<uint8_t>& packed_in, int bits, size_t count)
{
    std::vector<uint8_t> packed = packed_in;
    packed.resize(std::max<size_t>(packed.size(), rvf_packed_buffer_bytes(count, bits)), 0);
    frame_headers fh{};
    fh.rawi.raw_info.bits_per_pixel = bits;
    std::vector<uint16_t> samples(count, 0xBEEF);
    unpack_samples(&fh, packed.data(), samples.data(), count * 2);
    return samples;
}

TEST(Unpack, TwelveBitExample)
{
    EXPECT_EQ(unpack({0xCD, 0xAB, 0x34, 0x12}, 12, 2), (std::vector<uint16_t>{0xABC, 0xD12}));
}

TEST(Unpack, FourteenBitExample)
{
    uint16_t w0 = 0xB3C5, w1 = 0x7E19;
    std::vector<uint8_t> bytes = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(w1), uint8_t(w1 >> 8)};
    std::vector<uint16_t> s = unpack(bytes, 14, 2);
    EXPECT_EQ(s[0], w0 >> 2);
    EXPECT_EQ(s[1], ((w0 & 3) << 12) | (w1 >> 4));
}

TEST(Unpack, SixteenBitIsTheWords)
{
    EXPECT_EQ(unpack({0x34, 0x12, 0xFF, 0xEE, 0x01, 0x00}, 16, 3), (std::vector<uint16_t>{0x1234, 0xEEFF, 1}));
}

class UnpackDepth : public testing::TestWithParam<int> {};

// A sample count that is not a whole number of 16-sample groups.
constexpr size_t odd_count = 16 * 37 + 11;

TEST_P(UnpackDepth, GivesBackWhatWasPacked)
{
    int bits = GetParam();
    std::mt19937 rng(bits);
    std::vector<uint16_t> samples(odd_count);
    for (auto& s : samples)
        s = static_cast<uint16_t>(rng() & ((1u << bits) - 1));
    EXPECT_EQ(unpack(rvfw_pack(samples.data(), samples.size(), bits), bits, odd_count), samples);
}

TEST_P(UnpackDepth, FastPathEqualsTheGeneralRule)
{
    int bits = GetParam();
    std::mt19937 rng(100 + bits);
    for (size_t count : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, odd_count}) {
        std::vector<uint8_t> packed(rvf_packed_buffer_bytes(count, bits));
        for (auto& b : packed)
            b = static_cast<uint8_t>(rng());
        std::vector<uint16_t> general(count);
        unpack_samples_generic(packed.data(), bits, general.data(), count);
        EXPECT_EQ(unpack(packed, bits, count), general) << count << " samples";
    }
}

INSTANTIATE_TEST_SUITE_P(AllDepths, UnpackDepth, testing::Range(1, 17));

TEST(Unpack, DepthOutsideTheRangeGivesZeros)
{
    for (int bits : {0, 17, -3, 1000}) {
        std::vector<uint8_t> packed(64, 0xFF);
        frame_headers fh{};
        fh.rawi.raw_info.bits_per_pixel = bits;
        std::vector<uint16_t> samples(8, 0xBEEF);
        unpack_samples(&fh, packed.data(), samples.data(), samples.size() * 2);
        EXPECT_EQ(samples, std::vector<uint16_t>(8, 0)) << bits;
    }
}

}  // namespace
