// One tile of the AMaZE demosaic: the working arrays and the interpolation
// that turns the tile's mosaic into green and two colour differences.
//
// A tile holds up to 160 × 160 samples scaled so that the clipping point is
// 1.0. Each stage of the interpolation reads only what an earlier stage wrote
// for the same tile, so the result never depends on what the storage held
// before: tiles may be processed in any order, by any worker.
#pragma once

#include <cstdint>
#include <vector>

constexpr int amaze_tile_size = 160;
constexpr int amaze_tile_border = 16;

struct amaze_tile {
    // The extent loaded into `cfa` (at most amaze_tile_size each) and the
    // parity of the frame row and column of the tile's first sample.
    int rows = 0;
    int cols = 0;
    int row_parity = 0;
    int col_parity = 0;

    // Row stride amaze_tile_size; every array starts on a 64-byte boundary.
    float* cfa = nullptr;       // input mosaic, written by the caller
    float* green = nullptr;     // output: green at every site
    float* cd_red = nullptr;    // output: green − red at every site
    float* cd_blue = nullptr;   // output: green − blue at every site
    float* dir_v = nullptr;     // vertical and horizontal gradient weights
    float* dir_h = nullptr;
    float* vcd = nullptr;       // colour differences (green − other colour)
    float* hcd = nullptr;       // of the vertical and horizontal estimates
    float* vcd_ha = nullptr;    // the same from Hamilton-Adams estimates alone
    float* hcd_ha = nullptr;
    float* dgint_v = nullptr;   // disagreement of opposite one-sided estimates
    float* dgint_h = nullptr;
    float* cd_diff_sq = nullptr;
    float* delhv_sq = nullptr;  // squared cardinal gradients
    float* hvwt = nullptr;      // weight of the vertical estimate (red/blue sites)
    float* curv_h = nullptr;    // curvature of green at Nyquist sites
    float* curv_v = nullptr;
    float* diag_p = nullptr;    // diagonal gradient (red/blue sites) or
    float* diag_m = nullptr;    // squared diagonal differences (green sites)
    float* pm_wt = nullptr;     // weight of the rising diagonal (red/blue sites)
    float* rb_int = nullptr;    // mean of own and other colour (red/blue sites)
    uint8_t* nyquist = nullptr; // Nyquist texture flags, one per red/blue site

    std::vector<unsigned char> block;
};

// Allocates the zero-filled working storage; false when it cannot be had.
[[nodiscard]] bool amaze_tile_init(amaze_tile& tile);

// Interpolates the loaded tile. Fills `green`, `cd_red` and `cd_blue` for
// rows and columns amaze_tile_border to rows (cols) − amaze_tile_border − 1.
// amaze_interpolate_tile_plain is its definition: every stage site by site,
// which the stages that run several sites at a time match value for value.
void amaze_interpolate_tile(amaze_tile& tile);
void amaze_interpolate_tile_plain(amaze_tile& tile);
