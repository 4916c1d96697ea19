// The three EV tables live in static storage and are filled once. The raw
// tables hold, after the 16384 zero entries below the black level, one entry
// per sample value up to 16383 above it, followed by a guard of copies of the
// last entry, so that a view for any black level from 0 to 16384 may be
// indexed with any 16-bit sample (the dual-ISO preview yields up to 65532)
// without a bounds test in the hot loops.
#include "corrections/raw2ev.h"

#include "base/messages.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace {

constexpr int32_t half = 16384;
// Lowest index a view touches: sample 0 at black level 16384; highest:
// sample 65535 at black level 0.
constexpr int32_t raw_entries = half + 65536;
constexpr int32_t ev_entries = EV_INDEX_MAX - EV_INDEX_MIN + 1;

int32_t raw2ev_table[raw_entries];
double raw2ev_double_table[raw_entries];
int32_t ev2raw_table[ev_entries];
// The same from index 0 up, in 16 bits (every entry there is below 16384):
// half the cache lines for the corrections that look up many indices. One
// entry of padding after the last, so that a 32-bit load at any entry stays
// inside the table.
uint16_t ev2raw16_table[EV_INDEX_MAX + 2];
// Start-up builds every table before any other thread exists; the once-flags
// also keep a first use from two threads (a test without that start-up) from
// building a table twice at the same time.
std::once_flag raw2ev_built;
std::once_flag raw2ev_double_built;
std::once_flag ev2raw_built;

double ev_of_level(int32_t k)
{
    return std::log2(static_cast<double>(k)) / std::log2(2.0) * 32768.0;
}

void build_raw2ev_double()
{
    for (int32_t i = 0; i < half; i++)
        raw2ev_double_table[i] = 0.0;
    for (int32_t k = 0; k < half; k++)
        raw2ev_double_table[half + k] = ev_of_level(k);
    for (int32_t i = 2 * half; i < raw_entries; i++)
        raw2ev_double_table[i] = raw2ev_double_table[2 * half - 1];
}

void build_raw2ev()
{
    for (int32_t i = 0; i < half; i++)
        raw2ev_table[i] = 0;
    // log2(0) is minus infinity, which stands for the smallest integer.
    raw2ev_table[half] = std::numeric_limits<int32_t>::min();
    for (int32_t k = 1; k < half; k++)
        raw2ev_table[half + k] = static_cast<int32_t>(ev_of_level(k));
    for (int32_t i = 2 * half; i < raw_entries; i++)
        raw2ev_table[i] = raw2ev_table[2 * half - 1];
}

void build_ev2raw()
{
    for (int32_t e = EV_INDEX_MIN; e <= EV_INDEX_MAX; e++)
        ev2raw_table[e - EV_INDEX_MIN] =
            static_cast<int32_t>(std::exp2(std::ldexp(static_cast<double>(e), -15)));
    for (int32_t e = 0; e <= EV_INDEX_MAX; e++)
        ev2raw16_table[e] = static_cast<uint16_t>(ev2raw_table[e - EV_INDEX_MIN]);
}

bool black_level_usable(int32_t black_level)
{
    if (black_level > RAW2EV_BLACK_MAX) {
        msg_error("Black level too large for processing\n");
        return false;
    }
    if (black_level < 0) {
        msg_error("Black level too small for processing\n");
        return false;
    }
    return true;
}

} // namespace

const int32_t* get_raw2ev(int32_t black_level)
{
    std::call_once(raw2ev_built, build_raw2ev);
    if (!black_level_usable(black_level))
        return nullptr;
    return raw2ev_table + (half - black_level);
}

const double* get_raw2ev_double(int32_t black_level)
{
    std::call_once(raw2ev_double_built, build_raw2ev_double);
    if (!black_level_usable(black_level))
        return nullptr;
    return raw2ev_double_table + (half - black_level);
}

const int32_t* get_ev2raw()
{
    std::call_once(ev2raw_built, build_ev2raw);
    return ev2raw_table - EV_INDEX_MIN;
}

const uint16_t* get_ev2raw16()
{
    std::call_once(ev2raw_built, build_ev2raw);
    return ev2raw16_table;
}
