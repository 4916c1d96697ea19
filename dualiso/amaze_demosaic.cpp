// Tiling, border mirroring and scaling around the per-tile AMaZE
// interpolation (amaze_tile.cpp).
//
// Tiles of 160 × 160 samples step by 128 from 16 samples above and left of
// the region, so neighbouring tiles overlap by 32 and the central parts (16
// samples in from every side) tile the region exactly. The central parts
// never overlap, so workers write disjoint samples and need no lock; each
// worker has its own working storage.
#include "dualiso/amaze_demosaic.h"

#include "base/messages.h"
#include "dualiso/amaze_tile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

namespace {

constexpr int tile_step = amaze_tile_size - 2 * amaze_tile_border;
constexpr float scale = 65535.0f;

// Index i reflected into 0 .. n − 1 about the outermost samples: −k reads k,
// n − 1 + k reads n − 1 − k, repeatedly for frames narrower than the border.
// The period 2 (n − 1) is even, so the Bayer parity is kept.
int mirror_index(int i, int n)
{
    if (n == 1)
        return 0;
    int period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

struct demosaic_job {
    const float* const* raw_data;
    float* const* red;
    float* const* green;
    float* const* blue;
    int left, top, width, height;
    int64_t tiles_across, tiles_down;
    std::atomic<int64_t> next_tile{0};
    std::atomic<int64_t> tiles_done{0};
};

void load_tile(amaze_tile& tile, const demosaic_job& job, int row0, int col0)
{
    int col_map[amaze_tile_size];
    for (int c = 0; c < tile.cols; c++)
        col_map[c] = job.left + mirror_index(col0 + c, job.width);
    for (int r = 0; r < tile.rows; r++) {
        const float* src = job.raw_data[job.top + mirror_index(row0 + r, job.height)];
        float* dst = tile.cfa + r * amaze_tile_size;
        for (int c = 0; c < tile.cols; c++)
            dst[c] = src[col_map[c]] / scale;
    }
}

void store_tile(const amaze_tile& tile, const demosaic_job& job, int row0, int col0)
{
    int b = amaze_tile_border;
    for (int r = b; r < tile.rows - b; r++) {
        int y = job.top + row0 + r;
        int x0 = job.left + col0;
        const float* g = tile.green + r * amaze_tile_size;
        const float* cr = tile.cd_red + r * amaze_tile_size;
        const float* cb = tile.cd_blue + r * amaze_tile_size;
        for (int c = b; c < tile.cols - b; c++) {
            job.green[y][x0 + c] = g[c] * scale;
            job.red[y][x0 + c] = (g[c] - cr[c]) * scale;
            job.blue[y][x0 + c] = (g[c] - cb[c]) * scale;
        }
    }
}

void demosaic_worker(demosaic_job& job)
{
    amaze_tile tile;
    if (!amaze_tile_init(tile))
        return;
    int64_t count = job.tiles_across * job.tiles_down;
    for (int64_t k = job.next_tile++; k < count; k = job.next_tile++) {
        // Tile origin relative to the region; the last tile of a row or
        // column ends 16 samples past the region.
        int row0 = static_cast<int>(k / job.tiles_across) * tile_step - amaze_tile_border;
        int col0 = static_cast<int>(k % job.tiles_across) * tile_step - amaze_tile_border;
        tile.rows = std::min(amaze_tile_size, job.height + amaze_tile_border - row0);
        tile.cols = std::min(amaze_tile_size, job.width + amaze_tile_border - col0);
        tile.row_parity = (job.top + row0) & 1;
        tile.col_parity = (job.left + col0) & 1;
        load_tile(tile, job, row0, col0);
        amaze_interpolate_tile(tile);
        store_tile(tile, job, row0, col0);
        job.tiles_done++;
    }
}

} // namespace

bool amaze_demosaic(const float* const* raw_data, float* const* red, float* const* green,
                    float* const* blue, int left, int top, int width, int height, int threads)
{
    msg_info("AMaZE interpolation ...\n");
    std::clock_t start = std::clock();

    demosaic_job job{raw_data, red, green, blue, left, top, width, height, 0, 0};
    if (width > 0 && height > 0) {
        // Only tiles whose central part meets the region do any work.
        job.tiles_across = width / tile_step + (width % tile_step != 0);
        job.tiles_down = height / tile_step + (height % tile_step != 0);
    }
    int64_t count = job.tiles_across * job.tiles_down;
    int64_t workers = threads > 0 ? threads : static_cast<int64_t>(std::thread::hardware_concurrency());
    workers = std::clamp<int64_t>(workers, 1, std::max<int64_t>(count, 1));

    std::vector<std::thread> helpers;
    for (int64_t w = 1; w < workers; w++) {
        try {
            helpers.emplace_back(demosaic_worker, std::ref(job));
        } catch (const std::exception&) {
            break; // the workers already running share the tiles
        }
    }
    demosaic_worker(job);
    for (std::thread& t : helpers)
        t.join();

    if (job.tiles_done < count) {
        msg_error("amaze_demosaic: malloc error: %s\n", std::strerror(ENOMEM));
        return false;
    }
    msg_info("Amaze took %.2f s\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    return true;
}
