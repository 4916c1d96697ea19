// Vector unpacking of 10, 12 and 14-bit samples. A group of 8 samples of B
// bits fills B bytes; sample k begins at stream bit p = k × B, in word
// w = p / 16 at s = p mod 16 bits below its top. Its B bits are the top B bits
// of the 16-bit value
//     (word[w] << s) | (word[w + 1] >> (16 - s)),
// so one block of 16 bytes holds everything the group needs (word[w + 1] of
// the last sample is at most byte 15). Two byte shuffles put word[w] and
// word[w + 1] into each sample's 16-bit lane; multiplying both by 2^s gives
// the two shifted parts, as the low and the high half of the products; one
// shift right by 16 - B leaves the sample. Every constant depends only on B.
#include "container/unpack_x86.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

namespace {

// The byte shuffle that puts word[w + next] of sample k into lane k.
constexpr std::array<uint8_t, 16> word_shuffle(int bits, int next)
{
    std::array<uint8_t, 16> m{};
    for (int k = 0; k < 8; k++) {
        int w = k * bits / 16 + next;
        m[2 * k] = static_cast<uint8_t>(2 * w);
        m[2 * k + 1] = static_cast<uint8_t>(2 * w + 1);
    }
    return m;
}

// 2^s for sample k in lane k.
constexpr std::array<uint16_t, 8> lane_scales(int bits)
{
    std::array<uint16_t, 8> m{};
    for (int k = 0; k < 8; k++)
        m[k] = static_cast<uint16_t>(1u << (k * bits % 16));
    return m;
}

template <int B>
constexpr std::array<uint8_t, 16> first_words = word_shuffle(B, 0);
template <int B>
constexpr std::array<uint8_t, 16> second_words = word_shuffle(B, 1);
template <int B>
constexpr std::array<uint16_t, 8> scales = lane_scales(B);

// Groups whose 16-byte block starts at g × B and ends within `packed_size`.
inline size_t loadable_groups(int bits, size_t packed_size, size_t groups)
{
    if (packed_size < 16)
        return 0;
    size_t n = (packed_size - 16) / static_cast<size_t>(bits) + 1;
    return n < groups ? n : groups;
}

inline __m128i load128(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

template <int B>
__attribute__((target("ssse3"))) inline __m128i group_128(__m128i block)
{
    const __m128i scale = load128(scales<B>.data());
    __m128i high = _mm_mullo_epi16(_mm_shuffle_epi8(block, load128(first_words<B>.data())), scale);
    __m128i low = _mm_mulhi_epu16(_mm_shuffle_epi8(block, load128(second_words<B>.data())), scale);
    return _mm_srli_epi16(_mm_or_si128(high, low), 16 - B);
}

template <int B>
__attribute__((target("ssse3"))) size_t groups_ssse3(const uint8_t* packed, size_t packed_size, uint16_t* samples,
                                                     size_t groups)
{
    size_t n = loadable_groups(B, packed_size, groups);
    for (size_t g = 0; g < n; g++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * g), group_128<B>(load128(packed + g * B)));
    return n;
}

// Two groups per step, one in each 128-bit half; the shuffles stay within
// their half, as the instruction does.
template <int B>
__attribute__((target("avx2"))) size_t groups_avx2(const uint8_t* packed, size_t packed_size, uint16_t* samples,
                                                   size_t groups)
{
    size_t n = loadable_groups(B, packed_size, groups);
    const __m256i first = _mm256_broadcastsi128_si256(load128(first_words<B>.data()));
    const __m256i second = _mm256_broadcastsi128_si256(load128(second_words<B>.data()));
    const __m256i scale = _mm256_broadcastsi128_si256(load128(scales<B>.data()));
    size_t g = 0;
    for (; g + 2 <= n; g += 2) {
        const uint8_t* p = packed + g * B;
        __m256i block = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), load128(p + B), 1);
        __m256i high = _mm256_mullo_epi16(_mm256_shuffle_epi8(block, first), scale);
        __m256i low = _mm256_mulhi_epu16(_mm256_shuffle_epi8(block, second), scale);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + 8 * g),
                            _mm256_srli_epi16(_mm256_or_si256(high, low), 16 - B));
    }
    if (g < n)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * g), group_128<B>(load128(packed + g * B)));
    return n;
}

}  // namespace

size_t unpack_groups_ssse3(const uint8_t* packed, size_t packed_size, int bits, uint16_t* samples, size_t groups)
{
    switch (bits) {
    case 10: return groups_ssse3<10>(packed, packed_size, samples, groups);
    case 12: return groups_ssse3<12>(packed, packed_size, samples, groups);
    case 14: return groups_ssse3<14>(packed, packed_size, samples, groups);
    default: return 0;
    }
}

size_t unpack_groups_avx2(const uint8_t* packed, size_t packed_size, int bits, uint16_t* samples, size_t groups)
{
    switch (bits) {
    case 10: return groups_avx2<10>(packed, packed_size, samples, groups);
    case 12: return groups_avx2<12>(packed, packed_size, samples, groups);
    case 14: return groups_avx2<14>(packed, packed_size, samples, groups);
    default: return 0;
    }
}

#endif
