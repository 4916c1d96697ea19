// Bit unpacking: the worked examples, every depth against the writer's
// packing, and the fast paths and each of their kernels against the general
// rule on random bytes, at lengths that end anywhere inside a group.
#include "container/image_data.h"
#include "container/unpack.h"
#include "tests/support/rvf_writer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(AllDepths, UnpackDepth, testing::Range(1, 17),
                         testing::PrintToStringParamName());

// Every kernel this processor runs, at each fast depth.
struct kernel_case {
    unpack_kernel kernel;
    int bits;
};

constexpr unpack_kernel all_kernels[] = {unpack_kernel::scalar, unpack_kernel::ssse3, unpack_kernel::avx2};

std::string kernel_case_name(const kernel_case& c)
{
    static const char* const names[] = {"Scalar", "Ssse3", "Avx2"};
    return names[static_cast<int>(c.kernel)] + std::to_string(c.bits);
}

void PrintTo(const kernel_case& c, std::ostream* os)
{
    *os << kernel_case_name(c);
}

std::vector<kernel_case> kernel_cases()
{
    std::vector<kernel_case> cases;
    for (unpack_kernel k : all_kernels)
        for (int bits : {10, 12, 14})
            cases.push_back({k, bits});
    return cases;
}

class UnpackKernel : public testing::TestWithParam<kernel_case> {
protected:
    void SetUp() override
    {
        if (!unpack_kernel_supported(GetParam().kernel))
            GTEST_SKIP() << "this processor does not run the kernel";
    }
};

// Sample counts: no group, every length inside the first groups (a block of
// 16 bytes passing the buffer's end for the last ones), and frame-like rows
// with tails of 1 to 7 samples.
std::vector<size_t> kernel_counts()
{
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 72; n++)
        counts.push_back(n);
    for (size_t n : {size_t{255}, size_t{256}, size_t{257}, size_t{1920 + 3}, size_t{4096 + 5},
                     size_t{1920 * 4 + 7}, size_t{33333}})
        counts.push_back(n);
    return counts;
}

// The kernel unpacks into a buffer with guard samples after `count` from a
// packed buffer of exactly rvf_packed_buffer_bytes, at the given misalignment
// of input and output; its samples equal the general rule's and the guards
// stay.
void expect_kernel_equals_general_rule(const kernel_case& c, const std::vector<uint8_t>& packed, size_t count,
                                       size_t in_offset, size_t out_offset)
{
    std::vector<uint8_t> input(in_offset + packed.size());
    std::copy(packed.begin(), packed.end(), input.begin() + static_cast<ptrdiff_t>(in_offset));
    std::vector<uint16_t> general(count);
    unpack_samples_generic(packed.data(), c.bits, general.data(), count);
    constexpr uint16_t guard = 0xBEEF;
    std::vector<uint16_t> out(out_offset + count + 8, guard);
    unpack_samples_fast(c.kernel, input.data() + in_offset, c.bits, out.data() + out_offset, count);
    EXPECT_EQ(std::vector<uint16_t>(out.begin() + static_cast<ptrdiff_t>(out_offset),
                                    out.begin() + static_cast<ptrdiff_t>(out_offset + count)),
              general)
        << count << " samples, input offset " << in_offset << ", output offset " << out_offset;
    EXPECT_EQ(std::vector<uint16_t>(out.end() - 8, out.end()), std::vector<uint16_t>(8, guard))
        << count << " samples";
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(out_offset)),
              std::vector<uint16_t>(out_offset, guard));
}

TEST_P(UnpackKernel, EqualsTheGeneralRuleOnRandomBytes)
{
    const kernel_case& c = GetParam();
    std::mt19937 rng(1000 + c.bits);
    for (size_t count : kernel_counts()) {
        std::vector<uint8_t> packed(rvf_packed_buffer_bytes(count, c.bits));
        for (auto& b : packed)
            b = static_cast<uint8_t>(rng());
        expect_kernel_equals_general_rule(c, packed, count, 0, 0);
        expect_kernel_equals_general_rule(c, packed, count, 1 + count % 15, 1 + count % 7);
    }
}

// Input cut short, as a short payload leaves it: random bytes up to the cut,
// zeros after it; the samples across and after the cut equal the rule's.
TEST_P(UnpackKernel, EqualsTheGeneralRuleOnTruncatedInput)
{
    const kernel_case& c = GetParam();
    std::mt19937 rng(2000 + c.bits);
    for (size_t count : {size_t{64}, size_t{67}, size_t{1920 + 5}}) {
        size_t packed_bytes = rvf_packed_bytes(count, c.bits);
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t(c.bits) - 1, size_t(c.bits) + 1,
                           packed_bytes / 3, packed_bytes / 2 + 1, packed_bytes - 17, packed_bytes - 2,
                           packed_bytes - 1}) {
            std::vector<uint8_t> packed(rvf_packed_buffer_bytes(count, c.bits), 0);
            for (size_t i = 0; i < cut; i++)
                packed[i] = static_cast<uint8_t>(rng() | 1);
            SCOPED_TRACE(testing::Message() << "cut at byte " << cut);
            expect_kernel_equals_general_rule(c, packed, count, 0, 0);
        }
    }
}

// A frame row of 1920 samples of the highest value and of alternating bits,
// where a shift or mask off by one would show.
TEST_P(UnpackKernel, EqualsTheGeneralRuleOnPatterns)
{
    const kernel_case& c = GetParam();
    for (uint8_t pattern : {uint8_t{0xFF}, uint8_t{0xAA}, uint8_t{0x55}, uint8_t{0x01}, uint8_t{0x80}}) {
        std::vector<uint8_t> packed(rvf_packed_buffer_bytes(1920, c.bits), pattern);
        SCOPED_TRACE(testing::Message() << "pattern " << int(pattern));
        expect_kernel_equals_general_rule(c, packed, 1920, 0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(KernelsAndDepths, UnpackKernel, testing::ValuesIn(kernel_cases()),
                         [](const testing::TestParamInfo<kernel_case>& row) { return kernel_case_name(row.param); });

// unpack_samples runs the fastest kernel this processor has.
TEST(Unpack, TakesTheFastestKernelThisProcessorRuns)
{
    unpack_kernel best = unpack_best_kernel();
    EXPECT_TRUE(unpack_kernel_supported(best));
    EXPECT_TRUE(unpack_kernel_supported(unpack_kernel::scalar));
#if defined(__x86_64__)
    EXPECT_EQ(best, __builtin_cpu_supports("avx2")    ? unpack_kernel::avx2
                    : __builtin_cpu_supports("ssse3") ? unpack_kernel::ssse3
                                                      : unpack_kernel::scalar);
#else
    EXPECT_EQ(best, unpack_kernel::scalar);
#endif
}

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
