// The web picture of a 1920 × 1080 frame, piece by piece: the half-size
// development (alone and on a pool of 3 workers beside the caller), the whole
// picture with its histogram, and the PNG of its 960 × 540 pixels; beside
// them a pass over the frame's samples that only sums them (the least any
// development costs) in the same run. The frame is a smooth scene with
// edges and sensor noise, so that the PNG's compression has a photo's work.
#include "render/develop.h"
#include "render/picture.h"
#include "tests/dng/dng_test_frame.h"
#include "web/png_image.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

frame_headers hd_frame()
{
    frame_headers fh = test_frame();
    fh.rawi.x_res = 1920;
    fh.rawi.y_res = 1080;
    fh.rawi.raw_info.active_x1 = 0;
    fh.rawi.raw_info.active_y1 = 0;
    fh.rawi.raw_info.active_x2 = 1920;
    fh.rawi.raw_info.active_y2 = 1080;
    return fh;
}

const std::vector<uint16_t>& hd_samples()
{
    static const std::vector<uint16_t> s = [] {
        frame_headers fh = hd_frame();
        double black = fh.rawi.raw_info.black_level, range = fh.rawi.raw_info.white_level - black;
        std::mt19937 random(11);
        std::normal_distribution<double> noise(0, 12);
        std::vector<uint16_t> out(size_t{1920} * 1080);
        for (size_t y = 0; y < 1080; y++)
            for (size_t x = 0; x < 1920; x++) {
                double scene = 0.25 + 0.2 * std::sin(double(x) / 97) * std::cos(double(y) / 61) +
                               ((x / 240 + y / 180) % 2 ? 0.15 : 0);
                double gain = (y & 1) + (x & 1) == 1 ? 1.0 : 0.6;
                double v = black + scene * gain * range + noise(random);
                out[y * 1920 + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
            }
        return out;
    }();
    return s;
}

worker_pool& pool3()
{
    static worker_pool pool;
    static bool started = worker_pool_start(pool, 3) == 3;
    (void)started;
    return pool;
}

void BM_develop_half(benchmark::State& state)
{
    frame_headers fh = hd_frame();
    develop_params p = develop_params_of(fh);
    worker_pool* pool = state.range(0) ? &pool3() : nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(develop_frame(fh, p, hd_samples().data(), 2, transfer_curve::srgb, pool));
}
BENCHMARK(BM_develop_half)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_picture(benchmark::State& state)
{
    frame_headers fh = hd_frame();
    worker_pool* pool = state.range(0) ? &pool3() : nullptr;
    picture pic;
    for (auto _ : state) {
        bool ok = develop_picture(fh, nullptr, 0, hd_samples().data(), hd_samples().size(), 1280, pool, &pic);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_picture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_png(benchmark::State& state)
{
    frame_headers fh = hd_frame();
    picture pic;
    if (!develop_picture(fh, nullptr, 0, hd_samples().data(), hd_samples().size(), 1280, nullptr, &pic))
        state.SkipWithError("no picture");
    size_t bytes = 0;
    for (auto _ : state) {
        std::string png = encode_png(pic.rgb.data(), pic.width, pic.height);
        bytes = png.size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_png)->Unit(benchmark::kMillisecond);

void BM_sum_samples(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint16_t v : hd_samples())
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_sum_samples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
