// Lossless JPEG decoding of a 1920×1080 14-bit predictor-6 frame, in samples
// per second: the decoder alone, the whole frame path (payload read, decode,
// reordering into the mosaic), and a frame-sized memcpy for scale.
//
// The stream is the file named by RVFFS_LJPEG_STREAM when set (the
// comparison script passes one made from a photo), otherwise DCMTK encodes a
// synthetic sensor frame: a smooth scene with edges under an RGGB mosaic,
// black level 2048, with shot and read noise, in the camera's storage order.
#include "container/image_data.h"
#include "container/lossless_jpeg.h"

#include "tests/support/dcmtk_encoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// The fixed seed makes every run build the same frame, so timings of different runs compare the
// same work.
std::vector<uint16_t> synthetic_mosaic()
{
    std::mt19937 rng(42);
    std::normal_distribution<double> read_noise(0.0, 4.0);
    std::vector<uint16_t> mosaic(size_t(WIDTH) * HEIGHT);
    const double gain[2][2] = {{0.55, 1.0}, {1.0, 0.7}};
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            double u = double(x) / WIDTH, v = double(y) / HEIGHT;
            // The last term is a checkerboard of 160 by 120 sample tiles: x=160, y=0 gives 1 and
            // adds 0.2, while x=160, y=120 gives 2 and adds nothing. The scene thus peaks at about
            // 0.80, which at gain 1.0 is a signal of 9600, or 11648 above zero with the black
            // level.
            double scene = 0.35 + 0.25 * std::sin(9 * u + 4 * v) * std::cos(5 * v - 2 * u) +
                           ((x / 160 + y / 120) % 2 ? 0.2 : 0.0);
            double signal = 12000.0 * scene * gain[y % 2][x % 2];
            // The deviation grows with the square root of the signal, about 49 at 9600. The floor
            // of 0.25 keeps it positive, as the distribution requires.
            std::normal_distribution<double> shot(0.0, std::sqrt(signal > 1 ? signal / 4 : 0.25));
            double value = 2048 + signal + shot(rng) + read_noise(rng);
            // The clamp holds noise outliers within 14 bits, the depth given to the encoder, and
            // keeps the conversion to an unsigned type in range.
            mosaic[size_t(y) * WIDTH + x] = uint16_t(std::clamp(value, 0.0, 16383.0));
        }
    return mosaic;
}

// Built on the first call and then shared by both decoding benchmarks, which fetch it before their
// loops so that encoding or file reading is not timed.
const std::vector<uint8_t>& frame_stream()
{
    static const std::vector<uint8_t> stream = [] {
        // A variable set to an empty string still counts as set, so it leads to the exception and
        // not to the synthetic frame.
        if (const char* path = std::getenv("RVFFS_LJPEG_STREAM")) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read RVFFS_LJPEG_STREAM");
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }
        std::vector<uint16_t> mosaic = synthetic_mosaic();
        std::vector<uint16_t> stored = camera_order(mosaic.data(), WIDTH, HEIGHT);
        return dcmtk_lossless_jpeg_encode(stored.data(), WIDTH, HEIGHT, 14, 6);
    }();
    return stream;
}

// Opening and releasing the decoder are inside the loop, so their cost is part of each iteration's
// time.
void BM_ljpeg_decode(benchmark::State& state)
{
    const std::vector<uint8_t>& stream = frame_stream();
    std::vector<uint16_t> out(size_t(WIDTH) * HEIGHT);
    for (auto _ : state) {
        ljpeg_state* s = nullptr;
        int w = 0, h = 0, p = 0;
        // The order matters: the sample count is compared with the buffer only once opening has
        // filled in w and h, and decoding runs only when the two match.
        if (ljpeg_open(stream.data(), stream.size(), &s, &w, &h, &p) != LJPEG_OK ||
            size_t(w) * size_t(h) != out.size() || ljpeg_decode(s, out.data(), out.size()) != LJPEG_OK) {
            state.SkipWithError("the stream does not decode as a 1920x1080 frame");
            ljpeg_release(s);
            break;
        }
        ljpeg_release(s);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT);
    state.counters["stream_bytes"] = double(stream.size());
}
BENCHMARK(BM_ljpeg_decode)->Unit(benchmark::kMillisecond);

void BM_lossless_jpeg_frame(benchmark::State& state)
{
    const std::vector<uint8_t>& stream = frame_stream();
    // The temporary file disappears when the deleter closes it.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
    frame_headers fh{};
    std::memcpy(fh.vidf.header.block_type, "VIDF", 4);
    // Covers the three writes below: the header, the 4-byte frame size and the stream.
    fh.vidf.header.block_size = uint32_t(sizeof(rvf_vidf_header) + 4 + stream.size());
    fh.file_header.video_class = RVF_VIDEO_LJ92 | 1;
    fh.rawi.x_res = WIDTH;
    fh.rawi.y_res = HEIGHT;
    uint32_t frame_size = WIDTH * HEIGHT * 2;
    std::fwrite(&fh.vidf, 1, sizeof fh.vidf, file.get());
    std::fwrite(&frame_size, 1, 4, file.get());
    std::fwrite(stream.data(), 1, stream.size(), file.get());
    // The reads go through the descriptor and bypass the stdio buffer, so bytes still held there
    // would be missing from the file.
    std::fflush(file.get());

    std::vector<uint16_t> samples(size_t(WIDTH) * HEIGHT);
    for (auto _ : state) {
        get_image_data_lossless_jpeg(&fh, byte_source_of_fd(fileno(file.get())), samples.data(), samples.size() * 2);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT);
}
BENCHMARK(BM_lossless_jpeg_frame)->Unit(benchmark::kMillisecond);

void BM_frame_memcpy(benchmark::State& state)
{
    // Both vectors are filled here, so their pages are already touched before timing starts.
    std::vector<uint16_t> a(size_t(WIDTH) * HEIGHT, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT);
}
BENCHMARK(BM_frame_memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
