// Date arithmetic carries seconds into minutes, hours and days, and days into
// months and years on the proleptic Gregorian calendar, so a frame recorded
// after midnight at the end of a month gets the next month's first day. Out of
// range clock fields are normalised the same way (day 0 is the last day of the
// month before), as the local-time conversion of file times does.
#include "dng/dng_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

static constexpr char latest_date_time[dng_date_time_size] = "9999:12:31 23:59:59";

void dng_date_time(const frame_headers& fh, char out[dng_date_time_size])
{
    using namespace std::chrono;
    const rvf_rtci_block& rtci = fh.rtci;

    // Whole seconds from the clock reading to the frame, as a 32-bit count; a
    // frame stamped before its clock reading keeps the reading.
    uint64_t since = fh.vidf.header.timestamp >= rtci.header.timestamp
                         ? (fh.vidf.header.timestamp - rtci.header.timestamp) / 1000000
                         : 0;
    uint64_t delta = since < UINT32_MAX ? since : UINT32_MAX;

    uint64_t s = rtci.second + delta;
    uint64_t m = rtci.minute + s / 60;
    uint64_t h = rtci.hour + m / 60;
    uint64_t day_carry = h / 24;

    // Checked before the calendar types see it: their years end at 32767. The
    // day field and the carry add less than 65536 + 50000 days.
    int64_t first_year = 1900 + static_cast<int64_t>(rtci.year) + rtci.month / 12;
    if (first_year > 9999) {
        std::memcpy(out, latest_date_time, dng_date_time_size);
        return;
    }
    year_month_day date{sys_days{year{static_cast<int>(first_year)} / month{rtci.month % 12u + 1u} / 1} +
                        days{static_cast<int64_t>(rtci.day) - 1 + static_cast<int64_t>(day_carry)}};

    // At least 1899 (day 0 of January 1900), so the cast keeps it.
    unsigned y = static_cast<unsigned>(static_cast<int>(date.year()));
    if (y > 9999) {
        std::memcpy(out, latest_date_time, dng_date_time_size);
        return;
    }
    // Every field is in range here, so the text is 19 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%04u:%02u:%02u %02u:%02u:%02u", y, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<unsigned>(h % 24), static_cast<unsigned>(m % 60),
                  static_cast<unsigned>(s % 60));
    std::memcpy(out, text, dng_date_time_size);
}

void dng_sub_seconds(const frame_headers& fh, char out[dng_sub_seconds_size])
{
    uint64_t vidf = fh.vidf.header.timestamp;
    uint64_t rtci = fh.rtci.header.timestamp;
    unsigned ms = vidf >= rtci ? static_cast<unsigned>((vidf - rtci) % 1000000 / 1000) : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%03u", ms);
    std::memcpy(out, text, dng_sub_seconds_size);
}

// floor(value) as an unsigned count; value is finite and not negative here.
static uint64_t whole(double value)
{
    double f = std::floor(value);
    return f < 18446744073709551615.0 ? static_cast<uint64_t>(f) : UINT64_MAX;
}

static uint8_t bcd(uint64_t value, uint8_t mask)
{
    return static_cast<uint8_t>((((value / 10) << 4) | (value % 10)) & mask);
}

void dng_time_code(uint32_t frame_number, double rate, bool drop_frame, uint8_t out[dng_time_code_size])
{
    std::memset(out, 0, dng_time_code_size);
    uint64_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    if (rate > 0.0 && std::isfinite(rate)) {
        uint64_t f = frame_number;
        uint64_t c = whole(rate);
        // c ≤ rate, so each subtraction stays within f but for rounding; a wrap
        // there is harmless, the digits are masked.
        hours = whole(f / rate / 3600.0);
        f -= c * hours * 3600;
        minutes = whole(f / rate / 60.0);
        f -= c * minutes * 60;
        uint64_t s = whole(f / rate);
        seconds = s % 60;
        f -= c * seconds;
        double rounded = std::round(rate);
        uint64_t q = rounded < 1.0 ? 1 : whole(rounded);
        frames = f % q;
    }
    out[0] = static_cast<uint8_t>(bcd(frames, 0x3F) | (drop_frame ? 0x80 : 0));
    out[1] = bcd(seconds, 0x7F);
    out[2] = bcd(minutes, 0x7F);
    out[3] = bcd(hours, 0x3F);
}

std::optional<clock_time_code> first_frame_time_code(const frame_headers& first, uint32_t rate_numerator,
                                                     uint32_t rate_denominator)
{
    const rvf_rtci_block& rtci = first.rtci;
    if (!rvf_tag_is(rtci.header.block_type, "RTCI"))
        return std::nullopt;
    uint64_t after = first.vidf.header.timestamp >= rtci.header.timestamp
                         ? first.vidf.header.timestamp - rtci.header.timestamp
                         : 0;
    return clock_time_code_at(rtci.hour, rtci.minute, rtci.second, after, rate_numerator, rate_denominator);
}

bool dng_clock_time_code(const frame_headers& fh, const frame_headers& first, uint32_t rate_numerator,
                         uint32_t rate_denominator, uint8_t out[dng_time_code_size])
{
    std::optional<clock_time_code> start = first_frame_time_code(first, rate_numerator, rate_denominator);
    if (!start)
        return false;
    // Frame numbers count on from the first frame's; a number below it (a
    // damaged header) gives the first label.
    uint32_t number = fh.vidf.frame_number;
    uint32_t first_number = first.vidf.frame_number;
    time_code_label label = clock_time_code_label(*start, number >= first_number ? number - first_number : 0);
    std::memset(out, 0, dng_time_code_size);
    out[0] = static_cast<uint8_t>(bcd(label.frames, 0x3F) | (start->drop_frame ? 0x80 : 0));
    out[1] = bcd(label.seconds, 0x7F);
    out[2] = bcd(label.minutes, 0x7F);
    out[3] = bcd(label.hours, 0x3F);
    return true;
}
