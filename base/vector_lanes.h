// Helpers for code that works on several samples at a time in the compiler's
// vector types (vector_size): the same source serves 128-bit lanes and, in
// functions compiled for AVX2, 256-bit lanes. The helpers are always inlined,
// so no vector crosses a call and the compiler's note on the calling
// convention of wide vectors never applies; it is silenced here, and in the
// files that write such helpers of their own.
#pragma once

#include <cstdint>
#include <cstring>

// The lane types: 128 bits, and 256 bits for functions compiled for AVX2.
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef uint16_t u16x16 __attribute__((vector_size(32)));
typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint32_t u32x8 __attribute__((vector_size(32)));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Lane selects, which compilers turn into the vector minimum and maximum
// (and which work on single values too).
template <typename V>
[[gnu::always_inline]] inline V lanes_min(V a, V b)
{
    return a < b ? a : b;
}

template <typename V>
[[gnu::always_inline]] inline V lanes_max(V a, V b)
{
    return a > b ? a : b;
}

// Lanes from memory of any alignment.
template <typename V>
[[gnu::always_inline]] inline V load_lanes(const void* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#pragma GCC diagnostic pop

// Whether the processor runs AVX2 code and the wide lanes are in use; false
// off x86-64.
bool cpu_has_avx2();

// Leaves the 256-bit lanes unused (false) or uses them again (true), for the
// whole process: so that the 128-bit lanes can be checked on a processor that
// has AVX2.
void use_wide_lanes(bool on);
