// The alias map is raw per-sample disagreement, then the 6th largest of a
// same-colour disc (so that isolated noise drops out), then a wide smoothing
// whose weights add up to far more than 1 (it spreads and strengthens what
// survived), computed in 16-bit arithmetic, then the largest value of each
// 2 × 2 cell, capped at 15000. Samples where the full-resolution detail is
// used anyway are left out of the first three steps. Each step reads only
// what the step before it wrote (or its own 2 × 2 cell), so its rows go to
// the workers in bands.
#include "dualiso/fullres.h"

#include "base/messages.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t alias_cap = 15000;
constexpr int32_t alias_limit = 65530;
constexpr double detail_wanted = 0.8;
constexpr int64_t band_rows = 16;

// Same-colour offsets (dy, dx) of the disc the filter reads.
struct offset {
    int dy;
    int dx;
};

constexpr size_t disc_size = 37;

constexpr std::array<offset, disc_size> disc_offsets()
{
    std::array<offset, disc_size> disc{};
    size_t n = 0;
    for (int dy : {-6, 6})
        for (int dx = -2; dx <= 2; dx += 2)
            disc[n++] = {dy, dx};
    for (int dy : {-4, 4})
        for (int dx = -4; dx <= 4; dx += 2)
            disc[n++] = {dy, dx};
    for (int dy : {-2, 0, 2})
        for (int dx = -6; dx <= 6; dx += 2)
            disc[n++] = {dy, dx};
    return disc;
}

// The 6th largest of the disc's values around `at`: the six largest so far
// are kept in order, and a value enters only when it beats the smallest of
// them, so they end as the six largest of the disc.
uint16_t sixth_largest(const uint16_t* at, const ptrdiff_t* disc_at)
{
    constexpr int kept = 6;
    uint16_t top[kept];
    for (int k = 0; k < kept; k++) {
        const uint16_t v = at[disc_at[k]];
        int j = k;
        for (; j > 0 && top[j - 1] < v; j--)
            top[j] = top[j - 1];
        top[j] = v;
    }
    for (size_t k = kept; k < disc_size; k++) {
        const uint16_t v = at[disc_at[k]];
        if (v <= top[kept - 1])
            continue;
        int j = kept - 1;
        for (; j > 0 && top[j - 1] < v; j--)
            top[j] = top[j - 1];
        top[j] = v;
    }
    return top[kept - 1];
}

// 1 at every sample within `reach` rows and columns of a non-zero sample of
// `mask` (w × h).
scratch_buffer<uint8_t> within(scratch_stock& stock, const uint8_t* mask, int w, int h, int reach, worker_pool* pool)
{
    const size_t count = static_cast<size_t>(w) * h;
    scratch_buffer<uint8_t> across(stock, count);
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        // Column x takes every column x + k of the row (|k| ≤ reach) in
        // turn, a whole row per shift. The sizes are held in locals of their
        // own: the byte stores could otherwise change them, as far as the
        // compiler knows.
        const int width = w;
        const int widen = reach;
        for (int64_t y = begin; y < end; y++) {
            const uint8_t* in = mask + static_cast<size_t>(y) * width;
            uint8_t* out = across.data() + static_cast<size_t>(y) * width;
            std::fill(out, out + width, uint8_t{0});
            for (int k = -widen; k <= widen; k++) {
                const int from = std::max(0, -k);
                const int to = std::min(width, width - k);
                for (int x = from; x < to; x++)
                    out[x] |= in[x + k];
            }
            for (int x = 0; x < width; x++)
                out[x] = out[x] != 0 ? 1 : 0;
        }
    });
    scratch_buffer<uint8_t> result(stock, count);
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        const size_t width = static_cast<size_t>(w);
        for (int64_t y = begin; y < end; y++) {
            uint8_t* out = result.data() + static_cast<size_t>(y) * width;
            std::fill(out, out + width, uint8_t{0});
            const int from = std::max(0, static_cast<int>(y) - reach);
            const int to = std::min(h - 1, static_cast<int>(y) + reach);
            for (int yy = from; yy <= to; yy++) {
                const uint8_t* in = across.data() + static_cast<size_t>(yy) * width;
                for (size_t x = 0; x < width; x++)
                    out[x] |= in[x];
            }
        }
    });
    return result;
}

// 1 within `reach` of every sample clipped in its own exposure.
scratch_buffer<uint8_t> clipped_within(scratch_stock& stock, const hdr_frame& f, int reach, worker_pool* pool)
{
    scratch_buffer<uint8_t> clipped(stock, static_cast<size_t>(f.w) * f.h);
    run_bands(pool, f.h, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = static_cast<int>(begin); y < end; y++) {
            // own_clipped, with the row's exposure chosen once.
            const size_t row = static_cast<size_t>(y) * f.w;
            const int32_t* own = (row_is_bright(f, y) ? f.bright : f.dark) + row;
            const int32_t clip = row_is_bright(f, y) ? f.white_darkened : f.white;
            uint8_t* out = clipped.data() + row;
            const int width = f.w;
            for (int x = 0; x < width; x++)
                out[x] = own[x] >= clip ? 1 : 0;
        }
    });
    return within(stock, clipped.data(), f.w, f.h, reach, pool);
}

} // namespace

void fullres_reconstruction(const hdr_frame& f, int32_t* fullres, worker_pool* pool)
{
    msg_info("Full-res reconstruction...\n");
    run_bands(pool, f.h, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = static_cast<int>(begin); y < end; y++) {
            const size_t row = static_cast<size_t>(y) * f.w;
            const bool bright = row_is_bright(f, y);
            for (int x = 0; x < f.w; x++) {
                const size_t i = row + x;
                if (bright) {
                    const int32_t v = f.bright[i];
                    fullres[i] = v < f.white_darkened ? v : std::max(v, f.dark[i]);
                } else {
                    fullres[i] = f.dark[i];
                }
            }
        }
    });
}

void build_alias_map(scratch_stock& stock, const hdr_frame& f, uint16_t* alias_map, const int32_t* fullres_smooth,
                     const int32_t* halfres_smooth, int32_t noise, const ev_lut& lut,
                     const fullres_curve& curve, worker_pool* pool)
{
    const int w = f.w;
    const int h = f.h;
    const size_t count = static_cast<size_t>(w) * h;
    const int64_t band = band_rows * w;
    scratch_buffer<uint8_t> wanted(stock, count);    // every sample written below
    msg_info("Building alias map...\n");
    const int64_t allowance = (3 * int64_t{noise}) / 2;
    run_bands(pool, static_cast<int64_t>(count), band, [&](int64_t begin, int64_t end) {
        // Pointers in locals: the flags' byte stores could otherwise change
        // them, as far as the compiler knows.
        uint8_t* const wants = wanted.data();
        const int32_t* const bright = f.bright;
        for (int64_t i = begin; i < end; i++) {
            const bool want = curve.at(bright[i]) > detail_wanted;
            wants[i] = want ? 1 : 0;
            if (want)
                continue;
            const int64_t a = fullres_smooth[i];
            const int64_t b = halfres_smooth[i];
            const int64_t linear = std::max<int64_t>(std::llabs(a - b) - allowance, 0);
            const int64_t ev = std::abs(lut_ev(lut, a) - lut_ev(lut, b)) / 16;
            alias_map[i] = static_cast<uint16_t>(std::min({linear / 2, ev, int64_t{alias_limit}}));
        }
    });

    // The final image takes the blend only at samples clipped in their own
    // exposure; the map's last steps are needed there and within their
    // reach: the smoothing at those samples and their 2 × 2 cells, the
    // filter within the smoothing's reach of these.
    const scratch_buffer<uint8_t> smooth_at = clipped_within(stock, f, 1, pool);
    const scratch_buffer<uint8_t> filter_at = within(stock, smooth_at.data(), w, h, 6, pool);

    scratch_buffer<uint16_t> work(stock, count);
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        std::copy(alias_map + begin * w, alias_map + end * w, work.data() + begin * w);
    });
    msg_info("Filtering alias map...\n");
    constexpr std::array<offset, disc_size> disc = disc_offsets();
    ptrdiff_t disc_at[disc_size];
    for (size_t k = 0; k < disc_size; k++)
        disc_at[k] = static_cast<ptrdiff_t>(disc[k].dy) * w + disc[k].dx;
    // Rows 6 to h − 7 and columns 6 to w − 7 of the two filters.
    const int64_t inner_rows = std::max(h - 12, 0);
    run_bands(pool, inner_rows, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = 6 + static_cast<int>(begin); y < 6 + end; y++) {
            for (int x = 6; x < w - 6; x++) {
                const size_t i = static_cast<size_t>(y) * w + x;
                if (wanted[i] || !filter_at[i])
                    continue;
                work[i] = sixth_largest(alias_map + i, disc_at);
            }
        }
    });

    msg_info("Smoothing alias map...\n");
    const ptrdiff_t W = w;
    run_bands(pool, inner_rows, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = 6 + static_cast<int>(begin); y < 6 + end; y++) {
            for (int x = 6; x < w - 6; x++) {
                const size_t i = static_cast<size_t>(y) * w + x;
                if (wanted[i] || !smooth_at[i])
                    continue;
                const uint16_t* a = work.data() + i;
                const int32_t s6 = a[-6 * W] + a[6 * W] + a[-6] + a[6];
                const int32_t s2 = a[-2 * W] + a[2 * W] + a[-2] + a[2];
                const int32_t d2 = a[-2 * W - 2] + a[-2 * W + 2] + a[2 * W - 2] + a[2 * W + 2];
                const int32_t k = a[-2 * W - 6] + a[-2 * W + 6] + a[2 * W - 6] + a[2 * W + 6] +
                                  a[-6 * W - 2] + a[-6 * W + 2] + a[6 * W - 2] + a[6 * W + 2];
                const int32_t sum = a[0] + ((s6 * 139) >> 10) + ((s2 * 820) >> 10) + ((s2 * 421) >> 10) +
                                    ((d2 * 674) >> 10) + ((d2 * 657) >> 10) + ((d2 * 173) >> 10) +
                                    ((k * 111) >> 10) + ((k * 57) >> 10);
                // The sum is kept in 16 bits: it wraps modulo 65536.
                alias_map[i] = static_cast<uint16_t>(sum);
            }
        }
    });

    // Cells with top-left rows 2, 4, … below h − 2.
    run_bands(pool, std::max((h - 3) / 2, 0), band_rows / 2, [&](int64_t begin, int64_t end) {
        for (int y = 2 + 2 * static_cast<int>(begin); y < 2 + 2 * end; y += 2) {
            for (int x = 2; x < w - 2; x += 2) {
                uint16_t* c = alias_map + static_cast<size_t>(y) * w + x;
                const uint16_t v = static_cast<uint16_t>(
                    std::min<int32_t>(alias_cap, std::max({c[0], c[1], c[W], c[W + 1]})));
                c[0] = c[1] = c[W] = c[W + 1] = v;
            }
        }
    });
}
