// The full dual-ISO reconstruction: analysis of the frame, interpolation of
// each exposure over the whole frame, the full-resolution candidate and the
// alias map, the blending, and the conversion of the 20-bit result back into
// the frame. The frame is written only at the very end, so any failure on the
// way leaves it as read.
#include "dualiso/dual_iso.h"

#include "base/messages.h"
#include "corrections/focus_pixels.h"
#include "dualiso/blend.h"
#include "dualiso/fidelity.h"
#include "dualiso/fullres.h"
#include "dualiso/interpolate.h"
#include "dualiso/iso_levels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace {

// The windows of the interpolation and of the alias-map filter need this
// many rows and columns to hold any sample.
constexpr int min_frame_size = 16;
constexpr int64_t band_rows = 32;
// A black offset between the row sets beyond this (14-bit DN) is noted.
constexpr double black_delta_noted = 2.0;

enum level_note : uint32_t { note_white = 1, note_black = 2 };

// True the first time a note is asked for with these tables.
bool first_note(dual_iso_tables& tables, level_note note)
{
    return (tables.notes_printed.fetch_or(note) & note) == 0;
}

// A buffer of the stock, zero-filled in bands of rows when `zero`.
template <typename T>
scratch_buffer<T> buffer(dual_iso_tables& tables, size_t count, bool zero, worker_pool* pool)
{
    scratch_buffer<T> b(tables.scratch, count);
    if (zero) {
        T* data = b.data();
        run_bands(pool, static_cast<int64_t>(count), 1 << 18,
                  [&](int64_t begin, int64_t end) { std::fill(data + begin, data + end, T{}); });
    }
    return b;
}

double log2_single(double x)
{
    return std::log2(static_cast<double>(static_cast<float>(x)));
}

// A level multiplied by a scale, limited to the 32-bit range.
int32_t scaled(int32_t level, int64_t factor)
{
    return static_cast<int32_t>(std::clamp<int64_t>(level * factor, INT32_MIN, INT32_MAX));
}

// The driver, on the analysis record of the frame with its 14-bit levels.
// Rewrites the frame only when it returns true; the record is its own copy.
bool reconstruct_hdr(dual_iso_tables& tables, rvf_raw_info raw, uint16_t* samples,
                     int hdr_interpolation_method, bool fullres_on, bool alias_map_on,
                     int chroma_smooth, worker_pool* pool)
{
    if (raw.raw_width <= 0 || raw.raw_height <= 0)
        return false;
    uint16_t* frame = samples;
    const bool rggb = detect_rggb(raw, frame);
    if (!rggb) {
        frame += raw.raw_pitch;
        raw.active_y1 += 1;
        raw.active_y2 -= 1;
        raw.raw_height -= 1;
    }
    const int w = raw.raw_width;
    const int h = raw.raw_height;
    if (w < min_frame_size || h < min_frame_size)
        return false;

    hdr_frame f;
    if (!detect_bright_dark_rows(raw, frame, rggb, f.is_bright))
        return false;
    const int32_t recorded_white = raw.white_level;
    raw.black_level = scaled(raw.black_level, 64);
    raw.white_level = scaled(raw.white_level, 64);
    white_levels whites;
    if (!detect_white_levels(raw, frame, f.is_bright, recorded_white, &whites))
        return false;
    if ((whites.dark_from_data || whites.bright_from_data) && first_note(tables, note_white))
        msg_info("White levels    : the frame clips at %d (dark rows) and %d (bright rows), below the "
                 "recorded %d; the frame's clip is taken\n",
                 whites.dark, whites.bright, recorded_white);
    const int32_t black20 = raw.black_level;
    const int32_t white20 = whites.dark * 64;
    const int32_t white_bright20 = whites.bright * 64;
    raw.white_level = white20;
    if (white20 <= black20 || black20 < 0)
        return false;
    const noise_levels noise = measure_noise_levels(raw, frame);

    std::unique_ptr<int32_t[]> raw20 = make_raw20(raw, frame, pool);
    if (!raw20)
        return false;
    const size_t count = static_cast<size_t>(w) * h;
    const bool chroma_on = chroma_smooth != 0;
    // Every sample of the candidates and of the map of clipped areas is
    // written before it is read; the interpolated images and the alias map
    // start from zeros.
    scratch_buffer<int32_t> dark = buffer<int32_t>(tables, count, true, pool);
    scratch_buffer<int32_t> bright = buffer<int32_t>(tables, count, true, pool);
    scratch_buffer<int32_t> halfres = buffer<int32_t>(tables, count, false, pool);
    scratch_buffer<int32_t> fullres;
    if (fullres_on)
        fullres = buffer<int32_t>(tables, count, false, pool);
    scratch_buffer<int32_t> fullres_smooth;
    if (chroma_on && fullres_on)
        fullres_smooth = buffer<int32_t>(tables, count, false, pool);
    scratch_buffer<int32_t> halfres_smooth;
    if (chroma_on)
        halfres_smooth = buffer<int32_t>(tables, count, false, pool);
    scratch_buffer<uint16_t> overexposed = buffer<uint16_t>(tables, count, false, pool);
    scratch_buffer<uint16_t> alias_map;
    if (alias_map_on && fullres_on)
        alias_map = buffer<uint16_t>(tables, count, true, pool);

    int32_t white_darkened = white_bright20;
    double corr_ev = 0;
    double black_delta = 0;
    if (!match_exposures(raw, raw20.get(), f.is_bright, &white_darkened, &corr_ev, &black_delta, pool))
        return false;
    if (std::fabs(black_delta) > black_delta_noted && first_note(tables, note_black))
        msg_info("Black delta     : the samples suggest %.2f between the row sets, which share the "
                 "recorded black level %d; the recorded level is kept\n",
                 black_delta, raw.black_level / 64);

    const double dr = log2_single(white20 - black20) - (6 + noise.log2_dark);
    const double dr_b = log2_single(static_cast<double>(white_bright20) - black20) - (6 + noise.log2_bright);
    msg_info("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n", dr, dr_b, dr_b + corr_ev);
    if (!std::isfinite(dr) || !std::isfinite(dr_b) || !std::isfinite(corr_ev))
        return false;

    f.w = w;
    f.h = h;
    f.black = black20;
    f.white = white20;
    f.white_darkened = white_darkened;
    f.raw20 = raw20.get();
    f.dark = dark.data();
    f.bright = bright.data();
    const exposure_noise sample_noise = measure_exposure_noise(f, pool);
    if (hdr_interpolation_method == 0) {
        if (!interpolate_edge_directed(tables, f, pool))
            return false;
    } else {
        interpolate_mean23(tables, f, pool);
    }
    fill_borders(f);

    hdr_candidates c;
    if (fullres_on) {
        c.fullres = fullres.data();
        fullres_reconstruction(f, c.fullres, pool);
        c.fullres_smooth = chroma_on ? fullres_smooth.data() : c.fullres;
    }
    c.halfres = halfres.data();
    c.halfres_smooth = chroma_on ? halfres_smooth.data() : c.halfres;
    c.overexposed = overexposed.data();
    c.alias_map = alias_map.empty() ? nullptr : alias_map.data();
    const int32_t dark_noise20 = static_cast<int32_t>(noise.dark * 64);
    blend_halfres(tables, f, c, dark_noise20, corr_ev, dr, chroma_smooth, pool);

    // Rows 3 to h − 3.
    run_bands(pool, std::max(h - 5, 0), band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = 3 + begin; y < 3 + end; y++) {
            const size_t row = static_cast<size_t>(y) * w;
            std::copy(bright.data() + row + 2, bright.data() + row + w - 2, raw20.get() + row + 2);
        }
    });
    const int noise_right = raw.active_x1 - 8;
    const int noise_top = raw.active_y1 + 20;
    const int noise_end = raw.active_y2 - 20;
    const double ideal = compute_black_noise(raw, raw20.get(), noise_right, noise_top, noise_end, 1).stdev;
    blend_final(tables, f, c, raw20.get(), dark_noise20, pool);
    keep_samples(f, sample_noise, raw20.get(), pool);
    const double final_noise = compute_black_noise(raw, raw20.get(), noise_right, noise_top, noise_end, 1).stdev;
    msg_info("Noise level     : %.02f (20-bit), ideally %.02f\n", final_noise, ideal);
    msg_info("Dynamic range   : %.02f EV (cooked)\n", log2_single(white20 - black20) - log2_single(final_noise));

    // 20 bits rounded to 16. A GBRG frame's first row lies outside the view;
    // it is brought to the same 16-bit scale.
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            const int32_t* in = raw20.get() + static_cast<size_t>(y) * w;
            uint16_t* out = frame + static_cast<size_t>(y) * raw.raw_pitch;
            for (int x = 0; x < w; x++)
                out[x] = static_cast<uint16_t>(std::min(65535.0, std::trunc(in[x] / 16.0 + 0.5)));
        }
    });
    if (!rggb) {
        for (int x = 0; x < w; x++)
            samples[x] = static_cast<uint16_t>((samples[x] & 0x3FFF) * 4);
    }
    return true;
}

} // namespace

bool dual_iso_interlaced(const frame_view& frame)
{
    return frame.samples && has_two_exposures(analysis_view(frame), frame.samples);
}

bool dual_iso_reconstruct(dual_iso_tables& tables, focus_map_cache& maps, frame_view& frame,
                          const frame_on_sensor& where, int hdr_interpolation_method, bool fullres,
                          bool alias_map, int chroma_smooth, worker_pool* pool)
{
    if (!frame.samples)
        return false;
    if (!is_interlaced_iso(analysis_view(frame), frame.samples))
        return false;
    fix_focus_pixels(maps, frame, where, true);
    try {
        const scratch_use use(tables.scratch);
        if (!reconstruct_hdr(tables, analysis_view(frame), frame.samples, hdr_interpolation_method,
                             fullres, alias_map, chroma_smooth, pool))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    frame.black_level = scaled(frame.black_level, 4);
    frame.white_level = scaled(frame.white_level, 4);
    return true;
}
