// Unpacking a 1920x1080 frame at the depths cameras record, in samples per
// second, beside a frame-sized memcpy (the memory limit) and the general
// one-rotation-per-sample rule that the fast paths replace.
#include "container/image_data.h"
#include "container/unpack.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t samples = 1920 * 1080;

std::vector<uint8_t> random_packed(int bits)
{
    std::vector<uint8_t> packed(rvf_packed_buffer_bytes(samples, bits));
    std::mt19937 rng(bits);
    for (auto& b : packed)
        b = static_cast<uint8_t>(rng());
    return packed;
}

void BM_memcpy_frame(benchmark::State& state)
{
    std::vector<uint16_t> src(samples, 1), dst(samples);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), samples * 2);
        benchmark::ClobberMemory();
    }
    state.counters["samples_per_s"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_memcpy_frame);

void BM_unpack(benchmark::State& state)
{
    int bits = static_cast<int>(state.range(0));
    std::vector<uint8_t> packed = random_packed(bits);
    std::vector<uint16_t> out(samples);
    frame_headers fh{};
    fh.rawi.raw_info.bits_per_pixel = bits;
    for (auto _ : state) {
        unpack_samples(&fh, packed.data(), out.data(), samples * 2);
        benchmark::ClobberMemory();
    }
    state.counters["samples_per_s"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_unpack)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

void BM_unpack_general_rule(benchmark::State& state)
{
    int bits = static_cast<int>(state.range(0));
    std::vector<uint8_t> packed = random_packed(bits);
    std::vector<uint16_t> out(samples);
    for (auto _ : state) {
        unpack_samples_generic(packed.data(), bits, out.data(), samples);
        benchmark::ClobberMemory();
    }
    state.counters["samples_per_s"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_unpack_general_rule)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
