// Dual-ISO frames for the unit tests: a smooth synthetic scene with an edge,
// colour and a range of many stops, read at two gains in alternating row
// pairs with shot and read noise, keeping the noiseless truth. The photo-based
// frames of the quality measurements come from tools/dualiso_frames.py.
#pragma once

#include "container/frame_headers.h"
#include "corrections/raw2ev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dual_iso_fixture {

constexpr int black = 2048;
constexpr int white = 15000;
constexpr double full_well = 40000.0;

struct scene_options {
    int w = 256;
    int h = 192;
    std::string pattern = "ddBB";   // row classes 0 to 3: B high gain, d low gain
    bool rggb = true;               // false: GBRG (the RGGB mosaic one row down)
    double ratio = 8.0;             // high gain / low gain
    double exposure = 1.5;          // truth at the brightest point, 1 = white above black
    double read_low = 6.0;          // DN
    double read_high = 12.0;
    int black_level = black;
    int white_level = white;
    bool vertical_detail = true;    // false: the scene changes along x only
    double ramp_stops = 10.0;       // fall of brightness from left to right
    uint32_t seed = 7;
};

struct frames {
    int w = 0;
    int h = 0;
    std::vector<double> truth;      // relative to white − black of the low gain
    std::vector<uint16_t> dual;
    std::vector<uint16_t> low;
    std::vector<uint16_t> high;
};

inline int colour_at(int x, int y, bool rggb)
{
    const int yy = rggb ? y : y + 1;
    return (yy % 2 == 0 && x % 2 == 0) ? 0 : (yy % 2 == 1 && x % 2 == 1) ? 2 : 1;
}

// Brightness falls by `stops` from left to right; a vertical edge, soft
// stripes and a colour cast give every step something to work on.
inline double scene_value(const scene_options& o, int x, int y, int colour)
{
    const double u = static_cast<double>(x) / (o.w - 1);
    const double v = static_cast<double>(y) / (o.h - 1);
    const double ramp = std::exp2(-o.ramp_stops * u);
    const double edge = x > o.w / 3 && x < o.w / 3 + o.w / 8 ? 0.55 : 1.0;
    const double stripes = 1.0 + 0.3 * std::sin(2 * M_PI * (u * 3 + (o.vertical_detail ? v * 2 : 0)));
    const double cast[3] = {0.7, 1.0, 0.55};
    return o.exposure * ramp * edge * stripes * cast[colour];
}

inline uint16_t read_sample(double electrons, double gain, double read_noise, std::mt19937& rng,
                            const scene_options& o)
{
    std::normal_distribution<double> n(0.0, read_noise);
    const double dn = std::round(electrons * gain + n(rng)) + o.black_level;
    return static_cast<uint16_t>(std::clamp(dn, 0.0, static_cast<double>(o.white_level)));
}

inline frames make_frames(const scene_options& o)
{
    frames f;
    f.w = o.w;
    f.h = o.h;
    const size_t count = static_cast<size_t>(o.w) * o.h;
    f.truth.resize(count);
    f.dual.resize(count);
    f.low.resize(count);
    f.high.resize(count);
    std::mt19937 rng(o.seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    const double gain_low = (o.white_level - o.black_level) / full_well;
    for (int y = 0; y < o.h; y++) {
        const bool bright = o.pattern[y % 4] == 'B';
        for (int x = 0; x < o.w; x++) {
            const size_t i = static_cast<size_t>(y) * o.w + x;
            const double t = scene_value(o, x, y, colour_at(x, y, o.rggb));
            f.truth[i] = t;
            const double mean = std::min(t, 4.0) * full_well;
            const double e = std::max(0.0, mean + std::sqrt(mean) * unit(rng));
            f.low[i] = read_sample(e, gain_low, o.read_low, rng, o);
            f.high[i] = read_sample(e, gain_low * o.ratio, o.read_high, rng, o);
            f.dual[i] = bright ? f.high[i] : f.low[i];
        }
    }
    return f;
}

inline frame_headers make_headers(int w, int h, int black_level = black, int white_level = white)
{
    frame_headers fh{};
    fh.rawi.x_res = static_cast<uint16_t>(w);
    fh.rawi.y_res = static_cast<uint16_t>(h);
    rvf_raw_info& raw = fh.rawi.raw_info;
    raw.raw_width = w;
    raw.raw_height = h;
    raw.raw_pitch = w;
    raw.bits_per_pixel = 14;
    raw.black_level = black_level;
    raw.white_level = white_level;
    raw.active_y2 = h;
    raw.active_x2 = w;
    raw.exposure_bias_den = 1;
    return fh;
}

// The record the reconstruction's analysis works on for a recorded frame.
inline rvf_raw_info recorded_raw_info(int w, int h, int black_level = black, int white_level = white)
{
    return make_headers(w, h, black_level, white_level).rawi.raw_info;
}

// RMS error against the truth, in 14-bit DN above black, over the samples
// whose truth lies in [lo, hi) of white − black, leaving out a border.
inline double rms_error(const std::vector<uint16_t>& frame, int w, int h, const std::vector<double>& truth,
                        double black_out, double scale_out, double lo, double hi, int border = 8)
{
    double sum = 0;
    size_t n = 0;
    const double range = white - black;
    for (int y = border; y < h - border; y++) {
        for (int x = border; x < w - border; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (truth[i] < lo || truth[i] >= hi)
                continue;
            const double e = (frame[i] - black_out) / scale_out - std::min(truth[i], 1.0) * range;
            sum += e * e;
            n++;
        }
    }
    return n ? std::sqrt(sum / n) : NAN;
}

// The raw-to-EV tables, built on the main thread as at start-up.
struct tables_environment : testing::Environment {
    void SetUp() override
    {
        get_raw2ev_double(0);
        get_raw2ev(0);
        get_ev2raw();
    }
};

} // namespace dual_iso_fixture
