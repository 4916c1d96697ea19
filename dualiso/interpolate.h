// Half-exposure interpolation: from raw20, whose rows each hold one exposure
// (both on the dark exposure's scale after matching), make two full images,
// `dark` and `bright`, by interpolating every row of the other exposure.
// Either along edge directions found on an AMaZE demosaic of the two
// exposures, or by the plain mean23 rule; the frame border is then copied.
#pragma once

#include "base/worker_pool.h"
#include "dualiso/ev_tables.h"

#include <cstddef>
#include <cstdint>

// What the interpolation and blending steps of one frame share.
struct hdr_frame {
    int w = 0;
    int h = 0;
    int32_t black = 0;               // 20-bit
    int32_t white = 0;               // dark exposure's white level, 20-bit
    int32_t white_darkened = 0;      // where the bright exposure clips, after matching
    int is_bright[4] = {0, 0, 0, 0}; // per row class y mod 4
    const int32_t* raw20 = nullptr;
    int32_t* dark = nullptr;
    int32_t* bright = nullptr;
};

inline bool row_is_bright(const hdr_frame& f, int y)
{
    return f.is_bright[y % 4] != 0;
}

// Whether sample i (in row y) clipped in its own exposure: only there does
// the final image take the blend; every other sample is merged from the
// samples read (dualiso/fidelity.h), so the blending steps may skip it.
inline bool own_clipped(const hdr_frame& f, int y, size_t i)
{
    return row_is_bright(f, y) ? f.bright[i] >= f.white_darkened : f.dark[i] >= f.white;
}

// −1 when row y is the first row of its pair, +1 when it is the second: row
// y + s is then the nearest row of the other exposure.
inline int row_sign(const hdr_frame& f, int y)
{
    return f.is_bright[y % 4] == f.is_bright[(y + 1) % 4] ? -1 : 1;
}

// Directions of the edge-directed interpolation: four points (dx, dy) at the
// relative rows 2, 1, −2 and −3 (times the row sign). Direction 5 is vertical.
constexpr int EDGE_DIRECTIONS = 11;
struct edge_point {
    int dx;
    int dy;
};
extern const edge_point edge_directions[EDGE_DIRECTIONS][4];

// EV value along direction d at (x, y) of a plane of the squeezed mosaic (row
// pointers; rows of w + 16 samples): twice the near point and once the far one,
// over three. Columns beyond the frame mirror about its first and last column.
int32_t edge_interp(const float* const* plane, const int* squeezed, int w, int d, int x, int y,
                    int s, const ev_lut& lut);

// The AMaZE planes (red, green, blue) of the squeezed mosaic that the
// edge-directed interpolation reads, with the squeezed row of every frame row.
struct edge_planes {
    const float* const* rows[3];
    const int* squeezed;
    int w;
};

// Row y of the edge-directed interpolation: at columns 2 to w − 3 (w − 2 when
// w is odd) the other exposure's image from the directions `dirs` (one per
// column), the row's own image copied from raw20. edge_row_plain is the
// definition, every value through edge_interp; edge_row computes the same
// from rows of EV in `scratch` (edge_row_scratch(w) entries).
void edge_row_plain(const edge_planes& p, const hdr_frame& f, int y, const uint8_t* dirs, const ev_lut& lut);
size_t edge_row_scratch(int w);
void edge_row(const edge_planes& p, const hdr_frame& f, int y, const uint8_t* dirs, const ev_lut& lut,
              int32_t* scratch);

// The search for edge directions, per row of gray EV: direction_terms sums,
// for columns begin to end − 1, the differences along one direction (l0 to l3:
// the row at its four points) into running sums, sum[c + 1] holding the terms
// up to column c from sum[begin] = 0, modulo 2^32. best_directions_plain is
// the definition of the choice at columns begin to end − 1 (at least 5, and
// windows inside the sums): the direction whose terms over columns x − 5 to
// x + 5 plus its penalty for leaving the vertical is least, the first one on
// ties; the prefix of direction d starts at prefix + d × stride.
// direction_terms_plain and best_directions_plain are the definitions;
// direction_terms and best_directions give the same several columns at a
// time.
void direction_terms_plain(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* l3, int begin,
                           int end, uint32_t* sum);
void direction_terms(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* l3, int begin,
                     int end, uint32_t* sum);
void best_directions_plain(const uint32_t* prefix, size_t stride, int begin, int end, uint8_t* best);
void best_directions(const uint32_t* prefix, size_t stride, int begin, int end, uint8_t* best);

// Fill rows 2 to h − 3 of `dark` and `bright`, with the table sets of
// `tables`, in bands of rows on the pool's workers (none: all on the caller);
// the result does not depend on their number. The edge-directed form returns
// false, with nothing written, when AMaZE's working storage cannot be had;
// both throw std::bad_alloc when their own buffers cannot be had.
[[nodiscard]] bool interpolate_edge_directed(dual_iso_tables& tables, const hdr_frame& f,
                                             worker_pool* pool);
void interpolate_mean23(dual_iso_tables& tables, const hdr_frame& f, worker_pool* pool);

// Plain copies of raw20 for the border rows and columns of both images.
void fill_borders(const hdr_frame& f);
