// Time-of-day labels: the first frame's label from the clock, the labels of
// later frames at whole, non-drop and drop-frame rates, and the audio time
// reference of the first label.
#include "base/clock_time_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(time_code_label l)
{
    char s[32];
    std::snprintf(s, sizeof s, "%02u:%02u:%02u:%02u", l.hours, l.minutes, l.seconds, l.frames);
    return s;
}

struct label_case {
    uint32_t hour, minute, second;
    uint64_t after_us;
    uint32_t num, den;
    uint64_t frames_after;
    const char* want;
};

class ClockLabels : public testing::TestWithParam<label_case> {};

TEST_P(ClockLabels, LabelOfTheFrame)
{
    const label_case& c = GetParam();
    std::optional<clock_time_code> start = clock_time_code_at(c.hour, c.minute, c.second, c.after_us, c.num, c.den);
    ASSERT_TRUE(start);
    EXPECT_EQ(text(clock_time_code_label(*start, c.frames_after)), c.want);
}

constexpr uint64_t ms = 1000;

INSTANTIATE_TEST_SUITE_P(
    Rates, ClockLabels,
    testing::Values(
        // 25 fps: the clock, then one label a frame.
        label_case{9, 58, 53, 0, 25, 1, 0, "09:58:53:00"},
        label_case{9, 58, 53, 0, 25000, 1000, 0, "09:58:53:00"},
        label_case{9, 58, 53, 520 * ms, 25, 1, 0, "09:58:53:13"},
        label_case{9, 58, 53, 0, 25, 1, 24, "09:58:53:24"},
        label_case{9, 58, 53, 0, 25, 1, 25, "09:58:54:00"},
        label_case{9, 58, 53, 0, 25, 1, 25 * 67, "10:00:00:00"},
        // The time to the first frame carries into minutes and hours.
        label_case{9, 59, 59, 2500 * ms, 25, 1, 0, "10:00:01:12"},
        // Past midnight the labels start again.
        label_case{23, 59, 59, 0, 25, 1, 50, "00:00:01:00"},
        label_case{23, 59, 59, 3 * 86400000000ull + 1000000, 24, 1, 0, "00:00:00:00"},
        // 23.976 counts 24 labels a second, none dropped.
        label_case{9, 58, 53, 0, 24000, 1001, 24 * 67, "10:00:00:00"},
        label_case{9, 58, 53, 500 * ms, 23976, 1000, 23, "09:58:54:11"},
        // 29.97 drops labels 00 and 01 at each minute but every tenth.
        label_case{9, 58, 59, 0, 30000, 1001, 29, "09:58:59:29"},
        label_case{9, 58, 59, 0, 30000, 1001, 30, "09:59:00:02"},
        label_case{9, 59, 59, 0, 30000, 1001, 30, "10:00:00:00"},
        label_case{9, 59, 0, 0, 30000, 1001, 0, "09:59:00:02"},
        label_case{0, 0, 0, 0, 30000, 1001, 17982, "00:10:00:00"},
        label_case{0, 0, 0, 0, 30000, 1001, 1800, "00:01:00:02"},
        label_case{0, 0, 0, 0, 30000, 1001, 107892, "01:00:00:00"},
        // 59.94 drops four.
        label_case{0, 0, 59, 0, 60000, 1001, 60, "00:01:00:04"},
        label_case{0, 0, 0, 0, 60000, 1001, 215784, "01:00:00:00"},
        // A whole day of drop-frame labels wraps to midnight.
        label_case{0, 0, 0, 0, 30000, 1001, 24 * 107892, "00:00:00:00"},
        label_case{23, 59, 59, 0, 30000, 1001, 29, "23:59:59:29"},
        label_case{23, 59, 59, 0, 30000, 1001, 30, "00:00:00:00"}));

TEST(ClockTimeCode, NoLabelWithoutARateOrATimeOfDay)
{
    EXPECT_FALSE(clock_time_code_at(9, 58, 53, 0, 0, 1));
    EXPECT_FALSE(clock_time_code_at(9, 58, 53, 0, 25, 0));
    EXPECT_FALSE(clock_time_code_at(9, 58, 53, 0, 1, 1000));
    EXPECT_FALSE(clock_time_code_at(24, 0, 0, 0, 25, 1));
    EXPECT_FALSE(clock_time_code_at(9, 60, 0, 0, 25, 1));
    EXPECT_FALSE(clock_time_code_at(9, 0, 60, 0, 25, 1));
    EXPECT_FALSE(clock_time_code_at(65535, 65535, 65535, UINT64_MAX, UINT32_MAX, 1));
    EXPECT_TRUE(clock_time_code_at(23, 59, 59, UINT64_MAX, 25, 1));
}

TEST(ClockTimeCode, TimeReferenceIsTheFirstLabelInSamples)
{
    // 09:58:53 and 13 frames at 25 fps: 35933.52 s.
    std::optional<clock_time_code> t = clock_time_code_at(9, 58, 53, 520 * ms, 25, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(clock_time_reference(*t, 48000), 35933ull * 48000 + 13 * 1920);
    std::optional<clock_time_code> midnight = clock_time_code_at(0, 0, 0, 0, 24000, 1001);
    ASSERT_TRUE(midnight);
    EXPECT_EQ(clock_time_reference(*midnight, 48000), 0u);
}

}  // namespace
