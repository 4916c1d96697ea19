// The vector kernels of the 10, 12 and 14-bit fast path, for x86-64
// processors with SSSE3 or AVX2; the build itself assumes only SSE2, and
// unpack.cpp calls a kernel only when the processor reports its extension.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

// Each unpacks groups of 8 samples of `bits` bits (10, 12 or 14; a group is
// `bits` bytes) from the start of `packed`, reading whole 16-byte blocks, so
// it takes only as many of `groups` as it can read within `packed_size`
// bytes; returns how many it unpacked.
size_t unpack_groups_ssse3(const uint8_t* packed, size_t packed_size, int bits, uint16_t* samples, size_t groups);
size_t unpack_groups_avx2(const uint8_t* packed, size_t packed_size, int bits, uint16_t* samples, size_t groups);

#endif
