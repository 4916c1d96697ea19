#include "render/picture.h"


#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

// Headers that do not describe the samples give no picture, and no header
// bytes make the development read outside what it was given.
TEST(Picture, HeadersThatDoNotDescribeTheSamplesGiveNone)
{
    std::vector<uint16_t> samples(64 * 32, 3000);
    std::vector<uint8_t> header(65536, 0);
    picture pic;
    EXPECT_FALSE(develop_picture(header.data(), header.size(), samples.data(), samples.size(), 1280, &pic));
    EXPECT_FALSE(develop_picture(nullptr, 0, samples.data(), samples.size(), 1280, &pic));
    std::mt19937 random(7);
    for (int round = 0; round < 2000; round++) {
        size_t size = 8 + random() % 600;
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random() % 8 == 0 ? random() : random() % 4);
        const uint8_t tiff[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::memcpy(bytes.data(), tiff, 8);
        (void)develop_picture(bytes.data(), bytes.size(), samples.data(), samples.size(), 1280, &pic);
    }
}
