// Unpacking a 1920x1080 frame at the depths cameras record: the general
// one-rotation-per-sample rule, each kernel of the fast path, and what
// unpack_samples picks on this processor, and a whole packed frame through
// get_image_data, beside a memcpy of the frame's 16-bit samples in the same
// run. MB counts the bytes of 16-bit samples
// written (10^6 bytes); the packed input is bits / 16 of that. x_memcpy is the
// time of one frame over the time of one frame-sized memcpy.
#include "container/image_data.h"
#include "container/unpack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t samples = 1920 * 1080;
constexpr double frame_bytes = double(samples) * 2;

std::vector<uint8_t> random_packed(int bits)
{
    std::vector<uint8_t> packed(rvf_packed_buffer_bytes(samples, bits));
    std::mt19937 rng(bits);
    for (auto& b : packed)
        b = static_cast<uint8_t>(rng());
    return packed;
}

// Seconds of one frame-sized memcpy: the median of many.
double memcpy_seconds()
{
    static const double seconds = [] {
        std::vector<uint16_t> src(samples, 1), dst(samples);
        std::vector<double> t;
        for (int r = 0; r < 401; r++) {
            auto a = std::chrono::steady_clock::now();
            std::memcpy(dst.data(), src.data(), samples * 2);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
            t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
        }
        std::nth_element(t.begin(), t.begin() + 200, t.end());
        return t[200];
    }();
    return seconds;
}

void report(benchmark::State& state)
{
    double frames = double(state.iterations());
    state.counters["MB"] = benchmark::Counter(frames * frame_bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_memcpy"] = benchmark::Counter(frames * memcpy_seconds(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_memcpy_frame(benchmark::State& state)
{
    std::vector<uint16_t> src(samples, 1), dst(samples);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), samples * 2);
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_memcpy_frame);

void BM_unpack_general_rule(benchmark::State& state)
{
    int bits = static_cast<int>(state.range(0));
    std::vector<uint8_t> packed = random_packed(bits);
    std::vector<uint16_t> out(samples);
    for (auto _ : state) {
        unpack_samples_generic(packed.data(), bits, out.data(), samples);
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_unpack_general_rule)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

// Second argument: the kernel (0 scalar, 1 SSSE3, 2 AVX2).
void BM_unpack_kernel(benchmark::State& state)
{
    int bits = static_cast<int>(state.range(0));
    auto kernel = static_cast<unpack_kernel>(state.range(1));
    if (!unpack_kernel_supported(kernel)) {
        state.SkipWithError("this processor does not run the kernel");
        return;
    }
    std::vector<uint8_t> packed = random_packed(bits);
    std::vector<uint16_t> out(samples);
    for (auto _ : state) {
        unpack_samples_fast(kernel, packed.data(), bits, out.data(), samples);
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_unpack_kernel)->ArgsProduct({{10, 12, 14}, {0, 1, 2}});

// What frame extraction runs: the best kernel, or the copy of 16 bits.
void BM_unpack_samples(benchmark::State& state)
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
    report(state);
}
BENCHMARK(BM_unpack_samples)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

// A whole packed frame through get_image_data, from a VIDF block held in
// memory, so that the figure is the staging, copying and unpacking of the
// frame without the cost of system calls.
void BM_get_image_data_packed(benchmark::State& state)
{
    int bits = static_cast<int>(state.range(0));
    std::vector<uint8_t> packed = random_packed(bits);
    std::vector<uint8_t> block(sizeof(rvf_vidf_header) + rvf_packed_bytes(samples, bits));
    std::copy(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(block.size() - sizeof(rvf_vidf_header)),
              block.begin() + sizeof(rvf_vidf_header));
    frame_headers fh{};
    fh.rawi.x_res = 1920;
    fh.rawi.y_res = 1080;
    fh.rawi.raw_info.bits_per_pixel = bits;
    fh.vidf.header.block_size = static_cast<uint32_t>(block.size());
    byte_source file = byte_source_of_memory(block.data(), block.size());
    std::vector<uint16_t> out(samples);
    for (auto _ : state) {
        if (!get_image_data(&fh, file, out.data(), samples * 2))
            state.SkipWithError("the frame did not decode");
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_get_image_data_packed)->Arg(10)->Arg(12)->Arg(14)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
