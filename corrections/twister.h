// The 32-bit Mersenne Twister (period 2^19937 − 1, the parameters published
// with it): the same numbers as std::mt19937 seeded the same, with its state
// in 32-bit words, and a discard that advances the state a block of 624
// words at a time without tempering the numbers it skips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct twister {
    static constexpr int words = 624;
    uint32_t x[words];
    int next = words;  // the word the next number is tempered from; words: twist first

    explicit twister(uint32_t seed = 5489u)
    {
        x[0] = seed;
        for (int i = 1; i < words; i++)
            x[i] = 1812433253u * (x[i - 1] ^ (x[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }

    // Four words at a time: word k takes words k and k + 1 as they were and
    // word k + 397 (mod 624), which for k from 227 on is one already twisted
    // at least 227 words back, so no word of a run of four depends on
    // another of the same run.
    void twist()
    {
        constexpr int shift = 397;
        constexpr uint32_t matrix = 0x9908B0DFu;
        typedef uint32_t lanes __attribute__((vector_size(16)));
        auto mixed = [](uint32_t upper, uint32_t lower, uint32_t far) {
            const uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
            return far ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
        };
        auto mixed4 = [](lanes upper, lanes lower, lanes far) {
            const lanes y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
            const lanes odd = -(y & 1u);
            return far ^ (y >> 1) ^ (odd & matrix);
        };
        auto at = [this](int k) {
            lanes v;
            std::memcpy(&v, x + k, sizeof v);
            return v;
        };
        constexpr int first = words - shift;     // 227 words take a word not yet twisted
        constexpr int whole = first / 4 * 4;
        static_assert((words - 1 - first) % 4 == 0);
        for (int k = 0; k < whole; k += 4) {
            const lanes v = mixed4(at(k), at(k + 1), at(k + shift));
            std::memcpy(x + k, &v, sizeof v);
        }
        for (int k = whole; k < first; k++)
            x[k] = mixed(x[k], x[k + 1], x[k + shift]);
        for (int k = first; k < words - 1; k += 4) {
            const lanes v = mixed4(at(k), at(k + 1), at(k + shift - words));
            std::memcpy(x + k, &v, sizeof v);
        }
        x[words - 1] = mixed(x[words - 1], x[0], x[shift - 1]);
        next = 0;
    }

    uint32_t operator()()
    {
        if (next >= words)
            twist();
        uint32_t z = x[next++];
        z ^= z >> 11;
        z ^= (z << 7) & 0x9D2C5680u;
        z ^= (z << 15) & 0xEFC60000u;
        z ^= z >> 18;
        return z;
    }

    void discard(uint64_t n)
    {
        while (n > 0) {
            if (next >= words)
                twist();
            const uint64_t here = static_cast<uint64_t>(words - next);
            const uint64_t take = n < here ? n : here;
            next += static_cast<int>(take);
            n -= take;
        }
    }
};
