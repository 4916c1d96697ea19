// The final merge of the full reconstruction, on matched frames built here:
// the noise it measures for the dark rows, that a dark sample merged with
// the bright rows' estimates comes out no worse than the sample alone, and
// that the merge in vector lanes gives the bytes of the one done an
// estimate at a time.
#include "dualiso/fidelity.h"

#include "base/vector_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int w = 512;
constexpr int h = 384;
constexpr double ratio = 8.0;
constexpr int black = 2048;
constexpr int white = 15000;
constexpr double range = white - black;
constexpr double full_well = 40000.0;
constexpr double read_low = 6.0;            // DN at the low gain
constexpr double read_high = 12.0;          // DN at the high gain
constexpr const char* pattern = "ddBB";

bool bright_row(int y)
{
    return pattern[y % 4] == 'B';
}

enum class scene { dark_bars_amid_detail, smooth_shadows };

// The truth in DN above black on the low gain's scale.
//   dark_bars_amid_detail: narrow dark bars near black whose brightness
//   changes from row to row (the rows two above and below miss it), amid a
//   finely detailed scene around the high-gain rows' clip, and a smooth
//   third from half that clip to nine tenths: no smooth place near black
//   that spans a stretch of a row.
//   smooth_shadows: a gentle slope from black to 64 DN.
std::vector<double> make_truth(scene s)
{
    std::vector<double> t(static_cast<size_t>(w) * h);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> row_level(h);
    for (double& l : row_level)
        l = std::max(0.0, 6.0 + 6.0 * normal(rng));
    const double clip = range / ratio;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            double& v = t[static_cast<size_t>(y) * w + x];
            if (s == scene::smooth_shadows)
                v = 64.0 * (x + y) / (w + h);
            else if (x < w / 3)
                v = (0.5 + 0.4 * x / (w / 3.0)) * clip;
            else if ((x / 8) % 4 == 0)
                v = row_level[y];
            else
                v = (0.55 + 0.9 * unit(rng)) * clip;
        }
    }
    return t;
}

// The frame as the merge sees it: every row in its own exposure on the
// dark scale (20-bit), the other exposure at each row interpolated from the
// rows two above and below, and the blend stood in for by the frame itself.
struct matched {
    std::vector<int32_t> raw20, dark, bright, out;
    std::vector<double> own_error;          // of each row's own sample, DN (dark scale)
    hdr_frame f;
};

matched make_matched(const std::vector<double>& truth)
{
    matched m;
    const size_t n = truth.size();
    m.raw20.resize(n);
    m.own_error.resize(n);
    std::mt19937 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double gain = range / full_well;
    const int32_t black20 = black * 64, white20 = white * 64;
    for (size_t i = 0; i < n; i++) {
        const bool bright = bright_row(static_cast<int>(i / w));
        const double electrons = std::max(0.0, truth[i] / gain + std::sqrt(truth[i] / gain) * normal(rng));
        const double g = bright ? gain * ratio : gain;
        const double dn = std::clamp(std::round(electrons * g + (bright ? read_high : read_low) * normal(rng)) + black,
                                     0.0, double{white});
        const double matched_dn = bright ? black + (dn - black) / ratio : dn;
        m.raw20[i] = static_cast<int32_t>(std::lround(matched_dn * 64));
        m.own_error[i] = matched_dn - black - truth[i];
    }
    m.dark = m.raw20;
    m.bright = m.raw20;
    for (int y = 0; y < h; y++) {
        std::vector<int32_t>& other = bright_row(y) ? m.dark : m.bright;
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const int32_t above = y >= 2 ? m.raw20[i - 2 * w] : m.raw20[i + 2 * w];
            const int32_t below = y + 2 < h ? m.raw20[i + 2 * w] : m.raw20[i - 2 * w];
            other[i] = (above + below) / 2;
        }
    }
    m.out = m.raw20;
    m.f.w = w;
    m.f.h = h;
    m.f.black = black20;
    m.f.white = white20;
    m.f.white_darkened = static_cast<int32_t>(std::lround(black20 + (white20 - black20) / ratio));
    for (int k = 0; k < 4; k++)
        m.f.is_bright[k] = bright_row(k) ? 1 : 0;
    m.f.raw20 = m.raw20.data();
    m.f.dark = m.dark.data();
    m.f.bright = m.bright.data();
    return m;
}

struct noise_case {
    const char* name;
    scene s;
};

class DarkRowNoise : public testing::TestWithParam<noise_case> {};

// The noise that the merge gives the dark samples is their read noise near
// black (with the little shot noise there), whether or not the frame holds
// smooth stretches of shadow along its rows.
TEST_P(DarkRowNoise, IsTheReadNoiseNearBlack)
{
    matched m = make_matched(make_truth(GetParam().s));
    testing::internal::CaptureStdout();
    const exposure_noise noise = measure_exposure_noise(m.f, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(printed);
    // Read noise and the shot noise of about 6 DN above black.
    const double expected = std::sqrt(read_low * read_low + 6.0 * range / full_well);
    EXPECT_NEAR(std::sqrt(noise.dark_rows.variance(6.0)), expected, 0.15 * expected);
}

INSTANTIATE_TEST_SUITE_P(Scenes, DarkRowNoise,
                         testing::Values(noise_case{"DarkBarsAmidDetail", scene::dark_bars_amid_detail},
                                         noise_case{"SmoothShadows", scene::smooth_shadows}),
                         [](const auto& row) { return std::string(row.param.name); });

// In the dark bars the rows two above and below miss the scene by more than
// the dark samples' noise: merged, the dark samples there are no worse than
// alone.
TEST(KeepSamples, DarkRowsNoWorseThanTheirSamplesWhereTheEstimatesMiss)
{
    const std::vector<double> truth = make_truth(scene::dark_bars_amid_detail);
    matched m = make_matched(truth);
    testing::internal::CaptureStdout();
    const exposure_noise noise = measure_exposure_noise(m.f, nullptr);
    testing::internal::GetCapturedStdout();
    keep_samples(m.f, noise, m.out.data(), nullptr);
    double out_sq = 0, own_sq = 0;
    size_t n = 0;
    for (int y = 8; y < h - 8; y++) {
        if (bright_row(y))
            continue;
        for (int x = w / 3 + 8; x < w - 8; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (truth[i] >= 16.0)
                continue;
            const double e = m.out[i] / 64.0 - black - truth[i];
            out_sq += e * e;
            own_sq += m.own_error[i] * m.own_error[i];
            n++;
        }
    }
    ASSERT_GT(n, 2000u);
    EXPECT_LE(std::sqrt(out_sq / n), std::sqrt(own_sq / n)) << "own samples " << std::sqrt(own_sq / n);
}

// A frame of the merge's inputs at random: a smooth scene with noise of a
// few DN in both exposures, samples clipped in either (so that samples are
// kept, merged from one row, or filled from the plain mean), outliers that
// no estimate matches, and a blend near the scene.
struct random_frame {
    std::vector<int32_t> dark, bright, out;
    hdr_frame f;
    exposure_noise noise;
};

random_frame make_random(int fw, int fh, const char* rows, uint32_t seed)
{
    random_frame r;
    const size_t n = static_cast<size_t>(fw) * fh;
    r.dark.resize(n);
    r.bright.resize(n);
    r.out.resize(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int32_t black20 = black * 64, white20 = white * 64;
    const int32_t darkened = static_cast<int32_t>(std::lround(black20 + (white20 - black20) / ratio));
    const double top = (darkened - black20) * 1.1;
    auto sample = [&](double level, double noise_dn, int32_t clip) {
        const double u = unit(rng);
        if (u < 0.04)
            return clip + static_cast<int32_t>(rng() % 64);
        if (u < 0.06)
            return static_cast<int32_t>(black20 + unit(rng) * (clip - black20));
        return std::clamp(static_cast<int32_t>(std::lround(level + noise_dn * 64 * normal(rng))), 0, clip - 1);
    };
    for (int y = 0; y < fh; y++) {
        for (int x = 0; x < fw; x++) {
            const size_t i = static_cast<size_t>(y) * fw + x;
            const double level = black20 + top * (0.5 + 0.5 * std::sin(0.05 * x + 0.11 * y)) * unit(rng);
            r.dark[i] = sample(level, 6.0, white20);
            r.bright[i] = sample(level, 2.0, darkened);
            r.out[i] = std::clamp(static_cast<int32_t>(std::lround(level + 64 * 4 * normal(rng))), 0, RAW20_MAX);
        }
    }
    r.f.w = fw;
    r.f.h = fh;
    r.f.black = black20;
    r.f.white = white20;
    r.f.white_darkened = darkened;
    for (int k = 0; k < 4; k++)
        r.f.is_bright[k] = rows[k] == 'B' ? 1 : 0;
    r.f.dark = r.dark.data();
    r.f.bright = r.bright.data();
    r.noise.dark = {36.0 + unit(rng), 0.3 * unit(rng)};
    r.noise.bright = {4.0 * unit(rng), 0.3 * unit(rng)};
    r.noise.dark_rows = {30.0 * unit(rng), r.noise.dark.shot};
    return r;
}

// The merge in lanes, each width, against the merge one estimate at a time.
void expect_same_merge(const hdr_frame& f, const exposure_noise& noise, const std::vector<int32_t>& blend)
{
    std::vector<int32_t> want = blend;
    keep_samples_plain(f, noise, want.data(), nullptr);
    ASSERT_NE(want, blend);
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        std::vector<int32_t> got = blend;
        keep_samples(f, noise, got.data(), nullptr);
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); i++)
            differ += got[i] != want[i] ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "wide " << wide;
    }
    use_wide_lanes(true);
}

struct lanes_case {
    int w;
    int h;
    const char* rows;
};

class MergeLanes : public testing::TestWithParam<lanes_case> {};

TEST_P(MergeLanes, EqualMergeOneEstimateAtATime)
{
    const lanes_case& p = GetParam();
    for (uint32_t seed = 1; seed <= 3; seed++) {
        random_frame r = make_random(p.w, p.h, p.rows, seed * 7919 + static_cast<uint32_t>(p.w));
        expect_same_merge(r.f, r.noise, r.out);
    }
}

const lanes_case lanes_cases[] = {
    {96, 40, "ddBB"}, {37, 23, "dBBd"}, {64, 33, "BddB"}, {5, 9, "ddBB"}, {301, 17, "BBdd"},
};

INSTANTIATE_TEST_SUITE_P(Frames, MergeLanes, testing::ValuesIn(lanes_cases),
                         [](const testing::TestParamInfo<lanes_case>& param) {
                             return std::to_string(param.param.w) + "x" + std::to_string(param.param.h) + "_" +
                                    param.param.rows;
                         });

// The same on a scene and with the noise measured on it, as the full
// reconstruction runs the merge.
TEST(SceneMergeLanes, EqualMergeOneEstimateAtATime)
{
    for (scene s : {scene::dark_bars_amid_detail, scene::smooth_shadows}) {
        matched m = make_matched(make_truth(s));
        testing::internal::CaptureStdout();
        const exposure_noise noise = measure_exposure_noise(m.f, nullptr);
        testing::internal::GetCapturedStdout();
        // A blend that strays from the samples, as the blending steps' does.
        std::vector<int32_t> blend = m.out;
        std::mt19937 rng(5);
        for (int32_t& v : blend)
            v = std::clamp(v + static_cast<int32_t>(rng() % 1025) - 512, 0, RAW20_MAX);
        expect_same_merge(m.f, noise, blend);
    }
}

} // namespace
