// The log-ratio bins of the stripe measurement: bin k of a ratio q stands for
// q = 2^((k − 32768) / 32768), and a ratio falls in the bin
//     trunc(log2(q) × 65536 × 0.5 + 32768), clamped to 0 … 65535,
// with log2 taken in double precision of the ratio held as a float.
//
// Every bin from 1 to 65534 lies between the ratios 0.5 and 2, where floats
// are 2^24 apart per doubling. A table of runs of 128 consecutive floats (each
// run narrower than a bin, so the bin steps at most once inside it) holds the
// bin of a run's first float and where inside the run the bin steps up; the
// bin of any float there is then a look-up and a comparison. The table is
// built from the definition on first use (a few milliseconds), and only read
// afterwards.
#pragma once

#include <cstdint>

#include <bit>
#include <memory>

// The bin of `ratio` by its definition above.
int ratio_bin_of_definition(float ratio);

struct ratio_bin_table {
    static constexpr int run_bits = 7;               // runs of 128 floats
    static constexpr uint32_t first_bits = 0x3F000000u;  // 0.5f
    static constexpr uint32_t end_bits = 0x40000000u;    // 2.0f
    static constexpr uint32_t runs = (end_bits - first_bits) >> run_bits;
    // Per run: the bin of its first float in the low 16 bits, and above them
    // the offset of its first float in the next bin (128 if none).
    std::unique_ptr<uint32_t[]> run;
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
    const uint32_t run = t.run[at >> ratio_bin_table::run_bits];
    return static_cast<int>((run & 0xFFFFu) + ((at & ((1u << ratio_bin_table::run_bits) - 1)) >= (run >> 16) ? 1 : 0));
}
