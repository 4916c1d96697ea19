// The last step of the full reconstruction: every sample that the frame read
// without clipping stays the best estimate of its place that the frame
// offers. The blended image is built for looks (edges, aliasing, smooth
// transitions); at a sample it can stray from the sample by more than the
// noise. Here each such sample is merged only with an estimate from the
// other exposure (the mean of its same-colour samples two rows above and
// below, vertically or diagonally, or the edge-directed interpolation),
// weighted by the noise of both, and only as far as they agree with it:
// where they differ by more than the noise explains (an edge, detail), the
// sample keeps its value. Samples clipped in their own exposure keep the
// blended value.
#pragma once

#include "base/worker_pool.h"
#include "dualiso/interpolate.h"

#include <cstdint>

// Noise variance of one exposure at a level S above black (14-bit DN on the
// dark exposure's scale): read + shot × S.
struct noise_model {
    double read = 0;                // DN²
    double shot = 0;                // DN² per DN

    double variance(double level) const { return read + shot * (level > 0 ? level : 0.0); }
};

struct exposure_noise {
    noise_model dark;
    noise_model bright;
    // The dark samples' own noise at their rows: `dark`, or the dark
    // exposure's read noise where the scene is flat near black where `dark`
    // reads clearly more (detail left in it).
    noise_model dark_rows;
};

// Measures both models on the matched raw20 of `f` (every row still holds
// its own exposure): from the difference of each unclipped sample to the
// mean of its same-colour neighbours in the row, by level, with a median per
// level so that detail does not count as noise; the dark rows' own noise
// also from the dark samples against the bright rows two above and below
// where those show a flat scene near black. In bands of rows on the pool's
// workers; the result does not depend on their number.
exposure_noise measure_exposure_noise(const hdr_frame& f, worker_pool* pool);

// Rewrites `out` (w × h, the blended image) at every unclipped sample, from
// the own-exposure rows of f.dark and f.bright (which hold the samples read,
// matched). Does not read f.raw20.
// The four estimates of a sample are weighed side by side in vector lanes
// (256 bits where the processor has AVX2, else 128); keep_samples_plain is
// the same merge one estimate at a time, which it equals byte for byte.
void keep_samples(const hdr_frame& f, const exposure_noise& noise, int32_t* out, worker_pool* pool);
void keep_samples_plain(const hdr_frame& f, const exposure_noise& noise, int32_t* out, worker_pool* pool);
