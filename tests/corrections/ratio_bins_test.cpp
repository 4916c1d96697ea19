// The stripe measurement's fast pieces against their definitions: the bin
// table for every float it covers and for ratios beyond it, and the twister
// against the standard library's generator through draws and skips of every
// length around its block of 624 words.
#include "corrections/ratio_bins.h"
#include "corrections/twister.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace {

TEST(RatioBins, EveryFloatFromHalfToTwoAsDefined)
{
    const ratio_bin_table& t = ratio_bins();
    ASSERT_TRUE(t.usable);
    int64_t wrong = 0;
    uint32_t first_wrong = 0;
    for (uint32_t bits = ratio_bin_table::first_bits; bits < ratio_bin_table::end_bits; bits++) {
        const float q = std::bit_cast<float>(bits);
        if (ratio_bin(t, q) != ratio_bin_of_definition(q) && wrong++ == 0)
            first_wrong = bits;
    }
    EXPECT_EQ(wrong, 0) << "first at " << std::bit_cast<float>(first_wrong);
}

TEST(RatioBins, RatiosOutsideTheTableAsDefined)
{
    const ratio_bin_table& t = ratio_bins();
    // The ratios of samples 31.5 to 65535 above black, either way round.
    for (float q : {0.0004806f, 0.25f, 0.49999997f, 0.5f, 1.0f, 1.9999999f, 2.0f, 3.0f, 2080.5f})
        EXPECT_EQ(ratio_bin(t, q), ratio_bin_of_definition(q)) << q;
    EXPECT_EQ(ratio_bin(t, 0.49999997f), 0);
    EXPECT_EQ(ratio_bin(t, 2.0f), 65535);
    EXPECT_EQ(ratio_bin(t, 1.0f), 32768);
}

TEST(Twister, SameNumbersAsTheStandardGenerator)
{
    for (uint32_t seed : {1u, 5489u, 0xFFFFFFFFu}) {
        std::mt19937 standard(seed);
        twister own(seed);
        std::mt19937 lengths(seed + 7);
        for (uint64_t skip : {0u, 1u, 623u, 624u, 625u, 1247u, 1248u, 1249u, 100000u, 3u}) {
            own.discard(skip);
            standard.discard(skip);
            const int draws = static_cast<int>(lengths() % 1500);
            for (int i = 0; i < draws; i++)
                ASSERT_EQ(own(), standard()) << "seed " << seed << " after a skip of " << skip << ", draw " << i;
        }
    }
}

} // namespace
