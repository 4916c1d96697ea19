// Cost of each raw correction on a 1920 × 1080 frame, and the same as a
// multiple of a frame-sized memcpy measured in this run (counter x_memcpy).
// The last argument of each correction that shares its rows out is the
// number of render workers beside the calling thread (0: the caller alone,
// without a pool); times are wall-clock.
#include "base/worker_pool.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/focus_pixels.h"
#include "corrections/frame_view_of.h"
#include "corrections/pattern_noise.h"
#include "corrections/raw2ev.h"
#include "corrections/stripes.h"
#include "tests/support/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
constexpr size_t N = size_t(W) * H;

// A 16-bit binary PGM of W × H raw samples (rvfframe writes one from a
// recording), or nothing when the file is not one.
std::vector<uint16_t> read_pgm(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::vector<uint8_t> bytes(N * 2);
    if (magic != "P5" || w != W || h != H || max != 65535 || !in.read(reinterpret_cast<char*>(bytes.data()), N * 2))
        return {};
    std::vector<uint16_t> f(N);
    for (size_t i = 0; i < N; i++)
        f[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return f;
}

// A textured scene in raw units with noise, black 2048, white 15000; or the
// frame of a real recording, from the PGM that BENCH_FRAME_PGM names.
const std::vector<uint16_t>& scene()
{
    static const std::vector<uint16_t> frame = [] {
        if (const char* path = std::getenv("BENCH_FRAME_PGM")) {
            std::vector<uint16_t> f = read_pgm(path);
            if (f.empty()) {
                std::fprintf(stderr, "%s: not a %dx%d 16-bit PGM\n", path, W, H);
                std::exit(1);
            }
            return f;
        }
        std::vector<uint16_t> f(N);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 6.0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const double v = 3000 + 2500 * (1 + std::sin(x / 37.0) * std::cos(y / 23.0)) +
                                 (x % 2 == y % 2 ? 400 : 0);
                f[size_t(y) * W + x] = static_cast<uint16_t>(v + noise(rng));
            }
        return f;
    }();
    return frame;
}

frame_headers headers()
{
    frame_headers fh{};
    fh.rawi.x_res = W;
    fh.rawi.y_res = H;
    fh.rawi.raw_info.black_level = 2048;
    fh.rawi.raw_info.white_level = 15000;
    fh.rawi.raw_info.bits_per_pixel = 14;
    fh.rawi.raw_info.raw_width = W;
    fh.rawi.raw_info.raw_height = H;
    fh.rawi.raw_info.raw_frame_size = int32_t(N * 14 / 8);
    fh.idnt.camera_model = 0x80000331;
    return fh;
}

// Seconds of one frame memcpy: the median of many.
double memcpy_seconds()
{
    static const double seconds = [] {
        std::vector<uint16_t> dst(N);
        std::vector<double> t;
        for (int r = 0; r < 200; r++) {
            const auto a = std::chrono::steady_clock::now();
            std::memcpy(dst.data(), scene().data(), N * 2);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
            t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
        }
        std::nth_element(t.begin(), t.begin() + 100, t.end());
        return t[100];
    }();
    return seconds;
}

void report(benchmark::State& state)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
    state.counters["x_memcpy"] = benchmark::Counter(double(state.iterations()) * memcpy_seconds(),
                                                    benchmark::Counter::kIsRate |
                                                        benchmark::Counter::kInvert);
}

// Runs `correct` on a fresh copy of the scene per iteration; the copy is not timed.
template <typename F>
void run(benchmark::State& state, F correct)
{
    get_raw2ev(0);
    get_ev2raw();
    std::vector<uint16_t> frame(N);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(scene().begin(), scene().end(), frame.begin());
        state.ResumeTiming();
        correct(frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    report(state);
}

void BM_memcpy(benchmark::State& state)
{
    std::vector<uint16_t> dst(N);
    for (auto _ : state) {
        std::memcpy(dst.data(), scene().data(), N * 2);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

void BM_fix_bad_pixels(benchmark::State& state)
{
    const frame_headers fh = headers();
    const bool aggressive = state.range(0) != 0;
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(1)));
    run(state, [&](uint16_t* s) { fix_bad_pixels(frame_view_of(fh, s), aggressive, false, &workers); });
}

// A map in the working directory with a focus pixel pair every 12 columns of
// every 10th row, about 35 000 pixels.
void BM_fix_focus_pixels(benchmark::State& state)
{
    scratch_dir dir;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    {
        std::ofstream map("80000331_1920x1080.fpm");
        for (int y = 0; y < H; y += 10)
            for (int x = 4 + (y / 10 % 2) * 6; x < W; x += 12)
                map << x << " " << y << "\n" << x + 1 << " " << y + 1 << "\n";
    }
    const frame_headers fh = headers();
    const int fd = dup(1);
    std::fflush(stdout);
    dup2(open("/dev/null", O_WRONLY), 1);
    {
        focus_map_cache maps;
        const frame_on_sensor where = frame_on_sensor_of(fh);
        run(state, [&](uint16_t* s) { fix_focus_pixels(maps, frame_view_of(fh, s), where, false); });
    }
    std::fflush(stdout);
    dup2(fd, 1);
    close(fd);
    std::filesystem::current_path(old);
}

void BM_chroma_smooth_frame(benchmark::State& state)
{
    const frame_headers fh = headers();
    const int method = int(state.range(0));
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(1)));
    run(state, [&](uint16_t* s) { chroma_smooth_frame(frame_view_of(fh, s), method, &workers); });
}

void BM_compute_stripe_factors(benchmark::State& state)
{
    const frame_headers fh = headers();
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(0)));
    run(state, [&](uint16_t* s) {
        stripe_record r{};
        compute_stripe_factors(frame_view_of(fh, s), fh.rawi.raw_info.raw_frame_size, &r, &workers);
        benchmark::DoNotOptimize(r.factors);
    });
}

void BM_apply_stripe_factors(benchmark::State& state)
{
    const frame_headers fh = headers();
    stripe_record r{};
    r.needs_correction = true;
    const int32_t f[8] = {65536, 65536, 66000, 65000, 65800, 65300, 66100, 65200};
    std::copy(f, f + 8, r.factors);
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(0)));
    run(state, [&](uint16_t* s) { apply_stripe_factors(frame_view_of(fh, s), &r, &workers); });
}

// Chroma smoothing 2×2 followed by the stripe gains: one after the other
// over the whole frame (fused 0), or the gains applied to each band of rows
// as the smoothing is done with it (fused 1), as a frame after a recording's
// first is rendered.
void BM_chroma_then_stripes(benchmark::State& state)
{
    const frame_headers fh = headers();
    stripe_record r{};
    r.needs_correction = true;
    const int32_t f[8] = {65536, 65536, 66000, 65000, 65800, 65300, 66100, 65200};
    std::copy(f, f + 8, r.factors);
    const bool fused = state.range(0) != 0;
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(1)));
    run(state, [&](uint16_t* s) {
        const frame_view v = frame_view_of(fh, s);
        if (fused) {
            chroma_smooth_frame(v, 2, &workers,
                                [&](int64_t begin, int64_t end) { apply_stripe_factors_to_rows(v, &r, begin, end); });
        } else {
            chroma_smooth_frame(v, 2, &workers);
            apply_stripe_factors(v, &r, &workers);
        }
    });
}

// Bad pixels, chroma smoothing 2×2 and the stripe gains, as a frame after a
// recording's first is rendered with --bad-pix --cs2x2 --stripes: one after
// the other over the whole frame (fused 0), or band by band in one pass
// (fused 1).
void BM_bad_pixels_chroma_stripes(benchmark::State& state)
{
    const frame_headers fh = headers();
    stripe_record r{};
    r.needs_correction = true;
    const int32_t f[8] = {65536, 65536, 66000, 65000, 65800, 65300, 66100, 65200};
    std::copy(f, f + 8, r.factors);
    const bool fused = state.range(0) != 0;
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(1)));
    run(state, [&](uint16_t* s) {
        const frame_view v = frame_view_of(fh, s);
        const auto gains = [&](int64_t begin, int64_t end) { apply_stripe_factors_to_rows(v, &r, begin, end); };
        if (fused) {
            const row_steps repair = bad_pixel_row_steps(v, false, false);
            chroma_smooth_frame(v, 2, &workers, gains, &repair);
        } else {
            fix_bad_pixels(v, false, false, &workers);
            chroma_smooth_frame(v, 2, &workers, gains);
        }
    });
}

void BM_fix_pattern_noise_frame(benchmark::State& state)
{
    const frame_headers fh = headers();
    const int fd = dup(1);
    std::fflush(stdout);
    dup2(open("/dev/null", O_WRONLY), 1);
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(0)));
    run(state, [&](uint16_t* s) { fix_pattern_noise_frame(frame_view_of(fh, s), &workers); });
    std::fflush(stdout);
    dup2(fd, 1);
    close(fd);
}

void BM_deflicker_frame(benchmark::State& state)
{
    const frame_headers fh = headers();
    run(state, [&](uint16_t* s) { benchmark::DoNotOptimize(deflicker_frame(frame_view_of(fh, s), 4000)); });
}

// 0, 4 and 8 workers, in wall-clock milliseconds.
void for_worker_counts(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(4)->Arg(8)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fix_bad_pixels)
    ->ArgsProduct({{0, 1}, {0, 4, 8}})
    ->ArgNames({"aggressive", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_fix_focus_pixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chroma_smooth_frame)
    ->ArgsProduct({{2, 3, 5}, {0, 4, 8}})
    ->ArgNames({"method", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_compute_stripe_factors)->Apply(for_worker_counts);
BENCHMARK(BM_apply_stripe_factors)->Apply(for_worker_counts);
BENCHMARK(BM_chroma_then_stripes)
    ->ArgsProduct({{0, 1}, {0, 4, 8}})
    ->ArgNames({"fused", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_bad_pixels_chroma_stripes)
    ->ArgsProduct({{0, 1}, {0, 4, 8}})
    ->ArgNames({"fused", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_fix_pattern_noise_frame)->Apply(for_worker_counts);
BENCHMARK(BM_deflicker_frame)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
