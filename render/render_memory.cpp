// Upper bounds of what each step of a rendering allocates. Each figure
// follows the buffers of the code it stands for; where that code's buffers
// grow with the frame, so does the figure, and the fixed tables are covered
// by allowances of a few MiB.
#include "render/render_memory.h"

#include "base/messages.h"
#include "container/frame_budget.h"
#include "container/rvf_format.h"
#include "container/unpack.h"
#include "corrections/pattern_noise.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// The LZMA decoder's probability tables (at most 0x300 << 12 16-bit counters)
// and the lossless-JPEG decoder's lookup table, with room to spare.
constexpr uint64_t lzma_decoder_allowance = 8 * MiB;
constexpr uint64_t ljpeg_decoder_allowance = 1 * MiB;
// What every rendering holds whatever the settings: the header writer's
// working copy of the header, small records.
constexpr uint64_t base_allowance = 128 * 1024;
// The deflicker histogram: one 32-bit count per 16-bit level.
constexpr uint64_t deflicker_bytes = 4 * ((uint64_t{1} << 16) + 3);
// Histograms and lookup tables of a correction that do not grow with the
// frame: the stripe histograms, the bad pixel levels.
constexpr uint64_t table_allowance = 4 * MiB;
constexpr uint64_t dual_iso_table_allowance = 32 * MiB;
// The dual-ISO reconstruction holds about 60 bytes per sample at its peak:
// the 20-bit frame, the dark, bright, half- and full-resolution images and
// their smoothed copies (4 bytes each), the overexposure and alias maps, the
// float planes of the interpolation and their edge directions.
constexpr uint64_t dual_iso_bytes_per_sample = 64;
// One demosaic tile per thread: 21 float arrays of 160 × 160.
constexpr uint64_t demosaic_tile_bytes = 21 * 160 * 160 * 4 + 64 * 1024;
// The quick dual-ISO merge: a copy of the dark rows, a row of fill, error
// and residual values per thread, per-row slots.
constexpr uint64_t preview_bytes_per_sample = 2;
// The bad pixel repair lists every change it would make (12 bytes, in lists
// that may have twice that room) before it makes them.
constexpr uint64_t bad_pixel_bytes_per_sample = 24;
// Chroma smoothing keeps three 32-bit planes of half-width cell rows: the
// edges of every band of 16 cell rows and a band with its margins per thread.
constexpr uint64_t chroma_band_cell_rows = 16;
constexpr uint64_t chroma_reach = 2;
// The stripe factors bin one 16-bit value per pair they compare, 24 pairs
// for every 8 samples of a row, and keep a generator state per band of 32 rows.
constexpr uint64_t stripe_bytes_per_sample = 3 * 2;
constexpr uint64_t stripe_band_rows = 32;
constexpr uint64_t stripe_band_bytes = 5120 + 128;

uint64_t samples_of(const frame_headers& fh)
{
    return uint64_t{fh.rawi.x_res} * fh.rawi.y_res;
}

}  // namespace

uint64_t decode_staging_bytes(const frame_headers& fh, uint64_t payload_bytes)
{
    const uint64_t samples = samples_of(fh);
    const uint16_t video_class = fh.file_header.video_class;
    if (video_class & RVF_VIDEO_LZMA) {
        // The payload, the packed frame it decompresses to, and a dictionary
        // no larger than that frame.
        const uint64_t packed = rvf_packed_buffer_bytes(samples, 16);
        return payload_bytes + 2 * packed + lzma_decoder_allowance;
    }
    if (video_class & RVF_VIDEO_LJ92) {
        // The payload and the decoded image, at most one sample per bit of
        // the stream.
        return payload_bytes + 16 * (payload_bytes + 16) + ljpeg_decoder_allowance;
    }
    // The packed words the payload holds, and a few words of slack.
    return std::min(payload_bytes, rvf_packed_buffer_bytes(samples, 16)) + 64;
}

uint64_t corrections_scratch_bytes(const frame_headers& fh, const settings_values& settings, unsigned threads)
{
    const uint64_t w = fh.rawi.x_res, h = fh.rawi.y_res;
    const uint64_t samples = w * h;
    const uint64_t t = std::max(threads, 1u);
    uint64_t peak = base_allowance;
    auto step = [&](uint64_t bytes) { peak = std::max(peak, bytes); };

    if (settings.deflicker != 0)
        step(deflicker_bytes);

    if (settings.badpix != 0)
        step(bad_pixel_bytes_per_sample * samples + (t + 3) * 4 * w + table_allowance);
    if (settings.fix_pattern_noise != 0)
        step(pattern_noise_scratch_bytes(static_cast<int>(std::min<uint64_t>(w, INT32_MAX)),
                                         static_cast<int>(std::min<uint64_t>(h, INT32_MAX))));
    if (settings.dual_iso == 1)
        step(preview_bytes_per_sample * samples + 4 * h + 32 * (w + 2) * t + dual_iso_table_allowance);
    else if (settings.dual_iso == 2)
        step(dual_iso_bytes_per_sample * samples + demosaic_tile_bytes * t + dual_iso_table_allowance);
    if (settings.chroma_smooth != 0) {
        const uint64_t cells = w / 2;
        const uint64_t bands = (h / 2) / chroma_band_cell_rows + 1;
        const uint64_t planes = bands * 2 * chroma_reach * cells + t * (chroma_band_cell_rows + 2 * chroma_reach) * cells;
        step(3 * 4 * planes + table_allowance);
    }
    if (settings.stripes != 0)
        step(stripe_bytes_per_sample * samples + (h / stripe_band_rows + 1) * stripe_band_bytes + table_allowance);
    return peak;
}

uint64_t dng_working_bytes(const frame_headers& fh, const settings_values& settings, uint64_t payload_bytes,
                           unsigned threads)
{
    return std::max(decode_staging_bytes(fh, payload_bytes), corrections_scratch_bytes(fh, settings, threads));
}

uint64_t gif_working_bytes(const frame_headers& fh, uint64_t payload_bytes)
{
    return rvf_frame_bytes(&fh) + decode_staging_bytes(fh, payload_bytes);
}

int reserve_rendering(rendering& entry, uint64_t file_bytes, uint64_t working_bytes)
{
    render_cache* cache = entry.owner;
    if (cache && (file_bytes > cache->budget || working_bytes > cache->budget - file_bytes)) {
        // A budget too small for the recording: said once, at the first
        // frame that meets it; every read of such a frame fails alike.
        if (!cache->named_too_small.exchange(true)) {
            uint64_t needed = file_bytes > cache->budget ? file_bytes : file_bytes + working_bytes;
            msg_error("frame of %llu bytes does not fit the cache of %llu MiB\n",
                      static_cast<unsigned long long>(needed), static_cast<unsigned long long>(cache->budget >> 20));
        }
        return -ENOMEM;
    }
    return cache_reserve(entry, file_bytes + working_bytes);
}
