// Tiling, border mirroring and scaling around the per-tile AMaZE
// interpolation (amaze_tile.cpp).
//
// Tiles of 160 × 160 samples step by 128 from 16 samples above and left of
// the region, so neighbouring tiles overlap by 32 and the central parts (16
// samples in from every side) tile the region exactly. The central parts
// never overlap, so workers write disjoint samples and need no lock. Each
// tile is one band of work; a band takes working storage from the job's
// stock and gives it back, so there is one per band running at a time. The
// caller makes the first one before any tile runs; a band that cannot make
// its own waits for one given back.
#include "dualiso/amaze_demosaic.h"

#include "base/messages.h"
#include "base/sys_lock.h"
#include "dualiso/amaze_tile.h"

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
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
    const float* const* raw_data = nullptr;
    float* const* red = nullptr;
    float* const* green = nullptr;
    float* const* blue = nullptr;
    int left = 0, top = 0, width = 0, height = 0;
    int64_t tiles_across = 0, tiles_down = 0;
    std::mutex stock_lock;
    std::condition_variable stock_wake;
    // Working storage not in use; room for one per band that can run at once.
    std::vector<std::unique_ptr<amaze_tile>> stock;
};

std::unique_ptr<amaze_tile> new_storage()
{
    std::unique_ptr<amaze_tile> tile(new (std::nothrow) amaze_tile);
    if (tile && !amaze_tile_init(*tile))
        tile.reset();
    return tile;
}

// Working storage from the job's stock, or new, or the next given back.
std::unique_ptr<amaze_tile> take_storage(demosaic_job& job)
{
    {
        sys_lock_guard guard(job.stock_lock);
        if (!job.stock.empty()) {
            std::unique_ptr<amaze_tile> tile = std::move(job.stock.back());
            job.stock.pop_back();
            return tile;
        }
    }
    if (std::unique_ptr<amaze_tile> tile = new_storage())
        return tile;
    sys_lock_guard guard(job.stock_lock);
    guard.wait(job.stock_wake, [&] { return !job.stock.empty(); });
    std::unique_ptr<amaze_tile> tile = std::move(job.stock.back());
    job.stock.pop_back();
    return tile;
}

void give_back(demosaic_job& job, std::unique_ptr<amaze_tile> tile)
{
    {
        sys_lock_guard guard(job.stock_lock);
        job.stock.push_back(std::move(tile));
    }
    job.stock_wake.notify_one();
}

void load_tile(amaze_tile& tile, const demosaic_job& job, int row0, int col0)
{
    int col_map[amaze_tile_size];
    for (int c = 0; c < tile.cols; c++)
        col_map[c] = job.left + mirror_index(col0 + c, job.width);
    // A tile whose columns all lie inside the region reads its rows straight.
    const bool inside = col0 >= 0 && col0 + tile.cols <= job.width;
    for (int r = 0; r < tile.rows; r++) {
        const float* src = job.raw_data[job.top + mirror_index(row0 + r, job.height)];
        float* dst = tile.cfa + r * amaze_tile_size;
        if (inside) {
            const float* from = src + job.left + col0;
            for (int c = 0; c < tile.cols; c++)
                dst[c] = from[c] / scale;
        } else {
            for (int c = 0; c < tile.cols; c++)
                dst[c] = src[col_map[c]] / scale;
        }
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

// Tiles first to end − 1, in row order.
void demosaic_tiles(demosaic_job& job, int64_t first, int64_t end)
{
    std::unique_ptr<amaze_tile> storage = take_storage(job);
    amaze_tile& tile = *storage;
    for (int64_t k = first; k < end; k++) {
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
    }
    give_back(job, std::move(storage));
}

} // namespace

bool amaze_demosaic(const float* const* raw_data, float* const* red, float* const* green,
                    float* const* blue, int left, int top, int width, int height, worker_pool* pool)
{
    msg_info("AMaZE interpolation ...\n");
    std::clock_t start = std::clock();

    demosaic_job job;
    job.raw_data = raw_data;
    job.red = red;
    job.green = green;
    job.blue = blue;
    job.left = left;
    job.top = top;
    job.width = width;
    job.height = height;
    if (width > 0 && height > 0) {
        // Only tiles whose central part meets the region do any work.
        job.tiles_across = width / tile_step + (width % tile_step != 0);
        job.tiles_down = height / tile_step + (height % tile_step != 0);
    }
    std::unique_ptr<amaze_tile> first = new_storage();
    bool stocked = first != nullptr;
    if (stocked) {
        try {
            job.stock.reserve(worker_count(pool) + 1);
            job.stock.push_back(std::move(first));
        } catch (const std::bad_alloc&) {
            stocked = false;
        }
    }
    if (!stocked) {
        msg_error("amaze_demosaic: malloc error: %s\n", std::strerror(ENOMEM));
        return false;
    }
    const int64_t count = job.tiles_across * job.tiles_down;
    run_bands(pool, count, 1, [&](int64_t first_tile, int64_t end) { demosaic_tiles(job, first_tile, end); });

    msg_info("Amaze took %.2f s\n", static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    return true;
}
