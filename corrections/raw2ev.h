// Raw-to-EV tables. An EV index is 32768 × log2(sample − black level): one
// stop is 32768. The focus-pixel, bad-pixel and chroma corrections compare and
// average samples on this scale; the dual-ISO interlace test uses the
// floating-point table.
//
// The tables are built by the first call of each accessor; the main thread
// calls get_raw2ev_double(0), get_raw2ev(0) and get_ev2raw() at start-up,
// before any other thread exists, and afterwards they are only read.
#pragma once

#include <cstdint>

// Largest EV index the inverse table covers (just under 14 stops).
constexpr int32_t EV_INDEX_MAX = 458751;
// Smallest EV index the inverse table covers (10 stops below one unit).
constexpr int32_t EV_INDEX_MIN = -327680;
// Black levels accepted by the raw-to-EV views.
constexpr int32_t RAW2EV_BLACK_MAX = 16384;

// View of the integer table for `black_level`, indexed by the raw sample:
// view[x] is the EV index of x − black_level for black ≤ x ≤ black + 16383,
// 0 below the black level and INT32_MIN exactly at it. Every 16-bit sample is
// a valid index: samples beyond black + 16383 read the value of black + 16383.
// None (with a message) when the black level is outside 0 to 16384.
const int32_t* get_raw2ev(int32_t black_level);

// The same for the double-precision table (minus infinity at the black level).
const double* get_raw2ev_double(int32_t black_level);

// View of the inverse table, indexed by the EV index from EV_INDEX_MIN to
// EV_INDEX_MAX: 2^(e / 32768) truncated. Never fails.
const int32_t* get_ev2raw();

// The inverse table from index 0 to EV_INDEX_MAX in 16 bits, the same
// entries; built with it. A 32-bit load at any of its entries reads inside
// the table (one padding entry follows the last).
const uint16_t* get_ev2raw16();

// EV index a correction uses for a sample exactly at the black level, whose
// table entry (the logarithm of 0) would overflow every difference: one stop
// below a sample one unit above the black level.
constexpr int32_t EV_AT_BLACK = -32768;

inline int32_t ev_of(const int32_t* raw2ev, uint16_t sample)
{
    int32_t e = raw2ev[sample];
    return e == INT32_MIN ? EV_AT_BLACK : e;
}

// The back-conversion of an EV index into a sample for black level `black`,
// with either inverse table:
// the index is clamped to 0 … EV_INDEX_MAX, so the result is from black + 1
// to black + 16383.
template <typename Entry>
inline uint16_t ev_to_raw(const Entry* ev2raw, int32_t ev, int32_t black)
{
    if (ev < 1)
        ev = 0;
    else if (ev > EV_INDEX_MAX)
        ev = EV_INDEX_MAX;
    return static_cast<uint16_t>(ev2raw[ev] + black);
}
