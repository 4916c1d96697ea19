// The quick dual-ISO merge: one sparse sampling pass finds the bright row
// classes and the quantile-to-quantile curve of the two exposures, a weighted
// line fit maps the bright exposure onto the dark one, and one downward pass
// rewrites the frame in place. Everything that can fail runs before the first
// sample is touched, so a frame that is not merged stays exactly as read.
#include "dualiso/dual_iso.h"

#include "base/messages.h"
#include "corrections/focus_pixels.h"
#include "dualiso/iso_levels.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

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

// Weighted least squares of dark on bright. False when fewer than two pairs
// carry weight (the denominator is then zero) or the line is unusable.
bool fit_line(const std::vector<level_pair>& pairs, line_fit* out)
{
    int weighted = 0;
    double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const level_pair& p : pairs) {
        if (p.weight > 0)
            weighted++;
        s += p.weight;
        sx += p.weight * p.bright;
        sy += p.weight * p.dark;
        sxx += p.weight * p.bright * p.bright;
        sxy += p.weight * p.bright * p.dark;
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

bool preview(focus_map_cache& maps, frame_view& frame, const frame_on_sensor& where)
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
    rvf_raw_info view{};
    view.raw_width = view.active_x2 = w;
    view.raw_pitch = frame.pitch;
    view.raw_height = view.active_y2 = h;
    view.black_level = frame.black_level;
    view.white_level = frame.white_level;
    const bool rggb = detect_rggb(view, samples);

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
    line_fit line;
    if (!fit_line(pairs, &line))
        return false;
    const double shadow = std::clamp(1 / (line.slope * line.slope) + black + line.intercept, 0.0, 65536.0);
    const int32_t threshold = static_cast<int32_t>(shadow);

    fix_focus_pixels(maps, frame, where, true);

    // Bright onto the dark scale, never beyond the white level nor below 0.
    auto conv = [&](int32_t v) {
        return std::clamp((v - black) * line.slope + black + line.intercept, 0.0, static_cast<double>(white));
    };
    for (int y = 0; y < h; y++) {
        uint16_t* row = frame_row(frame, y);
        const bool dark = (y + 4 - pattern.shift) % 4 < 2;
        for (int x = 0; x < w; x++) {
            const int32_t v = row[x];
            if (!dark) {
                if (v < white)
                    row[x] = static_cast<uint16_t>(conv(v));
                else if (y <= 2)
                    row[x] = row[x + 2 * W];
                else if (y >= h - 2)
                    row[x] = row[x - 2 * W];
                else
                    row[x] = static_cast<uint16_t>((row[x - 2 * W] + row[x + 2 * W]) / 2);
            } else if (v < threshold) {
                if (y <= 2)
                    row[x] = static_cast<uint16_t>(conv(row[x + 2 * W]));
                else if (y >= h - 2)
                    row[x] = row[x - 2 * W];
                else
                    row[x] = static_cast<uint16_t>((row[x - 2 * W] + conv(row[x + 2 * W])) * 0.5);
            }
        }
    }

    // 14 to 16 bits; a sample beyond 14 bits saturates instead of wrapping.
    for (int y = 0; y < h; y++) {
        uint16_t* row = frame_row(frame, y);
        for (int x = 0; x < w; x++)
            row[x] = static_cast<uint16_t>(std::min(row[x] * 4, 65535));
    }
    frame.black_level = black * 4;
    frame.white_level = white * 4;
    return true;
}

} // namespace

bool dual_iso_preview(focus_map_cache& maps, frame_view& frame, const frame_on_sensor& where)
{
    if (!frame.samples)
        return false;
    try {
        return preview(maps, frame, where);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
