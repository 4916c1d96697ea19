// Header writes per second, beside a 65536-byte memcpy (the least any header
// producer costs) in the same run.
#include "dng/dng_header.h"
#include "tests/dng/dng_test_frame.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void BM_write_dng_header(benchmark::State& state)
{
    std::vector<uint8_t> dest(DNG_HEADER_SIZE);
    frame_headers fh = test_frame();
    // A fractional rate, so that the time code takes its drop-frame path.
    fh.file_header.fps_numerator = 24000;
    fh.file_header.fps_denominator = 1001;
    fh.wbal.wb_mode = static_cast<uint32_t>(state.range(0));
    fh.wbal.kelvin = 5000;
    fh.wbal.gain_red = 2048;
    fh.wbal.gain_green = 1024;
    fh.wbal.gain_blue = 1600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_dng_header(&fh, dest.data(), dest.size(), 0.0, "/A001.RVF"));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_dng_header)->Arg(6)->Arg(0);

static void BM_memcpy_header(benchmark::State& state)
{
    // Source and destination 2 KiB apart modulo 4 KiB, so the copy does not
    // suffer from 4K aliasing of loads and stores.
    std::vector<uint8_t> buffer(2 * DNG_HEADER_SIZE + 2048, 1);
    const uint8_t* src = buffer.data();
    uint8_t* dest = buffer.data() + DNG_HEADER_SIZE + 2048;
    for (auto _ : state) {
        std::memcpy(dest, src, DNG_HEADER_SIZE);
        benchmark::DoNotOptimize(dest);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_memcpy_header);

BENCHMARK_MAIN();
