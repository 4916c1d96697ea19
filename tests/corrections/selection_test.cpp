/*
 * Compares the kth_smallest_int and kth_smallest_short selections with a full sort. The rank k
 * counts from 0, so k = 0 is the minimum and k = n − 1 the maximum. The selections may reorder the
 * array they get, so the loops over k hand them a new copy each time. Arguments outside n ≥ 1 and
 * 0 ≤ k < n print an error and return 0.
 */
#include "corrections/selection.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(KthSmallestInt, EqualsSortedRankForEveryK)
{
    std::mt19937 rng(7);
    for (int n : {1, 2, 3, 8, 9, 25, 50, 101, 1000}) {
        // A spread of 3 allows seven distinct values at most, so long arrays are full of
        // duplicates; 1 << 20 makes duplicates rare.
        for (int spread : {3, 1 << 20}) {
            std::uniform_int_distribution<int32_t> dist(-spread, spread);
            std::vector<int32_t> v(n);
            for (auto& x : v)
                x = dist(rng);
            std::vector<int32_t> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            for (int k = 0; k < n; k++) {
                std::vector<int32_t> work = v;
                ASSERT_EQ(kth_smallest_int(work.data(), n, k), sorted[k]) << n << " " << k;
                // Sorting the array after the call shows that the selection moved values but lost
                // or overwrote none.
                std::sort(work.begin(), work.end());
                ASSERT_EQ(work, sorted);
            }
        }
    }
}

TEST(KthSmallestShort, EqualsSortedRankAtExtremes)
{
    std::vector<int16_t> v = {32767, -32768, 0, 5, -5, 32767, -32768, 1};
    std::vector<int16_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < int(v.size()); k++) {
        std::vector<int16_t> work = v;
        EXPECT_EQ(kth_smallest_short(work.data(), int(v.size()), k), sorted[k]);
    }
}

TEST(KthSmallestShort, HandlesMoreValuesThanA16BitIndex)
{
    std::vector<int16_t> v(40000);
    // 7919 is odd, so the 40000 products differ modulo 65536 and no value repeats. The last rank
    // asked for below, 39999, is beyond what int16_t can hold.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    std::vector<int16_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(kth_smallest_short(v.data(), 40000, 39999), sorted[39999]);
}

struct error_case {
    int n;
    int k;
};

class SelectionErrors : public testing::TestWithParam<error_case> {};

TEST_P(SelectionErrors, PrintAndReturnZero)
{
    const error_case c = GetParam();
    // Filled with 9, so that a returned 0 cannot be an element of the array.
    int32_t iv[4] = {9, 9, 9, 9};
    int16_t sv[4] = {9, 9, 9, 9};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kth_smallest_int(iv, c.n, c.k), 0);
    EXPECT_EQ(kth_smallest_short(sv, c.n, c.k), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string args = "(n=" + std::to_string(c.n) + ", k=" + std::to_string(c.k) + ")\n";
    EXPECT_EQ(out, "error: kth_smallest_int" + args + "error: kth_smallest_short" + args);
}

INSTANTIATE_TEST_SUITE_P(Arguments, SelectionErrors,
                         testing::Values(error_case{0, 0}, error_case{-3, 0}, error_case{4, -1},
                                         error_case{4, 4}),
                         [](const testing::TestParamInfo<error_case>& row) {
                             return row_name("n", row.param.n, "k", row.param.k);
                         });

} // namespace
