// Quality floors of the full reconstruction, per tonal band and kind of row:
// each output sample against what the frame itself offers at its place (at a
// low-gain row its own sample; at a high-gain row its own sample scaled down
// where it is valid, and where it clipped the plain vertical interpolation of
// the low-gain rows two above and below). The photographs of the quality
// benchmark stay out of here; these are the synthetic scenes of the fixture.
#include "dualiso/dual_iso.h"

#include "corrections/frame_view_of.h"
#include "dual_iso_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace dual_iso_fixture;

namespace {

// The clipped reference reads the rows two above and two below, so this margin must stay at least
// 2 for those indexes to remain inside the frame.
constexpr int border = 8;
constexpr double range = white - black;
constexpr int kinds = 3;                // low-gain rows, valid and clipped high-gain rows
const char* const kind_names[kinds] = {"low", "high", "clipped"};
constexpr size_t min_cell = 200;        // fewer samples in a cell say little

// Plain sums in low-gain levels above black: err and err2 for the output, ref and ref2 for the
// reference. measure() leaves them undivided, so a reader must check n before taking a mean.
struct cell {
    size_t n = 0;
    double err2 = 0, ref2 = 0, err = 0, ref = 0, level = 0;
    double err_sq_dev = 0;              // for the standard error, second pass
};

struct figures {
    std::vector<std::vector<cell>> bands;   // [band][kind]
    // Share of samples more than 8 sigma from the truth, with clipped high-gain samples left out.
    double far_share = 0;
    // Standard deviation of the mean error per row. Rows of the two gains that settle at different
    // levels raise it even when each sample's error is small.
    double spread = 0;
    double spread_low_own = 0;
    // Part of the high-gain frame's advantage in the deepest shadows that the output reaches,
    // counted in stops: 0 is no better than low gain, 1 equals high gain.
    double deep_share = 0;
    std::vector<double> edges;
};

// Population form, dividing by the count: 1 and 3 give 1. Fewer than two values give 0.
double stdev(const std::vector<double>& v)
{
    if (v.size() < 2)
        return 0;
    double mean = 0;
    for (double x : v)
        mean += x;
    mean /= static_cast<double>(v.size());
    double s = 0;
    for (double x : v)
        s += (x - mean) * (x - mean);
    return std::sqrt(s / static_cast<double>(v.size()));
}

// The figures of an output frame (16-bit, levels × 4) against the truth.
figures measure(const frames& f, const scene_options& o, const std::vector<uint16_t>& out)
{
    const int w = o.w, h = o.h;
    const double g_low = range / full_well;
    figures r;
    // Lower bounds of the bands in low-gain levels, with 1e300 closing the last one. The fifth
    // bound is where high-gain rows clip. If range / o.ratio is below 1024, the band starting at
    // 1024 stays empty, because the search below walks on past it.
    r.edges = {0, 16, 64, 256, 1024, range / o.ratio, 1e300};
    const size_t bands = r.edges.size() - 1;
    r.bands.assign(bands, std::vector<cell>(kinds));
    size_t counted = 0, far = 0;
    std::vector<double> row_means, low_own_means;
    double deep_out = 0, deep_low = 0, deep_high = 0;
    size_t deep_n = 0;
    for (int y = border; y < h - border; y++) {
        const bool bright = o.pattern[y % 4] == 'B';
        double row_err = 0, own_err = 0;
        size_t row_n = 0;
        for (int x = border; x < w - border; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const double t = f.truth[i] * range;
            if (t >= range)
                continue;               // no row holds it
            // Back to low-gain levels above black, without rounding: an output of 4 * black + 100
            // gives 25.
            const double est = (out[i] - 4.0 * black) / 4.0;
            const bool clipped = bright && f.dual[i] >= white;
            // The patterns used here repeat every four rows with two adjacent bright ones, so the
            // rows two away from a bright row are both low-gain.
            double ref;
            if (!bright)
                ref = f.dual[i] - black;
            else if (!clipped)
                ref = (f.dual[i] - black) / o.ratio;
            else
                ref = (f.dual[i - 2 * w] + f.dual[i + 2 * w]) / 2.0 - black;
            const int kind = !bright ? 0 : clipped ? 2 : 1;
            size_t b = 0;
            while (b + 1 < bands && t >= r.edges[b + 1])
                b++;
            cell& c = r.bands[b][kind];
            c.n++;
            c.err += est - t;
            c.err2 += (est - t) * (est - t);
            c.ref += ref - t;
            c.ref2 += (ref - t) * (ref - t);
            c.level += t;
            // Clipped samples have no reading of their own, so they would add interpolation error
            // to the row means and the outlier count.
            if (kind != 2) {
                row_err += est - t;
                own_err += ref - t;
                row_n++;
                // Noise can't be modelled for a negative signal, so it counts as zero. Variance is
                // read noise squared plus signal times levels per electron; a high-gain row's read
                // noise shrinks by the ratio.
                const double s = std::max(t, 0.0);
                const double sigma = bright ? std::sqrt(std::pow(o.read_high / o.ratio, 2) + s * g_low)
                                            : std::sqrt(o.read_low * o.read_low + s * g_low);
                // Near the clip point noise can leave a high-gain sample just under white although
                // its truth lies above. Such samples are selected by their noise, so they are not
                // judged against sigma.
                if (kind == 0 || t < range / o.ratio) {
                    counted++;
                    far += std::fabs(est - t) > 8 * sigma ? 1 : 0;
                }
            }
            if (t < 16) {
                const double low = f.low[i] - black, high = (f.high[i] - black) / o.ratio;
                deep_out += (est - t) * (est - t);
                deep_low += (low - t) * (low - t);
                deep_high += (high - t) * (high - t);
                deep_n++;
            }
        }
        // A bright row that clipped throughout has no mean to contribute.
        if (row_n) {
            row_means.push_back(row_err / static_cast<double>(row_n));
            if (!bright)
                low_own_means.push_back(own_err / static_cast<double>(row_n));
        }
    }
    // Standard error of each cell's bias.
    for (int y = border; y < h - border; y++) {
        const bool bright = o.pattern[y % 4] == 'B';
        for (int x = border; x < w - border; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const double t = f.truth[i] * range;
            if (t >= range)
                continue;
            const bool clipped = bright && f.dual[i] >= white;
            const int kind = !bright ? 0 : clipped ? 2 : 1;
            size_t b = 0;
            while (b + 1 < bands && t >= r.edges[b + 1])
                b++;
            // Skips and classification must match the first pass exactly: that guarantees n is not
            // zero here and that the mean subtracted belongs to the same samples.
            cell& c = r.bands[b][kind];
            const double d = (out[i] - 4.0 * black) / 4.0 - t - c.err / static_cast<double>(c.n);
            c.err_sq_dev += d * d;
        }
    }
    r.far_share = counted ? static_cast<double>(far) / static_cast<double>(counted) : 0;
    r.spread = stdev(row_means);
    r.spread_low_own = stdev(low_own_means);
    const double e_out = std::sqrt(deep_out / deep_n), e_low = std::sqrt(deep_low / deep_n),
                 e_high = std::sqrt(deep_high / deep_n);
    // With errors of 8 for low gain, 1 for high gain and 2 for the output this is log2(4) /
    // log2(8), about 0.67. A scene without samples under 16 yields NaN, which fails the final
    // check.
    r.deep_share = std::log2(e_low / e_out) / std::log2(e_low / e_high);
    return r;
}

// measure() uses the fixture's black and white rather than the scene's own levels, so scenes
// passed here must keep those.
std::vector<uint16_t> reconstructed(const frames& f, const scene_options& o)
{
    frame_headers fh = make_headers(o.w, o.h, o.black_level, o.white_level);
    std::vector<uint16_t> samples = f.dual;
    dual_iso_tables tables;
    focus_map_cache maps;
    frame_view view = frame_view_of(fh, samples.data());
    testing::internal::CaptureStdout();
    const bool ok = dual_iso_reconstruct(tables, maps, view, frame_on_sensor_of(fh), 0, true, true, 0, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The function returns a value, so a fatal assertion can't be used; after a failure the
    // samples are still returned and measured.
    EXPECT_TRUE(ok) << printed;
    return samples;
}

struct quality_case {
    const char* name;
    double exposure;
    double ratio;
    const char* pattern;
    bool rggb;
    double ramp_stops;
};

class ReconstructQuality : public testing::TestWithParam<quality_case> {};

TEST_P(ReconstructQuality, NeverWorseThanTheSamplesRead)
{
    const quality_case& q = GetParam();
    scene_options o;
    o.w = 512;
    o.h = 384;
    o.exposure = q.exposure;
    o.ratio = q.ratio;
    o.pattern = q.pattern;
    o.rggb = q.rggb;
    o.ramp_stops = q.ramp_stops;
    const frames f = make_frames(o);
    const figures r = measure(f, o, reconstructed(f, o));

    std::ostringstream table;
    for (size_t b = 0; b < r.bands.size(); b++) {
        table << r.edges[b] << "+:";
        for (int k = 0; k < kinds; k++) {
            const cell& c = r.bands[b][k];
            if (c.n)
                table << " " << kind_names[k] << " " << std::sqrt(c.err2 / c.n) << "/" << std::sqrt(c.ref2 / c.n)
                      << " bias " << c.err / c.n << " (n " << c.n << ")";
        }
        table << "\n";
    }
    // Attaches the whole table to any failure below, each entry as output rms / reference rms.
    SCOPED_TRACE(table.str());

    bool clipped_seen = false;
    for (size_t b = 0; b < r.bands.size(); b++) {
        for (int k = 0; k < kinds; k++) {
            const cell& c = r.bands[b][k];
            if (c.n < min_cell)
                continue;
            const double n = static_cast<double>(c.n);
            const double rms = std::sqrt(c.err2 / n), ref = std::sqrt(c.ref2 / n);
            // Clipped high-gain rows take the blend, which follows edges (on
            // photographs 0.3 to 0.8 of the plain interpolation's error), or
            // where the scene is smooth the plain interpolation itself: no
            // worse than it on this smooth scene either.
            const double bound = k == 1 ? 1.1 : 1.0;
            // With a reference rms of 10, valid high-gain rows may reach 11.055 and the other
            // kinds 10.05.
            EXPECT_LE(rms, bound * ref * 1.005) << kind_names[k] << " band " << b;
            if (k == 2) {
                clipped_seen = true;
                continue;
            }
            const double bias = c.err / n;
            // The largest of three limits applies: at a mean level of 1000 the 0.5 % term gives 5,
            // at 100 the floor of 2 takes over, and a reference that is itself biased further
            // raises the limit to its own bias.
            const double allowance = std::max({2.0, 0.005 * c.level / n, std::fabs(c.ref / n)});
            const double se = std::sqrt(c.err_sq_dev / n) / std::sqrt(n);
            // Only a bias that stands out from chance is judged: a deviation of 5 over 400 samples
            // gives a standard error of 0.25, so anything up to 0.75 passes.
            if (std::fabs(bias) > 3 * se) {
                EXPECT_LE(std::fabs(bias), allowance) << kind_names[k] << " band " << b;
            }
        }
    }
    // Guards the scenes themselves: 0.3 * 1.3 = 0.39 exceeds 1/8, so clipped cells must appear,
    // while 0.04 * 1.3 = 0.052 stays under 1/16 and none may.
    EXPECT_EQ(clipped_seen, q.exposure * 1.3 > 1.0 / q.ratio) << "the scene should clip the high-gain rows";
    EXPECT_LT(r.far_share, 0.002);
    // The floor of 0.5 levels keeps the limit usable when the low rows' own means hardly vary.
    EXPECT_LE(r.spread, std::max(2 * r.spread_low_own, 0.5)) << "low rows' own " << r.spread_low_own;
    EXPECT_GE(r.deep_share, 0.7);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ReconstructQuality,
                         testing::Values(quality_case{"ClippedHighRows", 1.5, 8.0, "ddBB", true, 10.0},
                                         quality_case{"DimWithClippedHighRows", 0.3, 8.0, "dBBd", true, 9.0},
                                         quality_case{"DimRatio16", 0.04, 16.0, "BddB", false, 4.0}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
