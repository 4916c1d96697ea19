// The log-ratio bins of the stripe measurement: bin k of a ratio q stands for
// q = 2^((k − 32768) / 32768), and a ratio falls in the bin
//     trunc(log2(q) × 65536 × 0.5 + 32768), clamped to 0 … 65535,
// with log2 taken in double precision of the ratio held as a float.
//
// Every bin from 1 to 65534 lies between the ratios 0.5 and 2, where floats
// are 2^24 apart per doubling. The table cuts them into runs of 128
// consecutive floats, each narrower than a bin, so that the bin steps at most
// once inside a run and at most once from one run to the next. It holds, per
// run, where inside the run the bin steps up and how far the bin of its first
// float is above that of its block of 256 runs, and per block that bin; the
// bin of any float there is then two look-ups in tables small enough to stay
// in the processor's cache. The table is built from the definition on first
// use (about ten milliseconds, once per process), and only read afterwards.
#pragma once

#include <cstdint>

#include <bit>
#include <memory>

// The bin of `ratio` by its definition above.
int ratio_bin_of_definition(float ratio);

struct ratio_bin_table {
    static constexpr int run_bits = 7;                   // runs of 128 floats
    static constexpr int block_bits = 8;                 // blocks of 256 runs
    static constexpr uint32_t first_bits = 0x3F000000u;  // 0.5f
    static constexpr uint32_t end_bits = 0x40000000u;    // 2.0f
    static constexpr uint32_t runs = (end_bits - first_bits) >> run_bits;
    static constexpr uint32_t blocks = runs >> block_bits;
    std::unique_ptr<uint16_t[]> block;  // the bin of each block's first float
    // Per run: in the low byte the offset of its first float in the next bin
    // (128 if none); in the high byte its first float's bin less its block's.
    std::unique_ptr<uint16_t[]> run;
    bool usable = false;  // false (no memory): every bin by the definition
};

// The table, built by the first call (thread-safe).
const ratio_bin_table& ratio_bins();

// The bin of `ratio` by the definition, from the table from 0.5 to 2.
inline int ratio_bin(const ratio_bin_table& t, float ratio)
{
    const uint32_t bits = std::bit_cast<uint32_t>(ratio);
    if (bits < ratio_bin_table::first_bits || bits >= ratio_bin_table::end_bits || !t.usable)
        return ratio_bin_of_definition(ratio);
    const uint32_t at = bits - ratio_bin_table::first_bits;
    const uint32_t r = at >> ratio_bin_table::run_bits;
    const uint32_t run = t.run[r];
    const uint32_t inside = (at & ((1u << ratio_bin_table::run_bits) - 1)) >= (run & 0xFFu) ? 1 : 0;
    return static_cast<int>(t.block[r >> ratio_bin_table::block_bits] + (run >> 8) + inside);
}
