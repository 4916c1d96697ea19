// Bit unpacking of packed samples: the payload's 16-bit little-endian words
// form one bit stream, most significant bit of each word first, and sample i
// is the `bits` bits starting at stream bit i × bits.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes that `samples` packed samples of `bits` bits occupy, in whole words.
inline uint64_t rvf_packed_bytes(uint64_t samples, int bits)
{
    return (samples * static_cast<uint64_t>(bits) + 15) / 16 * 2;
}

// Room that unpacking reads from: the packed size plus two words of slack,
// so that the 32-bit load of the last sample stays inside the buffer.
inline uint64_t rvf_packed_buffer_bytes(uint64_t samples, int bits)
{
    return rvf_packed_bytes(samples, bits) + 4;
}

// The rule itself, one 32-bit load, rotation and mask per sample, for every
// `bits` from 1 to 16. `packed` holds rvf_packed_buffer_bytes(count, bits).
void unpack_samples_generic(const uint8_t* packed, int bits, uint16_t* samples, size_t count);

// The fast path of 10, 12 and 14 bits works on groups of samples that fill
// a whole number of words, so that every group has the same layout and all
// its shifts are constants. A kernel unpacks whole groups: a portable one in
// plain integer code (16 samples from `bits` words), and on x86-64 two that
// unpack groups of 8 samples (`bits` bytes) one or two at a time in vector
// registers; unpack_samples takes the fastest the processor runs.
enum class unpack_kernel { scalar, ssse3, avx2 };

// True when this processor can run the kernel.
bool unpack_kernel_supported(unpack_kernel kernel);

// The fastest kernel this processor runs.
unpack_kernel unpack_best_kernel();

// Unpacks `count` samples of `bits` bits (10, 12 or 14) with a supported
// kernel; the samples after the last whole group follow the general rule.
// `packed` holds rvf_packed_buffer_bytes(count, bits); the output equals
// unpack_samples_generic's for every input.
void unpack_samples_fast(unpack_kernel kernel, const uint8_t* packed, int bits, uint16_t* samples,
                         size_t count);
