// Labels are turned into frame counts and back: a count is the number of
// frames since midnight, so adding the frames after the first one and
// wrapping at a day's count gives every later label, dropped labels included.
#include "base/clock_time_code.h"

#include <cmath>

namespace {

constexpr uint32_t day_seconds = 86400;

// Labels dropped at the start of each minute that is not a tenth.
uint32_t dropped_per_minute(const clock_time_code& t)
{
    return t.drop_frame ? t.rate / 15 : 0;
}

uint64_t frames_per_day(const clock_time_code& t)
{
    uint64_t d = dropped_per_minute(t);
    return uint64_t{day_seconds} * t.rate - d * (24 * 60 - 24 * 6);
}

uint64_t count_of(const clock_time_code& t)
{
    uint64_t minutes = t.seconds / 60;
    uint64_t d = dropped_per_minute(t);
    return uint64_t{t.seconds} * t.rate + t.frames - d * (minutes - minutes / 10);
}

}  // namespace

std::optional<clock_time_code> clock_time_code_at(uint32_t hour, uint32_t minute, uint32_t second, uint64_t after_us,
                                                  uint32_t rate_numerator, uint32_t rate_denominator)
{
    if (rate_numerator == 0 || rate_denominator == 0 || hour >= 24 || minute >= 60 || second >= 60)
        return std::nullopt;
    double rate = static_cast<double>(rate_numerator) / rate_denominator;
    double rounded = std::round(rate);
    if (!(rounded >= 1.0) || rounded > 1000.0)
        return std::nullopt;
    clock_time_code t;
    t.rate = static_cast<uint32_t>(rounded);
    // 30000/1001 and 60000/1001; 24000/1001 keeps every label.
    t.drop_frame = rate_numerator % rate_denominator != 0 && (t.rate == 30 || t.rate == 60);
    constexpr uint64_t day_us = uint64_t{day_seconds} * 1000000;
    uint64_t us = ((uint64_t{hour} * 3600 + minute * 60 + second) * 1000000 + after_us % day_us) % day_us;
    t.seconds = static_cast<uint32_t>(us / 1000000);
    t.frames = static_cast<uint32_t>(us % 1000000 * t.rate / 1000000);
    // The first labels of a dropping minute do not exist; the frame takes the
    // first label there is.
    uint32_t d = dropped_per_minute(t);
    if (t.seconds % 60 == 0 && (t.seconds / 60) % 10 != 0 && t.frames < d)
        t.frames = d;
    return t;
}

time_code_label clock_time_code_label(const clock_time_code& start, uint64_t frames_after)
{
    uint64_t day = frames_per_day(start);
    uint64_t n = (count_of(start) % day + frames_after % day) % day;
    uint64_t d = dropped_per_minute(start);
    if (d) {
        uint64_t per_ten = 600 * uint64_t{start.rate} - 9 * d;
        uint64_t per_minute = 60 * uint64_t{start.rate} - d;
        uint64_t tens = n / per_ten;
        uint64_t rest = n % per_ten;
        // The first minute of ten keeps all its labels.
        uint64_t skipped = rest < d ? 0 : (rest - d) / per_minute;
        n += 9 * d * tens + d * skipped;
    }
    uint64_t q = start.rate;
    time_code_label label;
    label.frames = static_cast<uint32_t>(n % q);
    uint64_t s = n / q;
    label.seconds = static_cast<uint32_t>(s % 60);
    label.minutes = static_cast<uint32_t>(s / 60 % 60);
    label.hours = static_cast<uint32_t>(s / 3600 % 24);
    return label;
}

uint64_t clock_time_reference(const clock_time_code& start, uint32_t sampling_rate)
{
    return uint64_t{start.seconds} * sampling_rate + uint64_t{start.frames} * sampling_rate / start.rate;
}
