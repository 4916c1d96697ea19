// Unpacking packed samples. The general rule loads the 32 bits holding a
// sample's first bit and rotates the sample into place; 10, 12 and 14 bits,
// the depths cameras record, take a path whose every shift is known at
// compile time: in vector registers 8 or 16 samples at a time where the
// processor has SSSE3 or AVX2 (unpack_x86.cpp), otherwise 16 samples from the
// `bits` words they fill exactly. 16 bits is a copy of the words. All paths
// give the same samples.
#include "container/unpack.h"

#include "container/image_data.h"
#include "container/unpack_x86.h"

#include <bit>
#include <cstring>
#include <utility>

namespace {

inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sample K of a group of 16 samples of B bits held in words w[0 .. B-1].
template <int B, int K>
inline uint16_t group_sample(const uint16_t* w)
{
    constexpr int first = K * B;
    constexpr int word = first / 16;
    constexpr int shift = first % 16;
    constexpr uint32_t mask = (1u << B) - 1;
    if constexpr (shift + B <= 16)
        return static_cast<uint16_t>((w[word] >> (16 - shift - B)) & mask);
    else
        return static_cast<uint16_t>(
            (((static_cast<uint32_t>(w[word]) << 16) | w[word + 1]) >> (32 - shift - B)) & mask);
}

template <int B, size_t... K>
inline void unpack_group(const uint8_t* packed, uint16_t* out, std::index_sequence<K...>)
{
    uint16_t w[B];
    std::memcpy(w, packed, sizeof w);
    ((out[K] = group_sample<B, static_cast<int>(K)>(w)), ...);
}

// The portable kernel: 16 samples from the B words they fill, which measures
// faster in plain integer code than groups of 8 in 64-bit words.
template <int B>
void unpack_scalar(const uint8_t* packed, uint16_t* samples, size_t count)
{
    size_t groups = count / 16;
    for (size_t g = 0; g < groups; g++)
        unpack_group<B>(packed + g * B * 2, samples + g * 16, std::make_index_sequence<16>{});
    // The last partial group: its samples start on a word boundary.
    unpack_samples_generic(packed + groups * B * 2, B, samples + groups * 16, count - groups * 16);
}

}  // namespace

void unpack_samples_generic(const uint8_t* packed, int bits, uint16_t* samples, size_t count)
{
    const uint32_t mask = (1u << bits) - 1;
    for (size_t i = 0; i < count; i++) {
        uint64_t p = i * static_cast<uint64_t>(bits);
        uint32_t v = load32(packed + 2 * (p / 16));
        samples[i] = static_cast<uint16_t>(std::rotr(v, static_cast<int>((48 - p % 16 - bits) % 32)) & mask);
    }
}

bool unpack_kernel_supported(unpack_kernel kernel)
{
    switch (kernel) {
    case unpack_kernel::scalar:
        return true;
#if defined(__x86_64__)
    case unpack_kernel::ssse3:
        return __builtin_cpu_supports("ssse3");
    case unpack_kernel::avx2:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

unpack_kernel unpack_best_kernel()
{
    if (unpack_kernel_supported(unpack_kernel::avx2))
        return unpack_kernel::avx2;
    if (unpack_kernel_supported(unpack_kernel::ssse3))
        return unpack_kernel::ssse3;
    return unpack_kernel::scalar;
}

void unpack_samples_fast(unpack_kernel kernel, const uint8_t* packed, int bits, uint16_t* samples, size_t count)
{
    size_t done = 0;  // groups of 8 samples unpacked by a vector kernel
#if defined(__x86_64__)
    size_t packed_size = rvf_packed_buffer_bytes(count, bits);
    if (kernel == unpack_kernel::avx2)
        done = unpack_groups_avx2(packed, packed_size, bits, samples, count / 8);
    else if (kernel == unpack_kernel::ssse3)
        done = unpack_groups_ssse3(packed, packed_size, bits, samples, count / 8);
#endif
    // The rest starts on a word boundary: the groups whose 16-byte block
    // would pass the buffer's end, and the samples after the last group.
    const uint8_t* rest = packed + done * bits;
    switch (bits) {
    case 10: unpack_scalar<10>(rest, samples + done * 8, count - done * 8); break;
    case 12: unpack_scalar<12>(rest, samples + done * 8, count - done * 8); break;
    case 14: unpack_scalar<14>(rest, samples + done * 8, count - done * 8); break;
    default: unpack_samples_generic(packed, bits, samples, count); break;
    }
}

void unpack_samples(const frame_headers* fh, const uint8_t* packed, uint16_t* samples, size_t size_bytes)
{
    size_t count = size_bytes / 2;
    int bits = fh->rawi.raw_info.bits_per_pixel;
    switch (bits) {
    case 10:
    case 12:
    case 14:
        unpack_samples_fast(unpack_best_kernel(), packed, bits, samples, count);
        break;
    case 16:
        std::memcpy(samples, packed, count * 2);
        break;
    default:
        // Depths outside 1 to 16 describe no packing: such frames are zeros.
        if (bits >= 1 && bits <= 16)
            unpack_samples_generic(packed, bits, samples, count);
        else
            std::memset(samples, 0, count * 2);
        break;
    }
}
