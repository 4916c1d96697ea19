#include "vfs/init_reply.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// An INIT request as the kernel sends it: a 40-byte header, then major,
// minor, max_readahead, flags, flags2 and reserved words.
std::vector<uint8_t> init_request(uint32_t flags, uint32_t flags2, uint32_t opcode = 26, size_t body = 64)
{
    std::vector<uint8_t> bytes(40 + body);
    put<uint32_t>(bytes, 0, static_cast<uint32_t>(bytes.size()));
    put<uint32_t>(bytes, 4, opcode);
    put<uint64_t>(bytes, 8, 2);
    if (body >= 20) {
        put<uint32_t>(bytes, 40, 7);
        put<uint32_t>(bytes, 44, 45);
        put<uint32_t>(bytes, 52, flags);
        put<uint32_t>(bytes, 56, flags2);
    }
    return bytes;
}

// The library's answer: a 16-byte header and the 64-byte init_out.
std::vector<uint8_t> init_answer(uint32_t flags, uint32_t flags2, int32_t error = 0)
{
    std::vector<uint8_t> bytes(80);
    put<uint32_t>(bytes, 0, 80);
    put<int32_t>(bytes, 4, error);
    put<uint64_t>(bytes, 8, 2);
    put<uint32_t>(bytes, 16, 7);
    put<uint32_t>(bytes, 20, 31);
    put<uint32_t>(bytes, 28, flags);
    put<uint16_t>(bytes, 44, 256);  // max_pages, beside flags2
    put<uint32_t>(bytes, 48, flags2);
    return bytes;
}

byte_view view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

TEST(InitReply, ReadsTheFlagsTheKernelOffers)
{
    const uint32_t ext = 1u << 30;
    EXPECT_EQ(init_request_flags(view(init_request(ext | 1, 0x10))), fuse_direct_io_allow_mmap | ext | 1);
    // Without the extended form the second word is not flags.
    EXPECT_EQ(init_request_flags(view(init_request(1, 0x10))), 1u);
    // Not an INIT, cut short, or a length that is not the message's.
    EXPECT_EQ(init_request_flags(view(init_request(ext, 0x10, 15))), 0u);
    EXPECT_EQ(init_request_flags(view(init_request(ext, 0x10, 26, 8))), 0u);
    std::vector<uint8_t> lying = init_request(ext, 0x10);
    put<uint32_t>(lying, 0, 4096);
    EXPECT_EQ(init_request_flags(view(lying)), 0u);
    EXPECT_EQ(init_request_flags({nullptr, 0}), 0u);
}

TEST(InitReply, AddsUpperFlagsToASuccessfulExtendedAnswer)
{
    const uint32_t ext = 1u << 30;
    std::vector<uint8_t> answer = init_answer(ext | 0x39, 0x1);
    ASSERT_TRUE(add_init_answer_flags(answer, fuse_direct_io_allow_mmap));
    std::vector<uint8_t> expected = init_answer(ext | 0x39, 0x11);
    EXPECT_EQ(answer, expected);

    // An error, an answer without the extended form, or a short one stays as it is.
    std::vector<uint8_t> short_answer = init_answer(ext, 0);
    short_answer.resize(40);
    put<uint32_t>(short_answer, 0, 40);
    for (std::vector<uint8_t> other : {init_answer(ext, 0, -71), init_answer(0x39, 0), short_answer}) {
        std::vector<uint8_t> before = other;
        EXPECT_FALSE(add_init_answer_flags(other, fuse_direct_io_allow_mmap));
        EXPECT_EQ(other, before);
    }
}

}  // namespace
