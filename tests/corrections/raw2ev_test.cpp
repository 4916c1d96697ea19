/*
 * Checks the tables that turn raw samples into integer EV, with 32768 steps for each doubling
 * above black, and the inverse table that turns EV back into samples. The forward views are
 * indexed by the raw sample itself and built for a black level, which has to lie in 0 to 16384.
 * The inverse table takes no black level; ev_to_raw adds it back. Single entries and limits are
 * pinned for each direction, then both are run together over the 16383 steps above black.
 */
#include "corrections/raw2ev.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A sample x and its entry. With black 0, sample 3 gives 32768 × log2(3) = 51936.05, cut to 51936.
struct view_case {
    int32_t black;
    int x;
    int32_t ev;
};

class Raw2EvView : public testing::TestWithParam<view_case> {};

TEST_P(Raw2EvView, EntryForSample)
{
    const view_case c = GetParam();
    const int32_t* view = get_raw2ev(c.black);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[c.x], c.ev);
}

// Entries below black are 0 and the one at black is INT32_MIN, so 0 alone does not tell a sample
// below black from the one just above it.
INSTANTIATE_TEST_SUITE_P(
    Levels, Raw2EvView,
    testing::Values(view_case{0, 1, 0}, view_case{0, 2, 32768}, view_case{0, 3, 51936},
                    view_case{0, 4, 65536}, view_case{0, 16383, 458749},
                    view_case{2048, 2047, 0}, view_case{2048, 2048, INT32_MIN},
                    view_case{2048, 2049, 0}, view_case{2048, 2050, 32768},
                    view_case{2048, 0, 0}, view_case{16384, 0, 0}, view_case{16384, 16383, 0},
                    view_case{16384, 16385, 0}, view_case{16384, 16386, 32768},
                    // Beyond black + 16383 the last entry holds.
                    view_case{0, 16384, 458749}, view_case{0, 65535, 458749},
                    view_case{8192, 65532, 458749}, view_case{16384, 65535, 458749}),
    [](const testing::TestParamInfo<view_case>& row) {
        return row_name("black", row.param.black, "sample", row.param.x);
    });

TEST(Raw2EvDouble, MatchesLogarithmAndIsMinusInfinityAtBlack)
{
    const double* view = get_raw2ev_double(2048);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[2048], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(view[2047], 0.0);
    EXPECT_DOUBLE_EQ(view[2051], 32768.0 * std::log2(3.0));
    EXPECT_DOUBLE_EQ(view[2048 + 16383], 32768.0 * std::log2(16383.0));
    EXPECT_DOUBLE_EQ(view[65535], 32768.0 * std::log2(16383.0));
    // The integer table is the truncation of this one.
    const int32_t* iview = get_raw2ev(2048);
    // Starts one above black: the double entry at black is minus infinity, and converting that to
    // int32_t is undefined.
    for (int x = 2049; x < 2048 + 16384; x++)
        ASSERT_EQ(iview[x], static_cast<int32_t>(view[x])) << x;
}

struct level_case {
    int32_t black;
    bool usable;
    const char* message;
};

class Raw2EvLevels : public testing::TestWithParam<level_case> {};

TEST_P(Raw2EvLevels, RefusesLevelsOutsideTheTables)
{
    const level_case c = GetParam();
    testing::internal::CaptureStderr();
    const int32_t* view = get_raw2ev(c.black);
    const double* dview = get_raw2ev_double(c.black);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(view != nullptr, c.usable);
    EXPECT_EQ(dview != nullptr, c.usable);
    // Both getters print the message, so the captured text holds it twice; for a usable level it
    // is empty.
    EXPECT_EQ(err, std::string(c.message) + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Raw2EvLevels,
    testing::Values(level_case{0, true, ""}, level_case{16384, true, ""},
                    level_case{16385, false, "Black level too large for processing\n"},
                    level_case{INT32_MAX, false, "Black level too large for processing\n"},
                    level_case{-1, false, "Black level too small for processing\n"},
                    level_case{INT32_MIN, false, "Black level too small for processing\n"}),
    [](const testing::TestParamInfo<level_case>& row) { return row_name("black", row.param.black); });

TEST(Ev2Raw, Entries)
{
    const int32_t* inv = get_ev2raw();
    // The pointer aims inside the table, so negative indexes down to EV_INDEX_MIN are valid. From
    // 0 up an entry is 2^(e / 32768) cut to an integer: index 32767 gives 1.99996 and so 1.
    EXPECT_EQ(inv[EV_INDEX_MIN], 0);
    EXPECT_EQ(inv[-1], 0);
    EXPECT_EQ(inv[0], 1);
    EXPECT_EQ(inv[32767], 1);
    EXPECT_EQ(inv[32768], 2);
    EXPECT_EQ(inv[65536], 4);
    EXPECT_EQ(inv[458751], 16383);
    for (int e = 1; e <= EV_INDEX_MAX; e++)
        ASSERT_LE(inv[e - 1], inv[e]);
}

TEST(Ev2Raw, SixteenBitTableHoldsTheSameEntries)
{
    const int32_t* inv = get_ev2raw();
    const uint16_t* inv16 = get_ev2raw16();
    for (int e = 0; e <= EV_INDEX_MAX; e++)
        ASSERT_EQ(inv16[e], inv[e]) << e;
    // The first and last values lie outside the range compared above, so they test the limits in
    // ev_to_raw for both table types.
    for (int32_t ev : {-5, 0, 1, 40000, EV_INDEX_MAX, EV_INDEX_MAX + 9})
        EXPECT_EQ(ev_to_raw(inv16, ev, 2048), ev_to_raw(inv, ev, 2048)) << ev;
}

// Converting x > b to its EV index and back gives x − 1 unless x − b is a
// power of two, where it is exact.
TEST(Ev2Raw, RoundTripLosesOneUnlessPowerOfTwo)
{
    const int32_t* inv = get_ev2raw();
    for (int32_t black : {0, 2048, 16384}) {
        const int32_t* view = get_raw2ev(black);
        for (int32_t d = 1; d <= 16383; d++) {
            // True just for powers of two. For d = 3 the EV was cut from 51936.05 to 51936, which
            // converts back to a little under 3 and is cut to 2; d = 4 has the exact EV 65536 and
            // returns as 4.
            const bool power = (d & (d - 1)) == 0;
            const auto x = static_cast<uint16_t>(black + d);
            ASSERT_EQ(ev_to_raw(inv, view[x], black), power ? x : x - 1) << black << " " << d;
        }
    }
}

TEST(Ev2Raw, BackConversionLimits)
{
    const int32_t* inv = get_ev2raw();
    // An EV of 0 or less comes back as black + 1, so a sample at black does not return as itself.
    for (int32_t ev : {INT32_MIN, -327680, -1, 0})
        EXPECT_EQ(ev_to_raw(inv, ev, 2048), 2049) << ev;
    for (int32_t ev : {458751, 458752, INT32_MAX})
        EXPECT_EQ(ev_to_raw(inv, ev, 2048), 2048 + 16383) << ev;
    EXPECT_EQ(ev_to_raw(inv, 458751, 16384), 32767);
}

TEST(EvOf, SampleAtBlackIsBelowEverySampleAboveIt)
{
    const int32_t* view = get_raw2ev(2048);
    EXPECT_EQ(ev_of(view, 2048), EV_AT_BLACK);
    EXPECT_LT(ev_of(view, 2048), ev_of(view, 2049));
    EXPECT_EQ(ev_of(view, 2050), 32768);
}

} // namespace
