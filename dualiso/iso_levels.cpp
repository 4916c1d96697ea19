// The analysis steps run on the 14-bit frame (or on raw20 for the matching)
// and sample it sparsely: the classification uses the greens of whole row
// quadruples, the white levels and the matching every third row and column.
// Loop bounds are limited to the view the record describes, so a record
// whose active area reaches past the frame reads nothing beyond it.
#include "dualiso/iso_levels.h"

#include "base/messages.h"
#include "corrections/raw2ev.h"
#include "corrections/selection.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr int histogram_bins = 16384;
// A clip shows as a pile of samples within this many levels of the largest
// one: at least this many samples, and one in this many of the exposure's.
constexpr int32_t clip_window = 8;
constexpr int64_t clip_pile_min = 20;
constexpr int64_t clip_pile_share = 2000;
// Rows handed to a worker at a time. A band writes only its own rows, so the size affects
// scheduling and not the result.
constexpr int64_t band_rows = 32;
constexpr int64_t band_gains = 64;

// Two exposures: same-colour samples two rows apart, both this far above
// black and below white, every few columns; a median step of at least this
// many stops between the row classes of each parity (the matching rejects a
// gain ratio under 1.2, 0.26 stop); so many pairs at least.
constexpr int32_t pair_floor = 16;
constexpr int pair_column_step = 3;
constexpr double min_exposure_step = 0.2;
constexpr int64_t min_exposure_pairs = 64;

// Frame geometry after limiting: the edges lie within 0 to width or height, with bottom and right
// exclusive. The pitch is counted in samples, since it is added directly to sample pointers and
// indices.
struct view {
    int width;
    int height;
    ptrdiff_t pitch;
    int top;
    int left;
    int bottom;
    int right;
};

// Negative sizes become 0 and the active edges are clamped into the frame. Active edges in the
// wrong order are kept as they are; loops from top to bottom or left to right then simply do not
// run.
view view_of(const rvf_raw_info& raw)
{
    view v;
    v.width = std::max(raw.raw_width, 0);
    v.height = std::max(raw.raw_height, 0);
    v.pitch = raw.raw_pitch;
    v.top = std::clamp(raw.active_y1, 0, v.height);
    v.left = std::clamp(raw.active_x1, 0, v.width);
    v.bottom = std::clamp(raw.active_y2, 0, v.height);
    v.right = std::clamp(raw.active_x2, 0, v.width);
    return v;
}

// First row of the whole row quadruples the classification reads.
int first_quad_row(int top)
{
    // Rounds up to a multiple of four, so 5 gives 8 and 8 stays 8. Starting there and ending at a
    // multiple of four gives each row class the same number of rows.
    return (top + 3) & ~3;
}

// The lower middle rank of n sorted values.
int lower_middle(int n)
{
    // The rank counts from 0: four values give rank 1, five give rank 2.
    return n % 2 == 0 ? n / 2 - 1 : n / 2;
}

// Two passes over the same region, the first for the mean and the second for the squared
// deviations from it. The sample type is a parameter so that the 14-bit frame and raw20 share the
// code.
template <typename Sample>
black_noise black_noise_of(const rvf_raw_info& raw, const Sample* samples, int right,
                           int first_row, int end_row, int step)
{
    const view v = view_of(raw);
    right = std::min(right, v.width);
    end_row = std::min(end_row, v.height);
    first_row = std::max(first_row, 0);
    double sum = 0.0;
    int64_t n = 0;
    // A step of 0 or less would never end the loop. Skipping it here leaves n at 0, and the early
    // return below then keeps the second pass from running with that step too.
    if (right > 8 && step > 0) {
        for (int y = first_row; y < end_row; y += step) {
            for (int x = 8; x < right; x++) {
                sum += samples[y * v.pitch + x];
                n++;
            }
        }
    }
    if (n < 2)
        return {static_cast<double>(raw.black_level), 8.0};
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (int y = first_row; y < end_row; y += step) {
        for (int x = 8; x < right; x++) {
            const double d = samples[y * v.pitch + x] - mean;
            squares += d * d;
        }
    }
    // Division by n − 1 gives the sample deviation; the test for n < 2 above keeps the divisor
    // from being 0.
    return {mean, std::sqrt(squares / static_cast<double>(n - 1))};
}

struct gain_fit {
    double ratio = 0;               // bright / dark; 0 when there was nothing to fit
    double black_delta = 0;         // black of the bright rows − of the dark rows, 14-bit
};

// Values of one row group of the gain fit, per band of rows.
struct gain_samples {
    std::vector<float> log_ratio[2];     // per group: bright / dark
    std::vector<float> difference[2];    // per group, shadows: bright / ratio − dark, 16-bit
};

float median_of(std::vector<float>& v)
{
    if (v.empty())
        return std::nanf("");
    const size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

// The bright-to-dark gain ratio, measured on samples where both exposures
// are well inside their range: above the noise floor and well below the
// bright exposure's clip. At a bright row its sample is set against the mean
// of the dark rows two above and below, at a dark row the mean of the bright
// rows two above and below against its sample. Each group's median ratio is
// pulled the same way by detail (the mean of two rows misses a peak or a
// dip of the row between; whatever chooses the samples favours some of
// them), one group up and the other down, so the ratio is the geometric mean
// of the two medians. Medians, because detail and edges make long tails. The
// black delta is measured the same way in the shadows, as the difference of
// the bright sample scaled down and the dark one.
gain_fit fit_gain(const rvf_raw_info& raw, const int32_t* raw20, const int is_bright[4],
                  int32_t bright_white20, double coarse_ratio, worker_pool* pool)
{
    const view v = view_of(raw);
    const int w = v.width;
    const int h = v.height;
    const int32_t black20 = raw.black_level;
    const int32_t dark_clip = raw.white_level;
    const int32_t bright_clip = bright_white20;
    const double bright_range = static_cast<double>(bright_clip) - black20;
    // Well inside: on the bright scale, the pair's geometric mean at most 35 %
    // of the bright range and at least 64 DN (14-bit) on the dark scale (at
    // 16 DN the choice by the product keeps the dark samples that noise
    // pushed up, and the ratio comes out low by half a per cent); the
    // black delta from pairs between 8 and 128 DN on the dark scale.
    const double high = 0.35 * bright_range;
    const double low = 64.0 * 64.0 * coarse_ratio;
    const double shadow_low = 8.0 * 64.0, shadow_high = 128.0 * 64.0;
    const int first = std::max(v.top, 0) + 2;
    const int64_t rows = std::max(h - 2 - first, 0);
    const int64_t bands = (rows + band_rows - 1) / band_rows;
    std::vector<gain_samples> per_band(static_cast<size_t>(bands));
    run_bands(pool, rows, band_rows, [&](int64_t begin, int64_t end) {
        gain_samples& out = per_band[static_cast<size_t>(begin / band_rows)];
        for (int64_t y = first + begin; y < first + end; y++) {
            const int32_t* r = raw20 + static_cast<size_t>(y) * w;
            const bool bright = is_bright[y % 4] != 0;
            const int g = bright ? 0 : 1;
            const int32_t own_clip = bright ? bright_clip : dark_clip;
            const int32_t other_clip = bright ? dark_clip : bright_clip;
            // Every third column: all colours, a third of the work.
            for (int x = static_cast<int>(y % 3); x < w; x += 3) {
                const int32_t own = r[x];
                const int32_t o1 = r[x - 2 * w], o2 = r[x + 2 * w];
                if (own >= own_clip || o1 >= other_clip || o2 >= other_clip)
                    continue;
                const double own_level = static_cast<double>(own) - black20;
                const double other_level = (static_cast<double>(o1) + o2) / 2.0 - black20;
                const double b = bright ? own_level : other_level;
                const double d = bright ? other_level : own_level;
                // The median commutes with the logarithm: the ratios
                // themselves are kept.
                if (b > 0 && d > 0) {
                    const double product = b * d * coarse_ratio;
                    if (product > low * low && product < high * high)
                        out.log_ratio[g].push_back(static_cast<float>(b / d));
                }
                const double level = (b / coarse_ratio + d) / 2.0;
                if (level > shadow_low && level < shadow_high)
                    out.difference[g].push_back(static_cast<float>((b / coarse_ratio - d) / 16.0));
            }
        }
    });
    gain_samples all;
    for (int g = 0; g < 2; g++) {
        size_t n_ratio = 0, n_difference = 0;
        for (const gain_samples& band : per_band) {
            n_ratio += band.log_ratio[g].size();
            n_difference += band.difference[g].size();
        }
        all.log_ratio[g].reserve(n_ratio);
        all.difference[g].reserve(n_difference);
    }
    for (gain_samples& band : per_band) {
        for (int g = 0; g < 2; g++) {
            all.log_ratio[g].insert(all.log_ratio[g].end(), band.log_ratio[g].begin(), band.log_ratio[g].end());
            all.difference[g].insert(all.difference[g].end(), band.difference[g].begin(), band.difference[g].end());
        }
    }
    gain_fit fit;
    constexpr size_t min_pairs = 500;
    if (all.log_ratio[0].size() < min_pairs || all.log_ratio[1].size() < min_pairs)
        return fit;
    const double ratio = std::sqrt(static_cast<double>(median_of(all.log_ratio[0])) *
                                   static_cast<double>(median_of(all.log_ratio[1])));
    if (!(ratio > 0) || !std::isfinite(ratio))
        return fit;
    fit.ratio = ratio;
    if (all.difference[0].size() >= min_pairs && all.difference[1].size() >= min_pairs) {
        // 16-bit to 14-bit; the differences were scaled down with the coarse
        // ratio, which is close enough for a diagnostic.
        fit.black_delta = (static_cast<double>(median_of(all.difference[0])) +
                           static_cast<double>(median_of(all.difference[1]))) / 2.0 / 4.0;
    }
    return fit;
}

} // namespace

rvf_raw_info analysis_view(const frame_view& frame)
{
    // Value initialisation matters here: active_x1 and active_y1 are not assigned below, and must
    // be 0 for the active area to start at the frame's corner.
    rvf_raw_info raw{};
    raw.raw_width = frame.width;
    raw.raw_pitch = frame.pitch;
    raw.active_x2 = frame.width;
    raw.raw_height = frame.height;
    raw.active_y2 = frame.height;
    raw.black_level = frame.black_level;
    raw.white_level = frame.white_level;
    return raw;
}

// Compares each sample with the one two rows up, which has the same Bayer colour, so a large mean
// difference points to exposure and not to colour.
bool is_interlaced_iso(const rvf_raw_info& raw, const uint16_t* frame)
{
    const double* ev = get_raw2ev_double(raw.black_level);
    if (!ev)
        return false;
    const view v = view_of(raw);
    const int32_t black = raw.black_level;
    const int32_t white = raw.white_level;
    double sum = 0.0;
    int64_t count = 0;
    for (int y = 4; y < v.height; y++) {
        const uint16_t* row = frame + y * v.pitch;
        const uint16_t* up = row - 2 * v.pitch;
        for (int x = 2; x < v.width - 2; x++) {
            const int32_t a = row[x];
            const int32_t c = up[x];
            // One of the two must stand clear of black, so that pairs of pure shadow noise do not
            // dilute the mean, and both must be below white, where a clipped sample no longer
            // tells its exposure.
            if ((a > black + 32 || c > black + 32) && a < white && c < white) {
                sum += std::fabs(ev[a] - ev[c]);
                count++;
            }
        }
    }
    // With no usable pair the count is 0; testing it first avoids the division and answers false.
    return count > 0 && sum / static_cast<double>(count) > 0.5;
}

bool has_two_exposures(const rvf_raw_info& raw, const uint16_t* frame)
{
    const int32_t* ev = get_raw2ev(raw.black_level);
    if (!ev)
        return false;
    const view v = view_of(raw);
    const int32_t black = raw.black_level;
    const int32_t white = raw.white_level;
    // Per parity p: a histogram of EV(class p) − EV(class p + 2) over the
    // same-colour pairs two rows apart, in bins of 1/32 stop from −8 to +8.
    constexpr int32_t bin_width = 32768 / 32;
    constexpr int half_bins = 8 * 32;
    std::vector<int64_t> hist[2];
    for (std::vector<int64_t>& h : hist)
        h.assign(2 * half_bins + 1, 0);
    int64_t counted[2] = {0, 0};
    for (int y = 2; y < v.height; y++) {
        const uint16_t* row = frame + y * v.pitch;
        const uint16_t* up = row - 2 * v.pitch;
        // Rows of classes 0 and 1 are the minuends.
        const bool row_first = y % 4 < 2;
        const int p = y % 2;
        for (int x = 0; x < v.width; x += pair_column_step) {
            const int32_t a = row[x];
            const int32_t c = up[x];
            if (a <= black + pair_floor || c <= black + pair_floor || a >= white || c >= white)
                continue;
            const int32_t d = row_first ? ev[a] - ev[c] : ev[c] - ev[a];
            const int bin = std::clamp(d / bin_width, -half_bins, half_bins) + half_bins;
            hist[p][static_cast<size_t>(bin)]++;
            counted[p]++;
        }
    }
    for (int p = 0; p < 2; p++) {
        if (counted[p] < min_exposure_pairs)
            return false;
        int64_t seen = 0;
        int bin = 0;
        while (2 * (seen + hist[p][static_cast<size_t>(bin)]) <= counted[p]) {
            seen += hist[p][static_cast<size_t>(bin)];
            bin++;
        }
        const double median_stops = static_cast<double>(bin - half_bins) / 32.0;
        if (std::fabs(median_stops) < min_exposure_step)
            return false;
    }
    return true;
}

// Builds one histogram for each of the four positions in a 2 × 2 cell and compares their running
// sums along the diagonals. The two greens see similar light, so their pair differs less: when
// positions 1 and 2 are the closer pair the answer is true, and a tie gives false.
bool detect_rggb(const rvf_raw_info& raw, const uint16_t* frame)
{
    const view v = view_of(raw);
    std::vector<int32_t> hist(4 * histogram_bins, 0);
    // Only whole row quadruples count, so each position collects equally many rows of both
    // exposures and the exposure difference does not tilt the comparison.
    const int y_end = (v.height / 4) * 4;
    for (int y = first_quad_row(v.top); y < y_end; y++) {
        const uint16_t* row = frame + y * v.pitch;
        for (int x = 0; x < v.width; x++)
            hist[((y % 2) * 2 + (x % 2)) * histogram_bins + (row[x] & 0x3FFF)]++;
    }
    int32_t cum[4] = {0, 0, 0, 0};
    double d03 = 0.0;
    double d12 = 0.0;
    for (int i = 0; i < histogram_bins; i++) {
        for (int p = 0; p < 4; p++)
            cum[p] += hist[p * histogram_bins + i];
        d03 += std::abs(cum[0] - cum[3]);
        d12 += std::abs(cum[1] - cum[2]);
    }
    return d03 > d12;
}

bool detect_bright_dark_rows(const rvf_raw_info& raw, const uint16_t* frame, bool rggb,
                             int is_bright[4])
{
    const view v = view_of(raw);
    std::vector<int32_t> hist(4 * histogram_bins, 0);
    const int y_end = (v.height / 4) * 4;
    for (int y = first_quad_row(v.top); y < y_end; y++) {
        const uint16_t* row = frame + y * v.pitch;
        int32_t* h = hist.data() + (y % 4) * histogram_bins;
        for (int x = (y + 1) % 2; x < v.width; x += 2)
            h[row[x] & 0x3FFF]++;
    }

    int64_t total = 0;
    for (int i = 0; i < histogram_bins; i++)
        total += hist[i];
    // Ranks are taken from the sample count of class 0 and applied to the four classes alike.
    // Stopping at 99.8 % keeps the few brightest samples out of the comparison.
    const int64_t ref_max = static_cast<int64_t>(static_cast<double>(total) * 0.998);
    const int64_t ref_off = static_cast<int64_t>(static_cast<double>(total) * 0.05);
    const int32_t provisional_white = 10000;
    const int32_t black = raw.black_level;
    // A quarter of the way from black to the provisional white: with a black level of 2048 this is
    // 2048 + 7952 / 4 = 4036.
    const int32_t shadow_limit = black + (provisional_white - black) / 4;

    int64_t acc[4] = {0, 0, 0, 0};
    int32_t level[4] = {0, 0, 0, 0};
    int32_t off[4] = {0, 0, 0, 0};
    // Walks the four cumulative histograms in step: level[i] is one past the last bin needed for
    // class i to reach ref samples. Both acc and level carry over from one ref to the next, so no
    // bin is read twice. The bin limit guards a class holding fewer samples than class 0.
    for (int64_t ref = 0; ref < ref_max; ref++) {
        for (int i = 0; i < 4; i++) {
            while (acc[i] < ref && level[i] < histogram_bins) {
                acc[i] += hist[i * histogram_bins + level[i]];
                level[i]++;
            }
        }
        const int32_t largest = *std::max_element(level, level + 4);
        // Keeps the levels of the last rank that is still within the lowest 5 % and in the
        // shadows. They are subtracted later, so a class is judged by its rise above its own
        // shadows and not by a differing black offset.
        if (ref < ref_off && largest < shadow_limit)
            std::copy(level, level + 4, off);
        // Once the brightest class gets this far the walk ends for all four, so their levels
        // belong to the same rank and the bright ones are not yet flattened by clipping.
        if (largest >= provisional_white)
            break;
    }

    int32_t lv[4];
    for (int i = 0; i < 4; i++)
        lv[i] = level[i] - off[i];
    int32_t sorted[4] = {lv[0], lv[1], lv[2], lv[3]};
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
            if (sorted[j] < sorted[i])
                std::swap(sorted[i], sorted[j]);
    // The midpoint of the two middle levels separates the pairs. Levels 900, 950, 3400 and 3500
    // give 2175, so classes 2 and 3 are bright. The comparison is strict: four equal levels, as
    // from an empty frame, give no bright class and fail the count below.
    const int32_t median = (sorted[1] + sorted[2]) / 2;
    int bright_count = 0;
    for (int i = 0; i < 4; i++) {
        is_bright[i] = lv[i] > median ? 1 : 0;
        bright_count += is_bright[i];
    }

    msg_info("ISO pattern     : %c%c%c%c %s\n", is_bright[0] ? 'B' : 'd', is_bright[1] ? 'B' : 'd',
             is_bright[2] ? 'B' : 'd', is_bright[3] ? 'B' : 'd', rggb ? "RGGB" : "GBRG");
    if (bright_count != 2) {
        msg_info("Bright/dark detection error\n");
        return false;
    }
    // Classes two apart must differ in exposure, which leaves the patterns BBdd, dBBd, ddBB and
    // BddB. match_exposures relies on this when it takes rows y − 2 and y + 2 as the other
    // exposure; alternating single rows, dBdB, are refused.
    if (is_bright[0] == is_bright[2] || is_bright[1] == is_bright[3]) {
        msg_info("Interlacing method not supported\n");
        return false;
    }
    return true;
}

bool detect_white_levels(const rvf_raw_info& raw, const uint16_t* frame, const int is_bright[4],
                         int32_t recorded_white, white_levels* out)
{
    const view v = view_of(raw);
    // One histogram of the 14-bit samples per exposure, every third row and
    // column.
    std::vector<int32_t> hist[2] = {std::vector<int32_t>(histogram_bins, 0),
                                    std::vector<int32_t>(histogram_bins, 0)};
    int64_t total[2] = {0, 0};
    for (int y = v.top; y < v.bottom; y += 3) {
        const int e = is_bright[y % 4] ? 1 : 0;
        const uint16_t* row = frame + y * v.pitch;
        for (int x = v.left; x < v.right; x += 3) {
            hist[e][row[x] & 0x3FFF]++;
            total[e]++;
        }
    }
    if (total[0] <= 10 || total[1] <= 50)
        return false;

    const int32_t recorded = std::clamp(recorded_white, 1, histogram_bins - 1);
    int32_t level[2];
    bool from_data[2];
    for (int e = 0; e < 2; e++) {
        const std::vector<int32_t>& h = hist[e];
        int32_t top = histogram_bins - 1;
        while (top > 0 && h[top] == 0)
            top--;
        // A clip piles samples up at its level; the tail of a scene that
        // never reaches it holds a few samples per level at most.
        int64_t pile = 0;
        int32_t peak = 0;
        for (int32_t k = std::max(top - clip_window, 0); k <= top; k++) {
            pile += h[k];
            peak = std::max(peak, h[k]);
        }
        const bool piled = pile >= std::max<int64_t>(clip_pile_min, total[e] / clip_pile_share);
        level[e] = recorded;
        from_data[e] = false;
        if (piled && top < recorded) {
            // The lowest level of the pile that still holds a good part of it.
            int32_t k = std::max(top - clip_window, 0);
            while (k < top && h[k] * 4 < peak)
                k++;
            level[e] = k;
            from_data[e] = true;
        }
    }
    msg_info("White levels    : %d %d\n", level[0], level[1]);
    out->dark = level[0];
    out->bright = level[1];
    out->dark_from_data = from_data[0];
    out->bright_from_data = from_data[1];
    return true;
}

// Rows of the result are packed, width samples apart, whatever the pitch of the frame. The largest
// value is 16383 × 64 = 1048512, just under RAW20_MAX.
std::unique_ptr<int32_t[]> make_raw20(const rvf_raw_info& raw, const uint16_t* frame, worker_pool* pool)
{
    const view v = view_of(raw);
    const size_t count = static_cast<size_t>(v.width) * v.height;
    std::unique_ptr<int32_t[]> raw20(new (std::nothrow) int32_t[count ? count : 1]);
    if (!raw20)
        return raw20;
    run_bands(pool, v.height, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            const uint16_t* row = frame + y * v.pitch;
            int32_t* out = raw20.get() + static_cast<size_t>(y) * v.width;
            for (int x = 0; x < v.width; x++)
                out[x] = (row[x] & 0x3FFF) * 64;
        }
    });
    return raw20;
}

black_noise compute_black_noise(const rvf_raw_info& raw, const uint16_t* frame, int right,
                                int first_row, int end_row, int step)
{
    return black_noise_of(raw, frame, right, first_row, end_row, step);
}

black_noise compute_black_noise(const rvf_raw_info& raw, const int32_t* raw20, int right,
                                int first_row, int end_row, int step)
{
    rvf_raw_info packed = raw;
    // raw20 has no padding between rows, so the frame's own pitch would read the wrong samples.
    packed.raw_pitch = raw.raw_width;
    return black_noise_of(packed, raw20, right, first_row, end_row, step);
}

// Each class is measured alone by starting at row i of a quadruple and stepping by four: with top
// = 30 the first rows are 48 to 51. Eight columns are left out beside the active area. A border of
// 16 columns or fewer has nothing left to measure, and each class then gets the fallback deviation
// of 8.
noise_levels measure_noise_levels(const rvf_raw_info& raw, const uint16_t* frame)
{
    const view v = view_of(raw);
    noise_levels n;
    for (int i = 0; i < 4; i++) {
        n.noise[i] = compute_black_noise(raw, frame, v.left - 8, 4 * (v.top / 4) + 20 + i,
                                         v.bottom - 20, 4)
                         .stdev;
    }
    msg_info("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", n.noise[0], n.noise[1],
             n.noise[2], n.noise[3]);
    n.dark = *std::min_element(n.noise, n.noise + 4);
    n.bright = *std::max_element(n.noise, n.noise + 4);
    n.log2_dark = std::log2(static_cast<double>(static_cast<float>(n.dark)));
    n.log2_bright = std::log2(static_cast<double>(static_cast<float>(n.bright)));
    return n;
}

bool match_exposures(const rvf_raw_info& raw, int32_t* raw20, const int is_bright[4],
                     int32_t* white_darkened, double* corr_ev, double* black_delta, worker_pool* pool)
{
    const view v = view_of(raw);
    const int w = v.width;
    const int h = v.height;
    const int32_t black20 = raw.black_level;
    const int32_t black16 = black20 / 16;
    const int32_t white = std::min(raw.white_level, *white_darkened);
    const int32_t clip0 = white / 16 - black16;
    const int32_t clip = static_cast<int32_t>(clip0 * 0.95);

    // The two grids hold a value only at every third row and column: keep
    // those points, in row order.
    std::vector<int32_t> dark_at;
    std::vector<int32_t> bright_at;
    const size_t grid_points = static_cast<size_t>(std::max((h - 2 - (v.top + 2) + 2) / 3, 0)) *
                               static_cast<size_t>((w + 2) / 3);
    dark_at.reserve(grid_points);
    bright_at.reserve(grid_points);
    auto s = [black16](int32_t value) { return value / 16 - black16; };
    for (int y = v.top + 2; y < h - 2; y += 3) {
        const int32_t* row = raw20 + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; x += 3) {
            const int32_t pa = s(row[x - 2 * w]);
            const int32_t pb = s(row[x + 2 * w]);
            const int32_t pn = s(row[x]);
            int32_t pi = (pa + pb + 1) / 2;
            if (pa >= clip || pb >= clip)
                pi = clip0;
            const int32_t native = pi >= clip ? clip0 : pn;
            if (is_bright[y % 4]) {
                bright_at.push_back(native);
                dark_at.push_back(pi);
            } else {
                dark_at.push_back(native);
                bright_at.push_back(pi);
            }
        }
    }

    std::vector<int32_t> values;
    values.reserve(bright_at.size());
    for (int32_t e : bright_at)
        if (e < clip)
            values.push_back(e);
    if (values.empty()) {
        msg_info("Doesn't look like interlaced ISO\n");
        return false;
    }
    int n = static_cast<int>(values.size());
    const int32_t med_bright = kth_smallest_int(values.data(), n, lower_middle(n));
    const int32_t p98 = kth_smallest_int(values.data(), n, static_cast<int>(int64_t{n} * 98 / 100));
    const int32_t p999 = kth_smallest_int(values.data(), n, static_cast<int>(n * 99.9 / 100));
    values.clear();
    for (size_t i = 0; i < bright_at.size(); i++)
        if (bright_at[i] < clip)
            values.push_back(dark_at[i]);
    n = static_cast<int>(values.size());
    const int32_t med_dark = kth_smallest_int(values.data(), n, lower_middle(n));

    const int64_t capacity = (static_cast<int64_t>(h + 2) * (w + 2)) / 9;
    const size_t max_pairs = static_cast<size_t>(capacity / 50);
    std::vector<int32_t> pair_dark;
    std::vector<int32_t> pair_bright;
    for (size_t i = 0; i < bright_at.size() && pair_dark.size() < max_pairs; i++) {
        const int32_t e = bright_at[i];
        if (p98 < e && e < p999) {
            pair_dark.push_back(dark_at[i]);
            pair_bright.push_back(e);
        }
    }

    // The gains tried, 2^−u for u from 0 in steps of 0.002 below 6, each
    // scored on its own; the first with the most pairs it fits wins.
    std::vector<double> steps;
    for (double u = 0.0; u < 6.0; u += 0.002)
        steps.push_back(u);
    std::vector<int> fits(steps.size());
    auto offset_for = [&](double g) { return med_dark - med_bright * g; };
    run_bands(pool, static_cast<int64_t>(steps.size()), band_gains, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; k++) {
            const double g = std::exp2(-steps[k]);
            const double o = offset_for(g);
            int c = 0;
            for (size_t i = 0; i < pair_dark.size(); i++)
                if (std::fabs(pair_dark[i] - (pair_bright[i] * g + o)) < 50.0)
                    c++;
            fits[k] = c;
        }
    });
    int best = 0;
    double gain = 0.0;
    double offset = 0.0;
    for (size_t k = 0; k < steps.size(); k++) {
        if (fits[k] > best) {
            best = fits[k];
            gain = std::exp2(-steps[k]);
            offset = offset_for(gain);
        }
    }

    // The search above scores a coarse line through two medians; the gain is
    // then measured where both row sets are well inside their range.
    const gain_fit fit = gain > 0 ? fit_gain(raw, raw20, is_bright, *white_darkened, 1.0 / gain, pool) : gain_fit{};
    if (fit.ratio > 0)
        gain = 1.0 / fit.ratio;
    *black_delta = fit.ratio > 0 ? fit.black_delta : offset / 4;

    // Both row sets share the recorded black level: only the bright rows are
    // scaled, about it.
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            if (!is_bright[y % 4])
                continue;
            int32_t* row = raw20 + static_cast<size_t>(y) * w;
            for (int x = 0; x < w; x++) {
                const int32_t value = row[x];
                if (value == 0)
                    continue;
                const double matched = (value - black20) * gain + black20;
                row[x] = static_cast<int32_t>(std::clamp(matched, 0.0, double{RAW20_MAX}));
            }
        }
    });
    const double darkened = (*white_darkened - black20) * gain + black20;
    *white_darkened = static_cast<int32_t>(std::clamp(darkened, double{INT32_MIN}, double{INT32_MAX}));

    const double ratio = 1.0 / gain;
    if (!(ratio >= 1.2) || std::isinf(ratio)) {
        msg_info("Doesn't look like interlaced ISO\n");
        return false;
    }
    *corr_ev = std::log2(static_cast<double>(static_cast<float>(ratio)));
    msg_info("ISO difference  : %.2f EV (%d)\n", *corr_ev, static_cast<int>(std::lround(ratio * 100)));
    msg_info("Black delta     : %.2f\n", *black_delta);
    return true;
}
