#include "corrections/ratio_bins.h"

#include <cmath>
#include <new>

namespace {

constexpr int bins = 65536;
constexpr int run_length = 1 << ratio_bin_table::run_bits;

float float_of(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// Built from the definition: the bin at the first and last float of each
// run, and where it steps between them (the bins of floats grow with the
// float: log2 of neighbouring floats differs far more than its rounding). A
// run whose ends differ by more than one bin, or a run whose first float is
// more than one bin above the previous run's, would make the table unusable;
// then every ratio goes by the definition.
ratio_bin_table build_table()
{
    ratio_bin_table t;
    constexpr uint32_t runs = ratio_bin_table::runs;
    t.block.reset(new (std::nothrow) uint16_t[ratio_bin_table::blocks]);
    t.run.reset(new (std::nothrow) uint16_t[runs]);
    if (!t.block || !t.run)
        return t;
    int previous = 0;
    for (uint32_t r = 0; r < runs; r++) {
        const uint32_t base = ratio_bin_table::first_bits + (r << ratio_bin_table::run_bits);
        const int low = ratio_bin_of_definition(float_of(base));
        const int high = ratio_bin_of_definition(float_of(base + run_length - 1));
        if (high - low > 1 || high < low || (r > 0 && (low < previous || low - previous > 1)))
            return t;
        previous = low;
        if (r % (1u << ratio_bin_table::block_bits) == 0)
            t.block[r >> ratio_bin_table::block_bits] = static_cast<uint16_t>(low);
        // At most 255 runs after the block's first, each at most one bin up.
        const uint32_t above = static_cast<uint32_t>(low - t.block[r >> ratio_bin_table::block_bits]);
        uint32_t step = run_length;
        if (high != low) {
            // The first offset in the higher bin: in (lo, hi], lo in the lower.
            uint32_t lo = 0;
            uint32_t hi = run_length - 1;
            while (hi - lo > 1) {
                const uint32_t mid = (lo + hi) / 2;
                if (ratio_bin_of_definition(float_of(base + mid)) == high)
                    hi = mid;
                else
                    lo = mid;
            }
            step = hi;
        }
        t.run[r] = static_cast<uint16_t>(above << 8 | step);
    }
    t.usable = true;
    return t;
}

} // namespace

int ratio_bin_of_definition(float ratio)
{
    const double bin = std::trunc(std::log2(static_cast<double>(ratio)) * 65536 * 0.5 + 32768);
    return bin < 1 ? 0 : bin > bins - 1 ? bins - 1 : static_cast<int>(bin);
}

const ratio_bin_table& ratio_bins()
{
    static const ratio_bin_table t = build_table();
    return t;
}
