// Blending of the two interpolated exposures into the final 20-bit image.
// The half-res blending mixes `dark` and `bright` in EV by brightness, over
// the range in which both exposures are valid; the final blending chooses per
// sample between that half-resolution candidate and the full-resolution one,
// guided by brightness, the alias map and the clipped areas. Each step shares
// its samples out over the pool's workers (none: all on the caller); the
// result does not depend on their number.
#pragma once

#include "base/worker_pool.h"
#include "dualiso/interpolate.h"

#include <cstdint>

// The candidate images of one frame (w × h each) and their maps.
struct hdr_candidates {
    int32_t* fullres = nullptr;          // none when the full-resolution image is off
    int32_t* fullres_smooth = nullptr;   // fullres itself when chroma smoothing is off
    int32_t* halfres = nullptr;
    int32_t* halfres_smooth = nullptr;   // halfres itself when chroma smoothing is off
    uint16_t* overexposed = nullptr;
    uint16_t* alias_map = nullptr;       // none when the alias map is off
};

// Stops over which the two exposures are blended: 3 when the dark
// exposure's dynamic range exceeds the ISO difference by at most 6 stops,
// else that excess − 3.
double iso_overlap(double dr, double corr_ev);

// Share of the dark exposure at each bright-exposure sample value.
std::vector<double> mix_curve(int32_t black, int32_t white, double corr_ev, double overlap,
                              worker_pool* pool);

// Fills halfres, the smoothed candidates (chroma method 0 off, 2, 3, 5),
// the alias map (when present, and only with a full-resolution image) and
// the blurred map of clipped areas, with the table sets of `tables`. noise:
// the dark exposure's noise (20-bit); dr: its dynamic range in stops.
void blend_halfres(dual_iso_tables& tables, const hdr_frame& f, const hdr_candidates& c,
                   int32_t noise, double corr_ev, double dr, int chroma_method, worker_pool* pool);

// Writes the samples of raw20 (w × h) that clipped in their own exposure;
// the others are left for the merge of the samples read. Without a
// full-resolution image the half-resolution candidates stand in for it.
void blend_final(dual_iso_tables& tables, const hdr_frame& f, const hdr_candidates& c,
                 int32_t* raw20, int32_t noise, worker_pool* pool);
