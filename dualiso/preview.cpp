// The quick dual-ISO merge: one sparse sampling pass finds the bright row
// classes and the quantile-to-quantile curve of the two exposures, a weighted
// line fit maps the bright exposure onto the dark one, and the frame is
// rewritten in place as one downward pass would rewrite it. Everything that
// can fail runs before the first sample is touched, so a frame that is not
// merged stays exactly as read.
#include "dualiso/dual_iso.h"

#include "base/messages.h"
#include "corrections/focus_pixels.h"
#include "dualiso/iso_levels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr int64_t band_rows = 16;

struct level_pair {
    int32_t bright;                 // above black
    int32_t dark;
    double weight;
};

struct line_fit {
    double slope;
    double intercept;
};

// Which row classes are dark and which class histograms stand for the two
// exposures; shift is g: row y is dark when (y + 4 − g) mod 4 < 2.
struct iso_pattern {
    int shift;
    int bright_class;
    int dark_class;
};

// d: median green level of each row class above black. A bright class must
// lie more than twice as far above black as both dark classes.
bool find_pattern(const int32_t d[4], iso_pattern* out)
{
    struct row {
        int hi0, hi1, lo0, lo1;
        iso_pattern pattern;
    };
    static const row table[] = {
        {2, 3, 0, 1, {0, 2, 0}},
        {0, 3, 1, 2, {1, 0, 1}},
        {0, 1, 2, 3, {2, 0, 2}},
        {1, 2, 0, 3, {3, 2, 0}},
    };
    for (const row& r : table) {
        if (d[r.hi0] > 2 * d[r.lo0] && d[r.hi0] > 2 * d[r.lo1] && d[r.hi1] > 2 * d[r.lo0] &&
            d[r.hi1] > 2 * d[r.lo1]) {
            *out = r.pattern;
            return true;
        }
    }
    return false;
}

// Points of the quantile-to-quantile curve between the 1st and the 99.99th
// percentile, a new one each time the cumulative bright count grew by more
// than 100, weighted by brightness.
std::vector<level_pair> match_histograms(const std::vector<uint32_t>& bright,
                                         const std::vector<uint32_t>& dark, int32_t total0,
                                         int32_t black, int32_t white, size_t capacity)
{
    std::vector<level_pair> pairs;
    if (total0 < 1)
        return pairs;
    int64_t cum_b = 0;
    int64_t cum_d = 0;
    int64_t last = 0;
    int32_t m = 0;
    for (int32_t k = 0; k <= white && pairs.size() < capacity; k++) {
        cum_b += bright[k];
        while (cum_d < cum_b && m <= white) {
            cum_d += dark[m];
            m++;
        }
        if (m >= white)
            break;
        if (cum_b - last > 100 && total0 / 100 < cum_b && total0 * 99.99 / 100 > cum_b) {
            pairs.push_back({k - black, m - black, std::max(0.0, static_cast<double>(k + 100 - black))});
            last = cum_b;
        }
    }
    return pairs;
}

// Least squares of dark on bright over the pairs with weight `weight`.
bool least_squares(const std::vector<level_pair>& pairs, const std::vector<double>& weight, line_fit* out)
{
    int weighted = 0;
    double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        const level_pair& p = pairs[i];
        const double w = weight[i];
        if (w > 0)
            weighted++;
        s += w;
        sx += w * p.bright;
        sy += w * p.dark;
        sxx += w * p.bright * p.bright;
        sxy += w * p.bright * p.dark;
    }
    if (weighted < 2)
        return false;
    const double mx = sx / s;
    const double my = sy / s;
    const double slope = (sxy / s - my * mx) / (sxx / s - mx * mx);
    const double intercept = my - slope * mx;
    if (!std::isfinite(slope) || !std::isfinite(intercept) || slope == 0)
        return false;
    *out = {slope, intercept};
    return true;
}

// Reweighted least squares from `line`: every pair gets a weight falling
// with its residual (Tukey's biweight at six median absolute residuals, five rounds), the
// residual taken relative to the noise expected at the pair's dark level
// (read noise plus shot noise, which grows with the square root of the
// level). A stretch of pairs where the two exposures disagree then no longer
// tilts the line and its intercept.
line_fit reweighted_fit(const std::vector<level_pair>& pairs, std::vector<double>& weight, line_fit line)
{
    std::vector<double> residual(pairs.size());
    std::vector<double> sorted(pairs.size());
    std::vector<double> inverse_noise(pairs.size());
    for (size_t i = 0; i < pairs.size(); i++)
        inverse_noise[i] = 1 / std::sqrt(std::max(pairs[i].dark, 0) + 64.0);
    for (int round = 0; round < 5; round++) {
        for (size_t i = 0; i < pairs.size(); i++) {
            const level_pair& p = pairs[i];
            residual[i] = std::abs(p.dark - (p.bright * line.slope + line.intercept)) * inverse_noise[i];
        }
        sorted = residual;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double scale = std::max(6.0 * sorted[sorted.size() / 2], 1e-3);
        for (size_t i = 0; i < pairs.size(); i++) {
            const double u = residual[i] / scale;
            weight[i] = u < 1 ? (1 - u * u) * (1 - u * u) : 0.0;
        }
        line_fit next;
        if (!least_squares(pairs, weight, &next))
            break;
        line = next;
    }
    return line;
}

// The line of dark on bright from the quantile pairs. The quantiles of the
// two exposures only meet where the dark rows stand clear of their noise
// (their deepest quantiles are spread by it) and the bright rows are not near
// their clipping point, so the pairs outside that range are left out when
// enough remain; the brightness-weighted fit then starts a reweighted one.
// False when fewer than two pairs carry weight (the denominator is then zero)
// or the line is unusable.
bool fit_line(const std::vector<level_pair>& pairs, int32_t black, int32_t white, line_fit* out)
{
    constexpr int32_t clear_of_noise = 48;      // dark level above black, DN
    constexpr size_t enough = 16;
    const double top = 0.9 * (white - black);
    std::vector<level_pair> used;
    for (const level_pair& p : pairs) {
        if (p.dark >= clear_of_noise && p.bright < top)
            used.push_back(p);
    }
    if (used.size() < enough)
        used = pairs;
    std::vector<double> weight(used.size());
    for (size_t i = 0; i < used.size(); i++)
        weight[i] = used[i].weight;
    line_fit line;
    if (!least_squares(used, weight, &line))
        return false;
    *out = reweighted_fit(used, weight, line);
    return true;
}

// The histograms of different rows hold different parts of the picture, so
// their line is off by a few DN wherever the rows differ. The same sample
// positions are better: every third column of the dark rows, each against
// the mean of the bright samples of its colour two rows above and below,
// where both are unclipped and agree (a smooth stretch of the picture), on
// every seventh column of the dark rows of every fourth row quadruple. A
// reweighted fit over these pairs, from the histogram line, replaces it when
// there are enough of them.
template <typename IsDark>
line_fit refine_line(const frame_view& frame, IsDark is_dark, int32_t black, int32_t white, line_fit line)
{
    std::vector<level_pair> pairs;
    for (int y = 2; y + 2 < frame.height; y++) {
        if (!is_dark(y) || y / 4 % 4 != 0)
            continue;
        const uint16_t* up = frame_row(frame, y - 2);
        const uint16_t* row = frame_row(frame, y);
        const uint16_t* down = frame_row(frame, y + 2);
        for (int x = y % 7; x < frame.width; x += 7) {
            const int32_t a = up[x];
            const int32_t b = down[x];
            if (a >= white || b >= white || row[x] >= white)
                continue;
            const int32_t mean = (a + b) / 2 - black;
            if (std::abs(a - b) > 64 + std::abs(mean) / 10)
                continue;
            pairs.push_back({mean, row[x] - black, 1.0});
        }
    }
    if (pairs.size() < 64)
        return line;
    std::vector<double> weight(pairs.size(), 1.0);
    return reweighted_fit(pairs, weight, line);
}

// The noise of the two readings in the shadows, on the dark scale (DN²):
// `dark` of a dark-row sample, `bright` of a bright-row sample converted.
struct shadow_noise {
    double dark;
    double bright;
    bool usable;
};

// Robust variance: (the median absolute value × 1.4826)².
double robust_variance(std::vector<double>& v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    const double sigma = 1.4826 * v[v.size() / 2];
    return sigma * sigma;
}

// Measured on every third column of the dark rows of every second row
// quadruple, in the shadows (below the threshold), where the bright rows two
// above and below are unclipped and the picture is flat: the bright samples there agree within 4 DN on the dark
// scale, across the rows and along the row above. Each reading's noise is
// that of a sample against the mean of its two same-colour neighbours along
// the row (1.5 times the variance of one sample). Unusable with fewer than
// 64 such places: the shadows are then left as read.
template <typename Conv, typename IsDark>
shadow_noise measure_shadow_noise(const frame_view& frame, IsDark is_dark, Conv conv, int32_t threshold,
                                  int32_t white)
{
    constexpr double flat = 4.0;
    std::vector<double> dark, bright;
    for (int y = 2; y + 2 < frame.height; y++) {
        if (!is_dark(y) || y / 4 % 2 != 0)
            continue;
        const uint16_t* up = frame_row(frame, y - 2);
        const uint16_t* row = frame_row(frame, y);
        const uint16_t* down = frame_row(frame, y + 2);
        for (int x = 2 + y % 3; x + 2 < frame.width; x += 3) {
            if (row[x] >= threshold || up[x - 2] >= white || up[x] >= white || up[x + 2] >= white ||
                down[x] >= white)
                continue;
            const double a = conv(up[x]);
            const double left = conv(up[x - 2]);
            const double right = conv(up[x + 2]);
            if (std::abs(a - conv(down[x])) >= flat || std::abs(left - right) >= flat)
                continue;
            bright.push_back(std::abs(a - (left + right) / 2));
            dark.push_back(std::abs(row[x] - (row[x - 2] + row[x + 2]) / 2.0));
        }
    }
    if (dark.size() < 64)
        return {0, 0, false};
    return {robust_variance(dark) / 1.5, robust_variance(bright) / 1.5, true};
}

// The shadow fill of one dark row, in place. `above` and `below` are the
// rows two above and two below as read (null beyond the frame). For every
// sample, the fill is the mean of the unclipped bright samples of its colour
// in those rows, on the dark scale; a sample below the threshold is mixed
// with its fill by how far each is expected to lie from the truth. The
// fill's error is its noise, plus, between two rows that disagree, the part
// of the picture that changes between them, plus the square of the mean
// difference between the dark samples and their fills over the nine
// same-colour samples around (x − 8 to x + 8): where the dark row holds
// something the bright rows do not, that mean stands clear of the noise and
// the sample keeps its own reading. A single bright row stands for its
// missing neighbour with the dark noise as that error; where both are
// clipped the sample stays.
template <typename Conv>
void shadow_fill_row(uint16_t* row, const uint16_t* above, const uint16_t* below, int w, int32_t threshold,
                     int32_t white, const shadow_noise& noise, Conv conv, std::vector<double>& fill,
                     std::vector<double>& error, std::vector<double>& residual, std::vector<int>& count)
{
    for (int x = 0; x < w; x++) {
        const bool has_a = above && above[x] < white;
        const bool has_b = below && below[x] < white;
        if (has_a && has_b) {
            const double a = conv(above[x]);
            const double b = conv(below[x]);
            fill[x] = (a + b) / 2;
            error[x] = noise.bright / 2 + (a - b) * (a - b) / 4;
        } else if (has_a || has_b) {
            fill[x] = conv(has_a ? above[x] : below[x]);
            error[x] = noise.bright + noise.dark;
        } else {
            error[x] = -1;
        }
        // Running sums along each colour of the row.
        const double r = error[x] >= 0 ? row[x] - fill[x] : 0.0;
        const int n = error[x] >= 0 ? 1 : 0;
        residual[x + 2] = residual[x] + r;
        count[x + 2] = count[x] + n;
    }
    for (int x = 0; x < w; x++) {
        const int32_t v = row[x];
        if (v >= threshold || error[x] < 0)
            continue;
        const int lo = x - std::min(x / 2, 4) * 2;          // same colour, within 8 columns
        const int hi = x + std::min((w - 1 - x) / 2, 4) * 2;
        const double mean = (residual[hi + 2] - residual[lo]) / (count[hi + 2] - count[lo]);
        const double k = noise.dark / (noise.dark + error[x] + mean * mean);
        row[x] = static_cast<uint16_t>(std::clamp(std::lround(v + k * (fill[x] - v)), 0L, static_cast<long>(white)));
    }
}

bool preview(focus_map_cache& maps, frame_view& frame, const frame_on_sensor& where, worker_pool* pool)
{
    const int w = frame.width;
    const int h = frame.height;
    const ptrdiff_t W = frame.pitch;
    uint16_t* samples = frame.samples;
    const int32_t black = static_cast<uint16_t>(frame.black_level);
    const int32_t white = static_cast<uint16_t>(frame.white_level);

    // The greens of the frame's Bayer phase: the two class histograms that
    // are matched may come from an even and an odd row, which must see the
    // same colour.
    const bool rggb = detect_rggb(analysis_view(frame), samples);

    std::vector<uint32_t> hist[4];
    int32_t total[4] = {0, 0, 0, 0};
    for (auto& histogram : hist)
        histogram.assign(static_cast<size_t>(white) + 1, 0);
    for (int y = 4; y < h - 4; y += 5) {
        const int start = (y % 2 == 0) == rggb ? 1 : 0;
        const uint16_t* row = frame_row(frame, y);
        std::vector<uint32_t>& histogram = hist[y % 4];
        for (int x = start; x < w; x += 4)
            histogram[std::min<int32_t>(row[x], white)]++;
        total[y % 4] += (w - start) / 4;
    }

    int32_t d[4];
    for (int i = 0; i < 4; i++) {
        int32_t median = 0;
        int64_t cum = 0;
        for (int32_t v = 0; v <= white; v++) {
            cum += hist[i][v];
            if (cum > total[i] / 2) {
                median = v;
                break;
            }
        }
        d[i] = median - black;
    }
    iso_pattern pattern;
    if (!find_pattern(d, &pattern)) {
        msg_error("Could not detect dual ISO interlaced lines\n");
        return false;
    }

    const size_t capacity = static_cast<size_t>(w) * h / 100 + 1;
    const std::vector<level_pair> pairs = match_histograms(
        hist[pattern.bright_class], hist[pattern.dark_class], total[0], black, white, capacity);
    line_fit line{};
    if (!fit_line(pairs, black, white, &line))
        return false;
    auto is_dark = [&](int y) { return (y + 4 - pattern.shift) % 4 < 2; };
    line = refine_line(frame, is_dark, black, white, line);
    const double shadow = std::clamp(1 / (line.slope * line.slope) + black + line.intercept, 0.0, 65536.0);
    const int32_t threshold = static_cast<int32_t>(shadow);

    fix_focus_pixels(maps, frame, where, true);

    // Bright onto the dark scale, never beyond the white level nor below 0,
    // by a table of every level up to white.
    std::vector<double> converted(static_cast<size_t>(white) + 1);
    for (int32_t v = 0; v <= white; v++)
        converted[v] = std::clamp((v - black) * line.slope + black + line.intercept, 0.0, static_cast<double>(white));
    auto conv = [&](int32_t v) { return converted[v]; };
    const shadow_noise noise = measure_shadow_noise(frame, is_dark, conv, threshold, white);

    // The frame as one downward pass would leave it: a dark row is filled
    // from the bright rows two above and below as read, a bright row takes
    // the dark row two above as filled and the one two below as read. So the
    // dark rows are filled into a copy first, the bright rows are rewritten
    // next while the frame's dark rows are still as read, and the filled dark
    // rows are stored last; each step in bands of rows. Every sample is then
    // brought from 14 to 16 bits, saturating instead of wrapping beyond 14.
    std::vector<int> slot(h, -1);
    int dark_rows = 0;
    for (int y = 0; y < h; y++) {
        if (is_dark(y))
            slot[y] = dark_rows++;
    }
    std::vector<uint16_t> filled(noise.usable ? static_cast<size_t>(dark_rows) * w : 0);
    auto filled_row = [&](int y) -> const uint16_t* {
        return noise.usable ? filled.data() + static_cast<ptrdiff_t>(slot[y]) * w : frame_row(frame, y);
    };
    if (noise.usable) {
        std::atomic<bool> short_of_memory{false};
        run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
            std::vector<double> fill, error, residual;
            std::vector<int> count;
            try {
                fill.resize(w);
                error.resize(w);
                residual.resize(w + 2);
                count.resize(w + 2);
            } catch (const std::bad_alloc&) {
                short_of_memory = true;
                return;
            }
            for (int y = static_cast<int>(begin); y < end; y++) {
                if (!is_dark(y))
                    continue;
                const uint16_t* row = frame_row(frame, y);
                uint16_t* out = filled.data() + static_cast<ptrdiff_t>(slot[y]) * w;
                std::copy(row, row + w, out);
                const uint16_t* above = y >= 2 ? frame_row(frame, y - 2) : nullptr;
                const uint16_t* below = y + 2 < h ? frame_row(frame, y + 2) : nullptr;
                shadow_fill_row(out, above, below, w, threshold, white, noise, conv, fill, error, residual, count);
            }
        });
        if (short_of_memory)
            throw std::bad_alloc();
    }
    auto to_16_bits = [](int32_t v) { return static_cast<uint16_t>(std::min(v * 4, 65535)); };
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = static_cast<int>(begin); y < end; y++) {
            if (is_dark(y))
                continue;
            uint16_t* row = frame_row(frame, y);
            const uint16_t* up = y >= 2 ? filled_row(y - 2) : nullptr;
            const uint16_t* down = y + 2 < h ? row + 2 * W : nullptr;
            for (int x = 0; x < w; x++) {
                const int32_t v = row[x];
                int32_t out;
                if (v < white)
                    out = static_cast<uint16_t>(conv(v));
                else if (y <= 2)
                    out = down[x];
                else if (y >= h - 2)
                    out = up[x];
                else
                    out = (up[x] + down[x]) / 2;
                row[x] = to_16_bits(out);
            }
        }
    });
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int y = static_cast<int>(begin); y < end; y++) {
            if (!is_dark(y))
                continue;
            uint16_t* row = frame_row(frame, y);
            const uint16_t* in = filled_row(y);
            for (int x = 0; x < w; x++)
                row[x] = to_16_bits(in[x]);
        }
    });
    frame.black_level = black * 4;
    frame.white_level = white * 4;
    return true;
}

} // namespace

bool dual_iso_preview(focus_map_cache& maps, frame_view& frame, const frame_on_sensor& where,
                      worker_pool* pool)
{
    if (!frame.samples)
        return false;
    try {
        return preview(maps, frame, where, pool);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
