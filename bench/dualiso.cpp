// Dual-ISO preview and full reconstruction of one 1920 × 1080 frame, next to
// one AMaZE pass over the same frame's mosaic (as the edge-directed
// interpolation runs it) and a frame-sized memcpy, all in one run, so that
// the figures read as ratios. The frame is a synthetic dual-ISO scene (ISO
// 100 and 800 rows, shot and read noise); each iteration starts from it. The
// last argument is the number of render workers beside the calling thread
// (0: the caller alone, without a pool). The reconstruction's last step, the
// merge of the samples read, also runs alone, beside its form that weighs
// one estimate at a time.
#include "base/worker_pool.h"
#include "corrections/frame_view_of.h"
#include "corrections/raw2ev.h"
#include "dualiso/amaze_demosaic.h"
#include "dualiso/dual_iso.h"
#include "dualiso/fidelity.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int black = 2048;
constexpr int white = 15000;

std::vector<uint16_t> dual_frame()
{
    std::vector<uint16_t> frame(size_t(width) * height);
    std::mt19937 rng(1);
    std::normal_distribution<double> unit(0.0, 1.0);
    const double gain = (white - black) / 40000.0;
    for (int y = 0; y < height; y++) {
        const bool bright = y % 4 >= 2;
        for (int x = 0; x < width; x++) {
            const double u = double(x) / width, v = double(y) / height;
            const double t = 1.5 * std::exp2(-10 * u) * (1 + 0.3 * std::sin(20 * u + 13 * v)) *
                             ((x + y) % 2 ? 1.0 : 0.6);
            const double e = std::max(0.0, t * 40000 + std::sqrt(t * 40000) * unit(rng));
            const double dn = e * gain * (bright ? 8 : 1) + unit(rng) * (bright ? 12 : 6);
            frame[size_t(y) * width + x] = uint16_t(std::clamp(std::round(dn) + black, 0.0, double(white)));
        }
    }
    return frame;
}

frame_headers headers()
{
    frame_headers fh{};
    fh.rawi.x_res = width;
    fh.rawi.y_res = height;
    rvf_raw_info& raw = fh.rawi.raw_info;
    raw.raw_width = raw.raw_pitch = raw.active_x2 = width;
    raw.raw_height = raw.active_y2 = height;
    raw.black_level = black;
    raw.white_level = white;
    return fh;
}

// Progress lines of the image processing go to standard output; keep them
// out of the benchmark's table.
struct quiet_stdout {
    int saved = -1;
    quiet_stdout()
    {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~quiet_stdout()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }
};

const std::vector<uint16_t>& input()
{
    static const std::vector<uint16_t> frame = dual_frame();
    return frame;
}

void set_samples(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint16_t> out(input().size());
    for (auto _ : state) {
        std::memcpy(out.data(), input().data(), input().size() * 2);
        benchmark::ClobberMemory();
    }
    set_samples(state);
}

void BM_AmazePass(benchmark::State& state)
{
    const size_t stride = width + 16;
    std::vector<float> planes(4 * stride * height);
    std::vector<float*> rows(4 * height);
    for (size_t p = 0; p < 4; p++)
        for (size_t y = 0; y < height; y++)
            rows[p * height + y] = planes.data() + (p * height + y) * stride;
    for (size_t y = 0; y < height; y++)
        for (size_t x = 0; x < width; x++)
            rows[y][x] = float((input()[y * width + x] & 0x3FFF) * 64);
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(0)));
    quiet_stdout quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(amaze_demosaic(rows.data(), rows.data() + height, rows.data() + 2 * height,
                                                rows.data() + 3 * height, 0, 0, width, height, &workers));
    }
    set_samples(state);
}

void BM_Preview(benchmark::State& state)
{
    std::vector<uint16_t> frame;
    focus_map_cache maps;
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(0)));
    quiet_stdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        frame = input();
        const frame_headers fh = headers();
        frame_view view = frame_view_of(fh, frame.data());
        state.ResumeTiming();
        if (!dual_iso_preview(maps, view, frame_on_sensor_of(fh), &workers))
            state.SkipWithError("preview rejected the frame");
    }
    set_samples(state);
}

// Arguments: interpolation method (0 edge-directed, 1 mean23), chroma method,
// workers. The full-resolution image and the alias map are on.
void BM_Reconstruct(benchmark::State& state)
{
    get_raw2ev_double(0);
    get_raw2ev(0);
    get_ev2raw();
    std::vector<uint16_t> frame;
    // One record for the run, as a mount keeps one: the tables are built for
    // the first frame only, which is not timed.
    dual_iso_tables tables;
    focus_map_cache maps;
    worker_pool workers;  // without threads for 0: every band on the caller
    worker_pool_start(workers, static_cast<unsigned>(state.range(2)));
    quiet_stdout quiet;
    auto reconstruct = [&] {
        const frame_headers fh = headers();
        frame_view view = frame_view_of(fh, frame.data());
        return dual_iso_reconstruct(tables, maps, view, frame_on_sensor_of(fh), int(state.range(0)), true, true,
                                    int(state.range(1)), &workers);
    };
    frame = input();
    if (!reconstruct())
        state.SkipWithError("reconstruction rejected the frame");
    for (auto _ : state) {
        state.PauseTiming();
        frame = input();
        state.ResumeTiming();
        if (!reconstruct())
            state.SkipWithError("reconstruction rejected the frame");
    }
    set_samples(state);
}

// The frame as the merge sees it: every row in its own exposure on the dark
// scale (20-bit), the other exposure at each row the mean of the rows two
// above and below, and the frame itself as the blend.
struct merge_input {
    std::vector<int32_t> raw20, dark, bright;
    hdr_frame f;
    exposure_noise noise;
};

const merge_input& matched_input()
{
    static const merge_input m = [] {
        merge_input r;
        const size_t n = input().size();
        const int32_t black20 = black * 64, white20 = white * 64;
        r.raw20.resize(n);
        for (size_t i = 0; i < n; i++) {
            const bool bright = (i / width) % 4 >= 2;
            const double dn = input()[i];
            r.raw20[i] = static_cast<int32_t>(std::lround((bright ? black + (dn - black) / 8 : dn) * 64));
        }
        r.dark = r.raw20;
        r.bright = r.raw20;
        for (int y = 0; y < height; y++) {
            std::vector<int32_t>& other = y % 4 >= 2 ? r.dark : r.bright;
            for (int x = 0; x < width; x++) {
                const size_t i = size_t(y) * width + x;
                const int32_t above = r.raw20[y >= 2 ? i - 2 * width : i + 2 * width];
                const int32_t below = r.raw20[y + 2 < height ? i + 2 * width : i - 2 * width];
                other[i] = (above + below) / 2;
            }
        }
        r.f.w = width;
        r.f.h = height;
        r.f.black = black20;
        r.f.white = white20;
        r.f.white_darkened = black20 + (white20 - black20) / 8;
        for (int k = 0; k < 4; k++)
            r.f.is_bright[k] = k >= 2 ? 1 : 0;
        r.f.raw20 = r.raw20.data();
        r.f.dark = r.dark.data();
        r.f.bright = r.bright.data();
        quiet_stdout quiet;
        r.noise = measure_exposure_noise(r.f, nullptr);
        return r;
    }();
    return m;
}

// Argument: 0 the merge as the reconstruction runs it, 1 one estimate at a time.
void BM_KeepSamples(benchmark::State& state)
{
    const merge_input& m = matched_input();
    std::vector<int32_t> out;
    for (auto _ : state) {
        state.PauseTiming();
        out = m.raw20;
        state.ResumeTiming();
        if (state.range(0) == 0)
            keep_samples(m.f, m.noise, out.data(), nullptr);
        else
            keep_samples_plain(m.f, m.noise, out.data(), nullptr);
        benchmark::ClobberMemory();
    }
    set_samples(state);
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AmazePass)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Preview)->Arg(0)->Arg(4)->Arg(8)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reconstruct)
    ->ArgsProduct({{0}, {0, 2}, {0, 1, 4, 8}})
    ->ArgsProduct({{1}, {0}, {0, 1, 4, 8}})
    ->ArgNames({"method", "chroma", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_KeepSamples)->Arg(0)->Arg(1)->ArgName("plain")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
