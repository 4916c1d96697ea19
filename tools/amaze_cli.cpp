// amaze_cli: runs the AMaZE demosaic on a raw RGGB mosaic file, for the
// demosaic quality table and benchmarks.
//
//   amaze_cli [--threads N] [--repeat N] WIDTH HEIGHT BLACK WHITE IN.raw OUT.f32
//
// IN.raw holds WIDTH × HEIGHT unsigned 16-bit little-endian samples in row
// order, red at (0, 0). The samples are taken above BLACK and scaled so that
// WHITE becomes 65535, as a raw converter would feed a demosaic. OUT.f32
// receives WIDTH × HEIGHT × 3 little-endian floats, RGB per pixel, with
// 1.0 at the white level. --repeat runs the demosaic N times, so that
// benchmarks can take its cost apart from start-up and file input/output.
// --threads N shares the tiles out over N threads (0, the default: one per
// processor).
#include "base/worker_pool.h"
#include "dualiso/amaze_demosaic.h"
#include "tests/support/tool_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: amaze_cli [--threads N] [--repeat N] WIDTH HEIGHT BLACK WHITE IN.raw OUT.f32\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int threads = 0;
    int repeat = 1;
    int arg = 1;
    while (argc - arg > 6) {
        if (std::strcmp(argv[arg], "--threads") == 0 && parse_int(argv[arg + 1], 0, 1024, threads))
            arg += 2;
        else if (std::strcmp(argv[arg], "--repeat") == 0 && parse_int(argv[arg + 1], 1, 1000, repeat))
            arg += 2;
        else
            return usage();
    }
    if (argc - arg != 6)
        return usage();
    int width, height, black, white;
    if (!parse_int(argv[arg], 1, 1 << 16, width) || !parse_int(argv[arg + 1], 1, 1 << 16, height) ||
        !parse_int(argv[arg + 2], 0, 65535, black) || !parse_int(argv[arg + 3], 0, 65535, white) ||
        white <= black)
        return usage();
    const char* in_path = argv[arg + 4];
    const char* out_path = argv[arg + 5];

    size_t w = static_cast<size_t>(width);
    size_t h = static_cast<size_t>(height);
    std::vector<uint16_t> mosaic(w * h);
    file_ptr in(std::fopen(in_path, "rb"));
    if (!in) {
        std::fprintf(stderr, "amaze_cli: fopen('%s') error: %s\n", in_path, std::strerror(errno));
        return 1;
    }
    if (std::fread(mosaic.data(), sizeof(uint16_t), mosaic.size(), in.get()) != mosaic.size() ||
        std::fgetc(in.get()) != EOF) {
        std::fprintf(stderr, "amaze_cli: '%s' does not hold %d x %d samples\n", in_path, width, height);
        return 1;
    }

    // Planes of width + 16 samples per row, as the dual-ISO reconstruction
    // lays them out.
    size_t stride = w + 16;
    std::vector<float> planes(4 * stride * h);
    std::vector<float*> rows(4 * h);
    for (size_t p = 0; p < 4; p++)
        for (size_t y = 0; y < h; y++)
            rows[p * h + y] = planes.data() + (p * h + y) * stride;
    float gain = 65535.0f / static_cast<float>(white - black);
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++)
            rows[y][x] = static_cast<float>(std::max(0, mosaic[y * w + x] - black)) * gain;

    // The calling thread works on the tiles too.
    worker_pool pool;
    const unsigned all = threads > 0 ? static_cast<unsigned>(threads) : std::thread::hardware_concurrency();
    worker_pool_start(pool, std::max(all, 1u) - 1);
    for (int k = 0; k < repeat; k++)
        if (!amaze_demosaic(rows.data(), rows.data() + h, rows.data() + 2 * h, rows.data() + 3 * h, 0, 0, width,
                            height, &pool))
            return 1;

    std::vector<float> rgb(3 * w * h);
    for (size_t y = 0; y < h; y++)
        for (size_t x = 0; x < w; x++)
            for (size_t c = 0; c < 3; c++)
                rgb[3 * (y * w + x) + c] = rows[(1 + c) * h + y][x] / 65535.0f;
    file_ptr out(std::fopen(out_path, "wb"));
    if (!out) {
        std::fprintf(stderr, "amaze_cli: fopen('%s') error: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    if (std::fwrite(rgb.data(), sizeof(float), rgb.size(), out.get()) != rgb.size() || std::fflush(out.get())) {
        std::fprintf(stderr, "amaze_cli: write to '%s' failed: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    return 0;
}
