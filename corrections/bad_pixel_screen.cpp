// The screen keeps the two or three largest neighbours of every lane by
// insertion (a new value pushes the smaller ones down), all in unsigned
// 16-bit lanes: the distances from black stay below 16384, so four times one
// still fits.
#include "corrections/bad_pixel_screen.h"

#include "base/vector_lanes.h"

#include <algorithm>
#include <cstring>

namespace {

// Must not exceed cold_margin and hot_margin in corrections/bad_pixels.cpp: with a wider margin
// here, samples the repair would change would be left off the list.
constexpr int margin = 96;      // the repair's cold and hot margins
constexpr int ev_span = 16383;  // samples above black + 16383 read its EV index
constexpr int rounding = 8;

struct limits {
    uint16_t cold_below;  // samples below this are cold
    uint16_t warm_above;  // samples up to this are never hot
    uint16_t black;
    uint16_t top;
};

// The cold limit stops at 0 instead of wrapping: with black 50 it is 0, and no unsigned sample
// lies below it. The sums need a black level of at most 49152, since 49152 + 16383 = 65535 is the
// last value that fits.
limits limits_of(const bad_pixel_levels& l)
{
    return {static_cast<uint16_t>(l.black > margin ? l.black - margin : 0), static_cast<uint16_t>(l.black + margin),
            l.black, static_cast<uint16_t>(l.black + ev_span)};
}

// The scalar form of the test in screen_lanes; a change to one must be made in the other, or the
// two paths list different samples. step_pitch must be positive, as a zero step would never end
// the row loop.
bool may_change(const uint16_t* row, ptrdiff_t step_pitch, int x, const limits& k, bool aggressive)
{
    int n1 = 0;
    int n2 = 0;
    int n3 = 0;
    for (ptrdiff_t dy = -step_pitch; dy <= step_pitch; dy += step_pitch)
        for (int dx = -2; dx <= 2; dx += 2) {
            if (dx == 0 && dy == 0)
                continue;
            const int v = row[dy + x + dx];
            // Updated from third to first, so that each step still sees the old value of the rank
            // above. Neighbours 5, 9, 7 leave n1 = 9, n2 = 7, n3 = 5.
            n3 = std::max(n3, std::min(n2, v));
            n2 = std::max(n2, std::min(n1, v));
            n1 = std::max(n1, v);
        }
    const int p = row[x];
    if (p < k.cold_below)
        return true;
    if (p <= k.warm_above)
        return false;
    const int pc = std::min<int>(p, k.top) - k.black;
    const int n = aggressive ? n3 : n2;
    // A neighbour at or below black counts as distance 0, so any sample that got past the warm
    // test is then listed.
    const int d = n > k.black ? std::min<int>(n, k.top) - k.black : 0;
    // With black 2048, p 6048 and n2 3048 the distances are 4000 and 1000: 4000 < 4008 lists the
    // sample. With n2 3050 it is 4008 < 4008, and the sample is left out.
    return (d << (aggressive ? 1 : 2)) < pc + rounding;
}

size_t screen_one_by_one(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end, const limits& k,
                         bool aggressive, int32_t* xs)
{
    size_t n = 0;
    for (int x = begin; x < end; x++)
        if (may_change(row, step_pitch, x, k, aggressive))
            xs[n++] = x;
    return n;
}

// The lane helpers are always inlined (base/vector_lanes.h); the compiler's
// note on wide vectors comes at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename V, bool Aggressive>
[[gnu::always_inline]] inline size_t screen_lanes(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end,
                                                  const limits& k, int32_t* xs)
{
    constexpr int lanes = sizeof(V) / sizeof(uint16_t);
    if (end - begin < lanes)
        return screen_one_by_one(row, step_pitch, begin, end, k, Aggressive, xs);
    const V zero{};
    const V cold_below = zero + k.cold_below;
    const V warm_above = zero + k.warm_above;
    const V black = zero + k.black;
    const V top = zero + k.top;
    const V round = zero + static_cast<uint16_t>(rounding);
    size_t n = 0;
    int done = begin;  // samples before this one are screened
    for (int x = begin; done < end; x += lanes) {
        // The last window ends at `end`, over samples already screened.
        x = std::min(x, end - lanes);
        V n1 = zero;
        V n2 = zero;
        V n3 = zero;
        // Unrolled, so that the eight loads and their order statistics are
        // one straight run of lane operations.
#pragma GCC unroll 3
        for (int ky = -1; ky <= 1; ky++)
#pragma GCC unroll 3
            for (int dx = -2; dx <= 2; dx += 2) {
                if (dx == 0 && ky == 0)
                    continue;
                const V v = load_lanes<V>(row + ky * step_pitch + x + dx);
                if constexpr (Aggressive)
                    n3 = lanes_max(n3, lanes_min(n2, v));
                n2 = lanes_max(n2, lanes_min(n1, v));
                n1 = lanes_max(n1, v);
            }
        const V p = load_lanes<V>(row + x);
        const V pc = lanes_min(p, top) - black;
        const V nk = Aggressive ? n3 : n2;
        const V d = static_cast<V>(nk > black) & (lanes_min(nk, top) - black);
        const V hot = static_cast<V>((d << (Aggressive ? 1 : 2)) < pc + round);
        const V may = static_cast<V>(p < cold_below) | (static_cast<V>(p > warm_above) & hot);
        uint64_t words[sizeof(V) / 8];
        std::memcpy(words, &may, sizeof may);
        uint64_t any = 0;
        for (uint64_t w : words)
            any |= w;
        if (any) {
            uint16_t lane[lanes];
            std::memcpy(lane, &may, sizeof may);
            for (int i = std::max(0, done - x); i < lanes; i++)
                if (lane[i])
                    xs[n++] = x + i;
        }
        done = x + lanes;
    }
    return n;
}

size_t screen_8(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end, const limits& k, bool aggressive,
                int32_t* xs)
{
    return aggressive ? screen_lanes<u16x8, true>(row, step_pitch, begin, end, k, xs)
                      : screen_lanes<u16x8, false>(row, step_pitch, begin, end, k, xs);
}

#if defined(__x86_64__)
// The always-inlined template is compiled here with AVX2 enabled, so this may be called only after
// cpu_has_avx2 has returned true.
__attribute__((target("avx2"))) size_t screen_16(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end,
                                                 const limits& k, bool aggressive, int32_t* xs)
{
    return aggressive ? screen_lanes<u16x16, true>(row, step_pitch, begin, end, k, xs)
                      : screen_lanes<u16x16, false>(row, step_pitch, begin, end, k, xs);
}

#endif

} // namespace

size_t screen_bad_pixels(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end, const bad_pixel_levels& levels,
                         int32_t* xs, bool vector)
{
    const limits k = limits_of(levels);
    if (!vector)
        return screen_one_by_one(row, step_pitch, begin, end, k, levels.aggressive, xs);
#if defined(__x86_64__)
    if (cpu_has_avx2())
        return screen_16(row, step_pitch, begin, end, k, levels.aggressive, xs);
#endif
    return screen_8(row, step_pitch, begin, end, k, levels.aggressive, xs);
}
