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
