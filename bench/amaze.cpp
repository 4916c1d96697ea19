// Throughput of the AMaZE demosaic on a 1920 × 1080 frame, on one worker and
// on all processors, beside a frame-sized memcpy of the three output planes.
#include "base/worker_pool.h"
#include "dualiso/amaze_demosaic.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr size_t stride = width + 16;

struct frame_planes {
    std::vector<float> data[4];
    std::vector<float*> rows[4];

    frame_planes()
    {
        for (int p = 0; p < 4; p++) {
            data[p].assign(stride * height, 0.0f);
            for (int y = 0; y < height; y++)
                rows[p].push_back(data[p].data() + y * stride);
        }
        // Smooth areas, edges and fine texture, on a 14-bit scale.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                int c = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 == 1 && x % 2 == 1) ? 2 : 1;
                float v = 4000.0f + 3000.0f * std::sin(0.013f * x + c) * std::cos(0.009f * y);
                v += ((x / 37 + y / 23) % 2) ? 2500.0f : 0.0f;
                v += 1200.0f * std::sin(2.7f * x + 0.9f * y) * (x > width / 2);
                rows[0][y][x] = v + 700.0f * c;
            }
    }
};

// The demosaic prints two progress lines per call; keep them out of the
// benchmark's report.
struct quiet_stdout {
    int saved;
    quiet_stdout() : saved(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~quiet_stdout()
    {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

// `threads` threads share the tiles: the caller and a pool of the others.
void run_demosaic(benchmark::State& state, unsigned threads)
{
    frame_planes f;
    worker_pool pool;
    worker_pool_start(pool, threads - 1);
    {
        quiet_stdout quiet;
        for (auto _ : state) {
            bool ok = amaze_demosaic(f.rows[0].data(), f.rows[1].data(), f.rows[2].data(), f.rows[3].data(), 0, 0,
                                     width, height, &pool);
            benchmark::DoNotOptimize(ok);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}

void BM_amaze_one_worker(benchmark::State& state) { run_demosaic(state, 1); }
void BM_amaze_all_processors(benchmark::State& state)
{
    run_demosaic(state, std::max(std::thread::hardware_concurrency(), 1u));
}

// Copies the three float output planes of a frame: the memory bound.
void BM_memcpy_rgb_planes(benchmark::State& state)
{
    size_t bytes = 3 * stride * height * sizeof(float);
    std::vector<char> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

} // namespace

BENCHMARK(BM_amaze_one_worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_amaze_all_processors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy_rgb_planes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
