// Every EV conversion is a lookup in the step's own table set; the weights
// are per-call curves of 2^20 entries, so each sample costs a few lookups.
// Each sample (and each curve entry) is computed on its own, so bands of them
// go to the workers in any order.
#include "dualiso/blend.h"

#include "base/messages.h"
#include "corrections/chroma_smooth.h"
#include "dualiso/fullres.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

constexpr int64_t band_samples = 32768;

// Rounds to single precision before taking the logarithm, as the helper of the same name in
// ev_tables.cpp does. Changing one alone would shift the curves built here against the EV tables.
double log2_single(double x)
{
    return std::log2(static_cast<double>(static_cast<float>(x)));
}

// The inverse table from EV 0 to its end as the frame sees it, for the
// chroma smoothing, which stores the table's entry as the new sample.
std::vector<int32_t> smoothing_ev2raw(const ev_lut& lut, worker_pool* pool)
{
    // The index is the EV itself, without the EV20_MIN offset of the table set, so there is no
    // entry for an EV below 0.
    std::vector<int32_t> table(EV20_MAX + 1);
    run_bands(pool, EV20_MAX + 1, band_samples, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; e++)
            table[e] = lut_raw(lut, e);
    });
    return table;
}

// Spreads the 0 or 100 marks to the eight neighbours without normalising. A lone clipped sample
// keeps 100 and gives 80 to its row and column neighbours and 64 to its diagonal ones; inside a
// fully clipped area the sum is 100 + 320 + 256 = 676, which still fits 16 bits. The outer three
// rows and columns keep their unblurred marks.
void blur_overexposed(int w, int h, uint16_t* map, worker_pool* pool)
{
    // Reading from a copy keeps blurred values out of the neighbours' sums, and lets bands write
    // adjacent rows without affecting each other.
    const std::vector<uint16_t> copy(map, map + static_cast<size_t>(w) * h);
    const ptrdiff_t W = w;
    run_bands(pool, std::max(h - 6, 0), 16, [&](int64_t begin, int64_t end) {
        for (int y = 3 + static_cast<int>(begin); y < 3 + end; y++) {
            for (int x = 3; x < w - 3; x++) {
                const size_t i = static_cast<size_t>(y) * w + x;
                const uint16_t* o = copy.data() + i;
                const int32_t cross = o[-W] + o[W] + o[-1] + o[1];
                const int32_t diagonal = o[-W - 1] + o[-W + 1] + o[W - 1] + o[W + 1];
                map[i] = static_cast<uint16_t>(o[0] + ((cross * 820) >> 10) + ((diagonal * 657) >> 10));
            }
        }
    });
}

} // namespace

double iso_overlap(double dr, double corr_ev)
{
    // Up to d = 6 the subtraction cancels to 3 (d = 5 gives 5 − 2); beyond that it grows, so d =
    // 10 gives 7. The result does not fall below 3, so mix_curve can divide by it.
    const double d = dr - corr_ev;
    return d - std::min(d - 3, 3.0);
}

std::vector<double> mix_curve(int32_t black, int32_t white, double corr_ev, double overlap,
                              worker_pool* pool)
{
    const double max_ev = log2_single(static_cast<double>(white / 64 - black / 64));
    std::vector<double> curve(RAW20_ENTRIES);
    auto share = [&](double k) { return (1 - std::cos(std::numbers::pi * k / overlap)) / 2; };
    // Most entries lie at either end of the blend, where the share is that
    // of the end.
    const double low = share(0.0);
    // The ends come out as exactly 0 and 1. blend_halfres compares with 0.0 to find where the dark
    // exposure starts to count, so the low end must stay exact.
    const double high = share(overlap);
    run_bands(pool, RAW20_ENTRIES, band_samples, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            // The floor of 1 gives samples at or below black a logarithm of 0 instead of an
            // undefined one.
            const double x = std::max(static_cast<int32_t>(i) / 64.0 - black / 64.0, 1.0);
            // With max_ev 14, corr_ev 4 and overlap 3, the share is 0 up to 7 stops above black,
            // one half at 8.5 and 1 from 10 stops on.
            const double k = std::clamp(log2_single(x) + corr_ev - (max_ev - overlap), 0.0, overlap);
            curve[i] = k == 0.0 ? low : k == overlap ? high : share(k);
        }
    });
    return curve;
}

void blend_halfres(dual_iso_tables& tables, const hdr_frame& f, const hdr_candidates& c,
                   int32_t noise, double corr_ev, double dr, int chroma_method, worker_pool* pool)
{
    const double overlap = iso_overlap(dr, corr_ev);
    msg_info("ISO overlap     : %.1f EV (approx)\n", overlap);
    msg_info("Half-res blending...\n");
    const int64_t count = static_cast<int64_t>(f.w) * f.h;
    const std::vector<double> mix = mix_curve(f.black, f.white, corr_ev, overlap, pool);
    const bool alias = c.alias_map && c.fullres;
    std::shared_ptr<const fullres_curve> curve;
    if (alias)
        curve = get_fullres_curve(tables, f.black, pool);
    {
        // The lookups point into the shared table set, so its lock is held through smoothing and
        // the alias map. The curve is fetched before it, so its lock and this one are not held
        // together.
        ev_tables_hold hold(tables, EV_SET_HALFRES, f.black, f.white, pool);
        const ev_lut& lut = hold.lut;
        // Below the first bright sample value with a share of the dark
        // exposure, the blend is the bright exposure's EV itself: (1 − 0) × e
        // + 0 × e' is e for any finite e'.
        int32_t bright_only = 0;
        while (bright_only < RAW20_ENTRIES && mix[bright_only] == 0.0)
            bright_only++;
        run_bands(pool, count, band_samples, [&](int64_t begin, int64_t end) {
            const int32_t* bright = f.bright;
            const int32_t* dark = f.dark;
            int32_t* out = c.halfres;
            for (int64_t i = begin; i < end; i++) {
                // The mask keeps the index inside the curve by wrapping, whereas lut_ev clamps its
                // sample.
                const int32_t at = bright[i] & RAW20_MAX;
                if (at < bright_only) {
                    out[i] = lut_raw(lut, static_cast<double>(lut_ev(lut, bright[i])));
                    continue;
                }
                const double k = std::clamp(mix[at], 0.0, 1.0);
                const double e = (1 - k) * lut_ev(lut, bright[i]) + k * lut_ev(lut, dark[i]);
                out[i] = lut_raw(lut, e);
            }
        });
        if (chroma_method != 0) {
            msg_info("Chroma smoothing...\n");
            const std::vector<int32_t> ev2raw = smoothing_ev2raw(lut, pool);
            if (c.fullres) {
                std::copy(c.fullres, c.fullres + count, c.fullres_smooth);
                chroma_smooth_32(f.w, f.h, c.fullres, c.fullres_smooth, chroma_method, lut.raw2ev,
                                 RAW20_ENTRIES, ev2raw.data(), pool);
            }
            std::copy(c.halfres, c.halfres + count, c.halfres_smooth);
            chroma_smooth_32(f.w, f.h, c.halfres, c.halfres_smooth, chroma_method, lut.raw2ev,
                             RAW20_ENTRIES, ev2raw.data(), pool);
        }
        // This has to follow the smoothing, because the map is built from the smoothed candidates.
        if (alias)
            build_alias_map(tables.scratch, f, c.alias_map, c.fullres_smooth, c.halfres_smooth, noise, lut, *curve, pool);
    }

    run_bands(pool, count, band_samples, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            // Compared as unsigned, a negative sample becomes a huge value and counts as clipped
            // too.
            const bool clipped = static_cast<uint32_t>(f.bright[i]) >= static_cast<uint32_t>(f.white_darkened) ||
                                 static_cast<uint32_t>(f.dark[i]) >= static_cast<uint32_t>(f.white);
            c.overexposed[i] = clipped ? 100 : 0;
        }
    });
    blur_overexposed(f.w, f.h, c.overexposed, pool);
}

void blend_final(dual_iso_tables& tables, const hdr_frame& f, const hdr_candidates& c,
                 int32_t* raw20, int32_t noise, worker_pool* pool)
{
    const std::shared_ptr<const fullres_curve> curve = get_fullres_curve(tables, f.black, pool);
    ev_tables_hold hold(tables, EV_SET_FINAL, f.black, f.white, pool);
    const ev_lut& lut = hold.lut;
    msg_info("Final blending...\n");
    const bool alias = c.alias_map && c.fullres;
    const int32_t* full = c.fullres ? c.fullres : c.halfres;
    const int32_t* full_smooth = c.fullres ? c.fullres_smooth : c.halfres_smooth;
    const int64_t count = static_cast<int64_t>(f.w) * f.h;
    const double noise4 = 4.0 * noise;
    run_bands(pool, count, band_samples, [&](int64_t begin, int64_t end) {
        // A band may start in the middle of a row: with a width of 5000, the one starting at 32768
        // begins in row 6, which ends at 35000. The row must advance before any sample is skipped,
        // or own_clipped would get the wrong one.
        int y = static_cast<int>(begin / f.w);
        int64_t row_end = static_cast<int64_t>(y + 1) * f.w;
        for (int64_t i = begin; i < end; i++) {
            if (i == row_end) {
                y++;
                row_end += f.w;
            }
            // The merge of the samples read rewrites the rest.
            if (!own_clipped(f, y, static_cast<size_t>(i)))
                continue;
            const double eh = lut_ev(lut, c.halfres_smooth[i]);
            const double ef = lut_ev(lut, full[i]);
            const double es = lut_ev(lut, full_smooth[i]);
            const double kf = curve->at(f.bright[i] & RAW20_MAX);
            const double ka = alias ? std::clamp(c.alias_map[i] / 15000.0, 0.0, 1.0) : 0.0;
            const double ko = std::clamp(c.overexposed[i] / 200.0, 0.0, 1.0);
            // Within the full-resolution part, the smoothed version takes over near black and in
            // clipped areas.
            const double t = std::max(ko, 1 - kf);
            // Any one of brightness, aliasing or clipping is enough to call for full resolution.
            double m = std::max({kf, ka, ko});
            // The unsigned sum of two nonnegative samples cannot overflow.
            const uint32_t a = (static_cast<uint32_t>(f.dark[i]) + static_cast<uint32_t>(f.bright[i])) / 2;
            const double above = static_cast<double>(a) - f.black;
            // Without a measurable noise level only the sign of the distance to
            // black is left.
            const double v = noise4 > 0 ? above / noise4
                                        : (above > 0 ? std::numeric_limits<double>::infinity() : 0.0);
            // Near black the noise caps the full-resolution share: with noise 100, an average 200
            // above black allows at most 0.5, and one at or below black allows none.
            m = std::max(0.0, std::min(m, v));
            // With kf = 0.25 and no aliasing or clipping, m is 0.25 and t is 0.75 (if the noise
            // cap does not bite): the mix is 0.75 half-resolution, 0.0625 plain and 0.1875
            // smoothed full-resolution.
            raw20[i] = lut_raw(lut, (1 - m) * eh + m * ((1 - t) * ef + t * es));
        }
    });
}
