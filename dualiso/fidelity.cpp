// Noise: the difference d of a sample to the mean of its two same-colour
// neighbours in the row has the variance 1.5 σ² where the scene is smooth.
// The mean of d² over a few differences along the row varies with the
// noise (a χ² law) and grows with any detail there; its 10th percentile over
// many windows, divided by that of the χ² law, finds the smooth places of a
// detailed picture. Windows are binned by level, half stops apart. A second
// measure, the difference of the two exposures' variances in rows two apart,
// holds no detail and no shot noise; the smaller reading holds. Both can
// overstate the dark noise many times over in a frame whose shadows are
// few and small amid detail, and a dark sample merged as if it were that
// noisy comes out further from the scene than it was; the dark rows take
// the read noise near black instead, measured where the bright rows show
// the scene flat (measure_dark_read), where the other reads clearly more.
//
// The merge: a sample v with variance σv² and an estimate m of the same place
// from the other exposure, variance σm², becomes v + k (m − v) with
// k = σv² / max(σv² + σm² + e, 0.1 (m − v)²), where e is how far m misses the
// scene nearby: the mean of (m − v)² − σv² − σm² over the same-colour samples
// of the row within a few columns, at least 0. Where the estimate agrees
// within the noise this is the noise-weighted mean; across detail or an edge
// that the estimate misses, k falls and the sample keeps its value; a single
// large disagreement moves it by at most a few times σv² / |m − v|. Of the
// estimates (the mean of the rows two above and below, the two diagonal
// means through the sample, the edge-directed interpolation) the one that
// misses least nearby is taken. At a dark row, where the estimates come from
// the less noisy bright rows, how far the two ends of a mean differ (beyond
// their noise, at the sample and its same-colour neighbours) measures what
// the mean misses as well, without the dark sample's noise; the lesser
// measure holds unless the disagreement nearby is far beyond its own noise.
#include "dualiso/fidelity.h"

#include "base/messages.h"
#include "base/vector_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace {

constexpr int level_bins = 30;
constexpr int64_t band_rows = 16;
constexpr int measured_row_step = 3;
constexpr size_t min_bin_samples = 200;
// Differences per window of the noise measurement, and the 10th percentile
// of a χ² variable with that many degrees of freedom, over their number.
constexpr int window_terms = 4;
constexpr double chi2_q10 = 1.063623 / window_terms;
constexpr double min_read = 0.25;
// Flat places near black that the dark read noise needs, and the median of
// a χ² variable with one degree of freedom.
constexpr size_t min_flat_places = 100;
// The measure over the whole frame gives way to the one near black where it
// reads over a quarter more noise (in DN): within that, the shot noise of
// the levels it was read at and the scatter of both explain the difference.
constexpr double flat_margin = 1.25;
constexpr double chi2_median = 0.454936;
// Estimates from the other exposure: the vertical mean, the edge-directed
// interpolation and the two diagonal means.
constexpr int candidates = 4;
// Same-colour samples on each side of the merge's window; at a dark row,
// whose estimates come from the less noisy bright rows, the window is
// narrower: the shadows there are mostly small dark places amid detail, and
// detail a few columns away no longer holds back the estimate.
constexpr int window = 4;
constexpr int dark_window = 3;
// A single disagreement counts at this share of its square against the noise.
constexpr double shrink_single = 0.1;
// An estimate that is not the mean of two ends has no spread of its own.
constexpr double no_spread = -1e300;
// So many times its own noise, the disagreement of an estimate nearby is
// taken as a fact.
constexpr double significant = 5.0;
// A blend this close to the plain mean at clipped samples, as a share of the
// spread of the mean's ends, counts as noise.
constexpr double smooth_share = 0.25;

// 0 below 1 DN, then one bin per half stop: 1 + floor(2 log2(level)).
int level_bin(double level)
{
    if (!(level >= 1.0))
        return 0;
    int exponent;
    const double mantissa = std::frexp(level, &exponent);    // level = mantissa × 2^exponent, mantissa in [0.5, 1)
    const int half = mantissa >= std::numbers::sqrt2 / 2 ? 1 : 0;
    return std::min(1 + 2 * (exponent - 1) + half, level_bins - 1);
}

struct bin_samples {
    std::vector<float> squares;     // mean d² of a window, 14-bit DN²
};

struct band_samples {
    bin_samples bins[2][level_bins];
    std::vector<float> differences;    // dark window's mean d² − the bright one's below it
};

// The read noise: the variance of the samples within a few DN of black,
// where detail is faint (the lowest bins that hold enough samples when the
// frame has no such shadows). The shot term is not measured: detail in the
// brighter bins outweighs it in a photograph, and a model that states too
// much noise would merge detail away; without it the merge errs towards
// the sample.
noise_model fit_model(const std::vector<band_samples>& per_band, int exposure)
{
    std::vector<float> squares;
    for (int k = 0; k < level_bins; k++) {
        for (const band_samples& band : per_band) {
            const bin_samples& b = band.bins[exposure][k];
            squares.insert(squares.end(), b.squares.begin(), b.squares.end());
        }
        // Bins up to 16 DN above black, and on until enough are in.
        if (level_bin(16.0) <= k + 1 && squares.size() >= min_bin_samples)
            break;
    }
    noise_model m;
    const size_t n = squares.size();
    if (n < min_bin_samples) {
        m.read = 64.0;              // 8 DN, as for a frame without a black border
        return m;
    }
    const size_t k = n / 10;
    std::nth_element(squares.begin(), squares.begin() + k, squares.end());
    m.read = std::max(squares[k] / chi2_q10 / 1.5, min_read);
    return m;
}

// At the clipped samples of a bright row the blend stands, which follows
// edges, unless it lies within a small part of the spread of the plain mean's
// ends from that mean, over the same-colour clipped samples nearby: there
// the scene is smooth, the blend's choices follow the noise, and the plain
// mean of the two dark samples (the least noisy estimate) is taken, in full
// where the two agree exactly.
void fill_clipped(const std::vector<char>& filled, const std::vector<double>& plain,
                  const std::vector<double>& ends_sq, const std::vector<double>& apart_sq,
                  std::vector<double>& ends_sum, std::vector<double>& apart_sum, int32_t* row_out, int w)
{
    for (int parity = 0; parity < 2; parity++) {
        int count = 0;
        ends_sum[0] = 0;
        apart_sum[0] = 0;
        for (int x = parity; x < w; x += 2) {
            ends_sum[count + 1] = ends_sum[count] + (filled[x] ? ends_sq[x] : 0.0);
            apart_sum[count + 1] = apart_sum[count] + (filled[x] ? apart_sq[x] : 0.0);
            count++;
        }
        for (int j = 0; j < count; j++) {
            const int x = parity + 2 * j;
            if (!filled[x])
                continue;
            const int lo = std::max(j - window, 0);
            const int hi = std::min(j + window + 1, count);
            const double ends = ends_sum[hi] - ends_sum[lo];
            const double apart = apart_sum[hi] - apart_sum[lo];
            if (!(ends > 0))
                continue;
            const double share = std::clamp(1.0 - apart / (smooth_share * ends), 0.0, 1.0);
            const double value = row_out[x] + share * (plain[x] - row_out[x]);
            row_out[x] = static_cast<int32_t>(std::clamp(value, 0.0, double{RAW20_MAX}) + 0.5);
        }
    }
}

// The dark exposure's read noise, where the bright rows two above and below
// show a flat scene near black: there the difference of a dark sample to
// the mean of the six same-colour bright samples around it (columns two
// apart) is the dark sample's noise. The flatness is judged by the bright
// samples alone, whose noise is independent of the dark one's, so the
// choice does not favour quiet dark samples; the flattest fifth of the
// places, by the range of their six bright samples, and the median of the
// squared differences, so that what detail is left does not count. Near
// black the shot noise is small: this is the noise of the dark samples in
// the shadows. −1 where the frame holds too few such places.
double measure_dark_read(const hdr_frame& f, worker_pool* pool)
{
    const int w = f.w;
    const int h = f.h;
    // Bins of the bright mean's level above black: below 16, 32 and 64 DN.
    constexpr int bins = 3;
    constexpr double bin_top[bins] = {16.0, 32.0, 64.0};
    struct place {
        float range;                // of the six bright samples, DN
        float square;               // of the dark sample's difference to their mean, DN²
        uint32_t at;                // y × w + x: ties of the range go by place
    };
    const int64_t bands = (h + band_rows - 1) / band_rows;
    std::vector<std::vector<place>> per_band(static_cast<size_t>(bands) * bins);
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        const size_t band = static_cast<size_t>(begin / band_rows);
        std::vector<int> bin_of(w);
        std::vector<double> residual(w), range(w);
        for (int y = std::max(static_cast<int>(begin), 2); y < end && y + 2 < h; y++) {
            if (row_is_bright(f, y) || !row_is_bright(f, y - 2) || !row_is_bright(f, y + 2))
                continue;
            const int32_t* r = f.raw20 + static_cast<size_t>(y) * w;
            const int32_t* above = r - 2 * static_cast<ptrdiff_t>(w);
            const int32_t* below = r + 2 * static_cast<ptrdiff_t>(w);
            // Per column: the dark sample's difference to the mean of the
            // six, the range of the six, the bin of their level (−1: none).
            for (int x = 2; x + 2 < w; x++) {
                bin_of[x] = -1;
                const int32_t v = r[x];
                if (v >= f.white)
                    continue;
                const int32_t six[6] = {above[x - 2], above[x], above[x + 2], below[x - 2], below[x], below[x + 2]};
                int32_t lo = six[0], hi = six[0];
                int64_t sum = 0;
                for (int32_t b : six) {
                    lo = std::min(lo, b);
                    hi = std::max(hi, b);
                    sum += b;
                }
                if (hi >= f.white_darkened)
                    continue;
                const double mean = static_cast<double>(sum) / 6.0;
                const double level = (mean - f.black) / 64.0;
                int bin = 0;
                while (bin < bins && !(level < bin_top[bin]))
                    bin++;
                if (bin == bins)
                    continue;
                bin_of[x] = bin;
                residual[x] = (v - mean) / 64.0;
                range[x] = (hi - lo) / 64.0;
            }
            // Two such places of the same colour side by side: the
            // difference of their residuals, where a scene that the mean
            // misses alike at both (a slope, a gentle curve) drops out.
            for (int x = 2; x + 4 < w; x++) {
                if (bin_of[x] < 0 || bin_of[x + 2] < 0)
                    continue;
                const double d = residual[x] - residual[x + 2];
                const int bin = std::max(bin_of[x], bin_of[x + 2]);
                per_band[band * bins + bin].push_back({static_cast<float>(std::max(range[x], range[x + 2])),
                                                       static_cast<float>(d * d / 2),
                                                       static_cast<uint32_t>(static_cast<size_t>(y) * w + x)});
            }
        }
    });
    // The lowest bins that hold enough places, together.
    std::vector<place> places;
    for (int bin = 0; bin < bins; bin++) {
        for (int64_t b = 0; b < bands; b++) {
            const std::vector<place>& v = per_band[static_cast<size_t>(b) * bins + bin];
            places.insert(places.end(), v.begin(), v.end());
        }
        if (places.size() >= 5 * min_flat_places)
            break;
    }
    if (places.size() < 5 * min_flat_places)
        return -1;
    // The flattest fifth (ties of the range broken by the place, not by the
    // square, which would favour quiet samples).
    const size_t flat = places.size() / 5;
    std::nth_element(places.begin(), places.begin() + flat, places.end(), [](const place& a, const place& b) {
        return a.range != b.range ? a.range < b.range : a.at < b.at;
    });
    std::vector<float> squares(flat);
    for (size_t k = 0; k < flat; k++)
        squares[k] = places[k].square;
    std::nth_element(squares.begin(), squares.begin() + flat / 2, squares.end());
    // Over the median of a χ² variable with one degree of freedom. The
    // bright means add a little of the bright noise (an eighteenth of its
    // variance, as the two means share four samples), left in: the bright
    // measure can overstate its noise by far more than that.
    return std::max(squares[flat / 2] / chi2_median, min_read);
}

} // namespace

exposure_noise measure_exposure_noise(const hdr_frame& f, worker_pool* pool)
{
    const int w = f.w;
    const int rows = f.h > 4 ? (f.h - 4 + measured_row_step - 1) / measured_row_step : 0;
    const int64_t bands = (rows + band_rows - 1) / band_rows;
    std::vector<band_samples> per_band(static_cast<size_t>(bands));
    // Windows of window_terms differences, 4 columns apart (the same colour,
    // no sample shared by two neighbouring terms' centres), from column x on:
    // the mean d² and the sum of the levels; false where a sample clipped.
    const int span = 4 * (window_terms - 1);
    // The level sums hold twice the level, per term.
    const int64_t half_bright_range = std::max<int64_t>(int64_t{f.white_darkened} - f.black, 0);
    auto window_at = [&](const int32_t* r, int32_t clip, int x, double& squares, int64_t& sum) {
        squares = 0;
        sum = 0;
        for (int k = 0; k < window_terms; k++) {
            const int xx = x + 4 * k;
            const int32_t a = r[xx - 2], v = r[xx], c = r[xx + 2];
            if (a >= clip || v >= clip || c >= clip)
                return false;
            const double d = (v - (a + c) / 2.0) / 64.0;
            squares += d * d;
            sum += int64_t{a} + c - 2 * int64_t{f.black};
        }
        squares /= window_terms;
        return true;
    };
    run_bands(pool, rows, band_rows, [&](int64_t begin, int64_t end) {
        band_samples& out = per_band[static_cast<size_t>(begin / band_rows)];
        for (int64_t k = begin; k < end; k++) {
            const int y = 2 + static_cast<int>(k) * measured_row_step;
            const bool bright = row_is_bright(f, y);
            const int32_t clip = bright ? f.white_darkened : f.white;
            const int32_t* r = f.raw20 + static_cast<size_t>(y) * w;
            // A dark row and the bright row two below it: same colours.
            const int32_t* below = !bright && y + 2 < f.h ? r + 2 * static_cast<ptrdiff_t>(w) : nullptr;
            bin_samples* bins = out.bins[bright ? 1 : 0];
            for (int x = 2; x + span < w - 2; x++) {
                double squares;
                int64_t sum;
                if (!window_at(r, clip, x, squares, sum))
                    continue;
                bin_samples& b = bins[level_bin(static_cast<double>(sum) / (128.0 * window_terms))];
                b.squares.push_back(static_cast<float>(squares));
                double below_squares;
                int64_t below_sum;
                // Far from the bright rows' clip, which would cut their noise.
                if (below && 2 * std::max(sum, int64_t{0}) < window_terms * half_bright_range &&
                    window_at(below, f.white_darkened, x, below_squares, below_sum) &&
                    2 * std::max(below_sum, int64_t{0}) < window_terms * half_bright_range)
                    out.differences.push_back(static_cast<float>(squares - below_squares));
            }
        }
    });
    std::vector<float> differences;
    for (band_samples& band : per_band)
        differences.insert(differences.end(), band.differences.begin(), band.differences.end());
    exposure_noise n;
    n.dark = fit_model(per_band, 0);
    n.bright = fit_model(per_band, 1);
    // The bright exposure has the higher gain: on the dark scale its read
    // noise is the smaller.
    n.bright.read = std::min(n.bright.read, n.dark.read);
    // The difference of the two exposures' variances holds neither detail
    // (rows two apart see alike detail) nor shot noise (the same on the dark
    // scale): the read noise of the dark exposure over the bright one's. Its
    // mean over the windows, the tails (an edge between the rows) trimmed
    // alike on both sides.
    if (differences.size() >= min_bin_samples) {
        // The two cut points put in place; what lies between them is the middle.
        const size_t cut = differences.size() / 20;
        std::nth_element(differences.begin(), differences.begin() + cut, differences.end());
        std::nth_element(differences.begin() + cut + 1, differences.end() - cut - 1, differences.end());
        double total = 0;
        for (size_t k = cut; k < differences.size() - cut; k++)
            total += differences[k];
        const double excess = total / static_cast<double>(differences.size() - 2 * cut) / 1.5;
        if (excess > 0) {
            // What the bright rows' own measure gives, up to a quarter of the excess:
            // detail in a frame without shadows inflates it.
            n.bright.read = std::clamp(n.bright.read, min_read, std::max(excess / 4, min_read));
            // Either measure can only overstate the noise (detail left in
            // it); the smaller holds.
            n.dark.read = std::min(n.dark.read, excess + n.bright.read);
        }
    }
    // The dark rows' own noise: the measure above, unless it reads clearly
    // more than the read noise near black where the frame shows that (detail
    // left in it, in a frame with few flat shadows).
    n.dark_rows = n.dark;
    const double flat_read = measure_dark_read(f, pool);
    if (flat_read >= 0 && n.dark.read > flat_margin * flat_margin * flat_read)
        n.dark_rows.read = flat_read;
    msg_info("Noise model     : %.2f %.2f DN + %.3f %.3f DN per DN (14-bit, dark scale)\n",
             std::sqrt(n.dark.read), std::sqrt(n.bright.read), n.dark.shot, n.bright.shot);
    return n;
}

namespace {

// What the merge knows of one row: per column the estimates from the other
// exposure, their excess disagreement with the sample, the spread of their
// ends, the sample's variance and the estimates' variance; per colour
// (column parity) their sums along the row, for the windows.
struct row_measures {
    int y = -1;
    std::vector<double> cand[candidates], excess[candidates], spread[candidates];
    std::vector<double> own_var, cand_var;
    // merged: the sample is merged; kept: beside a clip of the other
    // exposure (or the frame's edge), the sample is all there is.
    std::vector<char> merged, kept;
    // Clipped bright samples between two unclipped dark ones: the plain
    // mean of the two, how far the ends differ, how far the blend lies from
    // the mean (squares in DN²).
    std::vector<char> filled;
    std::vector<double> plain, ends_sq, apart_sq;
    // Prefix sums over the same-colour samples of a parity, at offset
    // parity × stride: disagreements, their count, spreads, their count.
    size_t stride = 0;
    int count[2] = {0, 0};
    std::vector<double> prefix[candidates], spread_sum[candidates];
    std::vector<int> prefix_n, spread_n[candidates];

    explicit row_measures(int w)
    {
        stride = static_cast<size_t>(w) / 2 + 2;
        for (int c = 0; c < candidates; c++) {
            cand[c].resize(w);
            excess[c].resize(w);
            spread[c].resize(w);
            prefix[c].resize(2 * stride);
            spread_sum[c].resize(2 * stride);
            spread_n[c].resize(2 * stride);
        }
        own_var.resize(w);
        cand_var.resize(w);
        merged.resize(w);
        kept.resize(w);
        filled.resize(w);
        plain.resize(w);
        ends_sq.resize(w);
        apart_sq.resize(w);
        prefix_n.resize(2 * stride);
    }
};

// Fills `m` for row y; `blend` is that row of the blended image.
void measure_row(const hdr_frame& f, const exposure_noise& noise, int y, const int32_t* blend, row_measures& m)
{
    const int w = f.w;
    const int h = f.h;
    m.y = y;
    const bool bright = row_is_bright(f, y);
    const size_t row = static_cast<size_t>(y) * w;
    const int32_t* own = (bright ? f.bright : f.dark) + row;
    const int32_t* interpolated = (bright ? f.dark : f.bright) + row;
    // Rows two above and below hold the other exposure, same colours.
    const int32_t* others[2] = {nullptr, nullptr};
    int n_rows = 0;
    for (int yy : {y - 2, y + 2}) {
        if (yy >= 0 && yy < h)
            others[n_rows++] = (bright ? f.dark : f.bright) + static_cast<size_t>(yy) * w;
    }
    const int32_t own_clip = bright ? f.white_darkened : f.white;
    const int32_t other_clip = bright ? f.white : f.white_darkened;
    const noise_model& own_noise = bright ? noise.bright : noise.dark_rows;
    const noise_model& other_noise = bright ? noise.dark : noise.bright;
    for (int x = 0; x < w; x++) {
        m.merged[x] = 0;
        m.kept[x] = 0;
        m.filled[x] = 0;
        const int32_t v = own[x];
        if (v >= own_clip) {
            if (bright && n_rows == 2 && others[0][x] < other_clip && others[1][x] < other_clip) {
                m.plain[x] = (static_cast<double>(others[0][x]) + others[1][x]) / 2.0;
                const double ends = (static_cast<double>(others[0][x]) - others[1][x]) / 128.0;
                const double apart = (blend[x] - m.plain[x]) / 64.0;
                m.ends_sq[x] = ends * ends;
                m.apart_sq[x] = apart * apart;
                m.filled[x] = 1;
            }
            continue;
        }
        int64_t sum = 0;
        int n = 0;
        for (int k = 0; k < n_rows; k++) {
            const int32_t o = others[k][x];
            if (o < other_clip) {
                sum += o;
                n++;
            }
        }
        if (n < n_rows || n == 0) {
            m.kept[x] = 1;
            continue;
        }
        m.cand[0][x] = static_cast<double>(sum) / n;
        m.cand[1][x] = interpolated[x];
        for (int c = 0; c < candidates; c++)
            m.spread[c][x] = no_spread;
        if (n_rows == 2 && !bright) {
            const double ends = (static_cast<double>(others[0][x]) - others[1][x]) / 128.0;
            m.spread[0][x] = ends * ends;
        }
        // The diagonals through the sample, where both ends are read
        // unclipped; otherwise the vertical mean stands in.
        for (int c = 2; c < candidates; c++) {
            const int dx = c == 2 ? 2 : -2;
            m.cand[c][x] = m.cand[0][x];
            if (n_rows < 2 || x - 2 < 0 || x + 2 >= w)
                continue;
            const int32_t a = others[0][x - dx], b = others[1][x + dx];
            if (a < other_clip && b < other_clip) {
                m.cand[c][x] = (static_cast<double>(a) + b) / 2.0;
                const double ends = (static_cast<double>(a) - b) / 128.0;
                if (!bright)
                    m.spread[c][x] = ends * ends;
            } else {
                m.spread[c][x] = m.spread[0][x];
            }
        }
        const double level = ((v + m.cand[0][x]) / 2.0 - f.black) / 64.0;
        m.own_var[x] = own_noise.variance(level);
        m.cand_var[x] = other_noise.variance(level) / n;
        for (int c = 0; c < candidates; c++) {
            const double diff = (m.cand[c][x] - v) / 64.0;
            m.excess[c][x] = diff * diff - m.own_var[x] - m.cand_var[x];
            if (m.spread[c][x] != no_spread)
                m.spread[c][x] -= m.cand_var[x];
        }
        m.merged[x] = 1;
    }
    // Dark rows only hold spreads.
    const bool with_spread = !bright;
    for (int parity = 0; parity < 2; parity++) {
        const size_t base = parity * m.stride;
        int count = 0;
        for (int c = 0; c < candidates; c++) {
            m.prefix[c][base] = 0;
            m.spread_sum[c][base] = 0;
            m.spread_n[c][base] = 0;
        }
        m.prefix_n[base] = 0;
        for (int x = parity; x < w; x += 2) {
            const bool in = m.merged[x] != 0;
            const size_t i = base + count;
            for (int c = 0; c < candidates; c++) {
                m.prefix[c][i + 1] = m.prefix[c][i] + (in ? m.excess[c][x] : 0.0);
                const bool has = with_spread && in && m.spread[c][x] != no_spread;
                m.spread_sum[c][i + 1] = m.spread_sum[c][i] + (has ? m.spread[c][x] : 0.0);
                m.spread_n[c][i + 1] = m.spread_n[c][i] + (has ? 1 : 0);
            }
            m.prefix_n[i + 1] = m.prefix_n[i] + (in ? 1 : 0);
            count++;
        }
        m.count[parity] = count;
    }
}

} // namespace

void keep_samples_plain(const hdr_frame& f, const exposure_noise& noise, int32_t* out, worker_pool* pool)
{
    const int w = f.w;
    const int h = f.h;
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        row_measures m(w);
        std::vector<double> ends_sum(static_cast<size_t>(w) + 2), apart_sum(static_cast<size_t>(w) + 2);
        // sqrt(2 / n) for the n samples of a window.
        double root_two_over[2 * window + 2] = {0};
        for (int k = 1; k < 2 * window + 2; k++)
            root_two_over[k] = std::sqrt(2.0 / k);
        for (int y = static_cast<int>(begin); y < end; y++) {
            const bool bright = row_is_bright(f, y);
            int32_t* row_out = out + static_cast<size_t>(y) * w;
            measure_row(f, noise, y, row_out, m);
            const int32_t* own = (bright ? f.bright : f.dark) + static_cast<size_t>(y) * w;
            for (int x = 0; x < w; x++) {
                if (m.kept[x])
                    row_out[x] = own[x];
            }
            // The disagreement beyond the noise, averaged over the same-colour
            // samples of the row within `window` columns on each side: what
            // an estimate misses of the scene there (detail, an edge). The
            // estimate that misses less is merged.
            const int row_window = bright ? window : dark_window;
            for (int parity = 0; parity < 2; parity++) {
                const size_t base = parity * m.stride;
                const int count = m.count[parity];
                for (int j = 0; j < count; j++) {
                    const int x = parity + 2 * j;
                    if (!m.merged[x])
                        continue;
                    const size_t lo = base + std::max(j - row_window, 0);
                    const size_t hi = base + std::min(j + row_window + 1, count);
                    const size_t near_lo = base + std::max(j - 1, 0);
                    const size_t near_hi = base + std::min(j + 2, count);
                    const int n = m.prefix_n[hi] - m.prefix_n[lo];
                    // A disagreement nearby that the noise cannot explain (a
                    // thin line or a speck the ends miss alike) stands.
                    const double beyond_noise = significant * root_two_over[n] * (m.own_var[x] + m.cand_var[x]);
                    // What an estimate misses: the lesser of the two
                    // measures, its disagreement with the samples nearby
                    // (noisy, as the sample is) and the spread of its two
                    // ends here and at the same-colour neighbours.
                    auto missed = [&](int k) {
                        const double nearby = (m.prefix[k][hi] - m.prefix[k][lo]) / n;
                        const int counted = m.spread_n[k][near_hi] - m.spread_n[k][near_lo];
                        if (!counted || nearby > beyond_noise)
                            return nearby;
                        return std::min(nearby, (m.spread_sum[k][near_hi] - m.spread_sum[k][near_lo]) / counted);
                    };
                    int c = 0;
                    double best = missed(0);
                    for (int k = 1; k < candidates; k++) {
                        const double e = missed(k);
                        if (e < best) {
                            best = e;
                            c = k;
                        }
                    }
                    const double e = std::max(best, 0.0);
                    const double vv = m.own_var[x];
                    // The single sample's own disagreement bounds the step too:
                    // an edge inside the window moves no sample far.
                    const double diff = (m.cand[c][x] - own[x]) / 64.0;
                    const double k = vv / std::max(vv + m.cand_var[x] + e, diff * diff * shrink_single);
                    const double value = own[x] + k * (m.cand[c][x] - own[x]);
                    row_out[x] = static_cast<int32_t>(std::clamp(value, 0.0, double{RAW20_MAX}) + 0.5);
                }
            }
            if (bright)
                fill_clipped(m.filled, m.plain, m.ends_sq, m.apart_sq, ends_sum, apart_sum, row_out, w);
        }
    });
}

namespace {

// The lane helpers are always inlined, so no vector crosses a call: the note
// on the calling convention of wide vectors does not apply (it is given at
// the end of the file, so it is silenced to the end).
#pragma GCC diagnostic ignored "-Wpsabi"

// The four estimates of one place side by side: 256-bit lanes in the
// functions compiled for AVX2, two 128-bit halves elsewhere.
typedef double f64x4 __attribute__((vector_size(32)));
static_assert(candidates == 4, "one lane per estimate");

[[gnu::always_inline]] inline f64x4 load4(const double* p)
{
    return load_lanes<f64x4>(p);
}

[[gnu::always_inline]] inline void store4(double* p, f64x4 v)
{
    std::memcpy(p, &v, sizeof v);
}

// row_measures with the four estimates of a place next to each other (four
// doubles per column, and per entry of the sums along the row); the counts
// of the spreads are doubles too, exact at these sizes. The arrays are not
// cleared: every entry is written for the row before it is read (the
// estimates at the merged columns only, the sums up to the count).
struct row_lanes {
    std::unique_ptr<double[]> cand, excess, spread;
    std::unique_ptr<double[]> own_var, cand_var;
    std::unique_ptr<char[]> merged, kept;
    std::vector<char> filled;
    std::vector<double> plain, ends_sq, apart_sq;
    size_t stride = 0;
    int count[2] = {0, 0};
    std::unique_ptr<double[]> prefix, spread_sum, spread_n;
    std::unique_ptr<int[]> prefix_n;

    explicit row_lanes(int w)
    {
        const size_t n = static_cast<size_t>(w);
        stride = n / 2 + 2;
        cand.reset(new double[candidates * n]);
        excess.reset(new double[candidates * n]);
        spread.reset(new double[candidates * n]);
        own_var.reset(new double[n]);
        cand_var.reset(new double[n]);
        merged.reset(new char[n]);
        kept.reset(new char[n]);
        filled.resize(n);
        plain.resize(n);
        ends_sq.resize(n);
        apart_sq.resize(n);
        prefix.reset(new double[candidates * 2 * stride]);
        spread_sum.reset(new double[candidates * 2 * stride]);
        spread_n.reset(new double[candidates * 2 * stride]);
        prefix_n.reset(new int[2 * stride]);
    }
};

// measure_row, the four estimates in one go.
[[gnu::always_inline]] inline void measure_row_lanes(const hdr_frame& f, const exposure_noise& noise, int y,
                                                     const int32_t* blend, row_lanes& m)
{
    const int w = f.w;
    const int h = f.h;
    const bool bright = row_is_bright(f, y);
    const size_t row = static_cast<size_t>(y) * w;
    const int32_t* own = (bright ? f.bright : f.dark) + row;
    const int32_t* interpolated = (bright ? f.dark : f.bright) + row;
    const int32_t* others[2] = {nullptr, nullptr};
    int n_rows = 0;
    for (int yy : {y - 2, y + 2}) {
        if (yy >= 0 && yy < h)
            others[n_rows++] = (bright ? f.dark : f.bright) + static_cast<size_t>(yy) * w;
    }
    const int32_t own_clip = bright ? f.white_darkened : f.white;
    const int32_t other_clip = bright ? f.white : f.white_darkened;
    const noise_model own_noise = bright ? noise.bright : noise.dark_rows;
    const noise_model other_noise = bright ? noise.dark : noise.bright;
    // Raw pointers: the stores of the flags would otherwise make the
    // compiler load every vector's data again.
    double* cand = m.cand.get();
    double* excess = m.excess.get();
    double* spread = m.spread.get();
    double* own_var = m.own_var.get();
    double* cand_var = m.cand_var.get();
    char* merged = m.merged.get();
    char* kept = m.kept.get();
    char* filled = m.filled.data();
    double* plain = m.plain.data();
    double* ends_sq = m.ends_sq.data();
    double* apart_sq = m.apart_sq.data();
    for (int x = 0; x < w; x++) {
        merged[x] = 0;
        kept[x] = 0;
        filled[x] = 0;
        const int32_t v = own[x];
        if (v >= own_clip) {
            if (bright && n_rows == 2 && others[0][x] < other_clip && others[1][x] < other_clip) {
                plain[x] = (static_cast<double>(others[0][x]) + others[1][x]) / 2.0;
                const double ends = (static_cast<double>(others[0][x]) - others[1][x]) / 128.0;
                const double apart = (blend[x] - plain[x]) / 64.0;
                ends_sq[x] = ends * ends;
                apart_sq[x] = apart * apart;
                filled[x] = 1;
            }
            continue;
        }
        int64_t sum = 0;
        int n = 0;
        for (int k = 0; k < n_rows; k++) {
            const int32_t o = others[k][x];
            if (o < other_clip) {
                sum += o;
                n++;
            }
        }
        if (n < n_rows || n == 0) {
            kept[x] = 1;
            continue;
        }
        const double vertical = static_cast<double>(sum) / n;
        double c[candidates] = {vertical, static_cast<double>(interpolated[x]), vertical, vertical};
        double s[candidates] = {no_spread, no_spread, no_spread, no_spread};
        if (n_rows == 2 && !bright) {
            const double ends = (static_cast<double>(others[0][x]) - others[1][x]) / 128.0;
            s[0] = ends * ends;
        }
        if (n_rows == 2 && x - 2 >= 0 && x + 2 < w) {
            for (int k = 2; k < candidates; k++) {
                const int dx = k == 2 ? 2 : -2;
                const int32_t a = others[0][x - dx], b = others[1][x + dx];
                if (a < other_clip && b < other_clip) {
                    c[k] = (static_cast<double>(a) + b) / 2.0;
                    const double ends = (static_cast<double>(a) - b) / 128.0;
                    if (!bright)
                        s[k] = ends * ends;
                } else {
                    s[k] = s[0];
                }
            }
        }
        const double level = ((v + vertical) / 2.0 - f.black) / 64.0;
        const double ov = own_noise.variance(level);
        const double cv = other_noise.variance(level) / n;
        own_var[x] = ov;
        cand_var[x] = cv;
        const f64x4 c4 = load4(c);
        const f64x4 diff = (c4 - static_cast<double>(v)) / 64.0;
        const f64x4 s4 = load4(s);
        store4(cand + candidates * x, c4);
        store4(excess + candidates * x, diff * diff - ov - cv);
        store4(spread + candidates * x, s4 != no_spread ? s4 - cv : s4);
        merged[x] = 1;
    }
    const bool with_spread = !bright;
    const f64x4 zero = {0, 0, 0, 0};
    const f64x4 one = {1, 1, 1, 1};
    for (int parity = 0; parity < 2; parity++) {
        const size_t base = parity * m.stride;
        double* prefix = m.prefix.get() + candidates * base;
        double* spread_sum = m.spread_sum.get() + candidates * base;
        double* spread_n = m.spread_n.get() + candidates * base;
        int* prefix_n = m.prefix_n.get() + base;
        f64x4 p = zero, ss = zero, sn = zero;
        int pn = 0;
        store4(prefix, p);
        store4(spread_sum, ss);
        store4(spread_n, sn);
        prefix_n[0] = 0;
        int count = 0;
        for (int x = parity; x < w; x += 2) {
            const bool in = merged[x] != 0;
            count++;
            p = p + (in ? load4(excess + candidates * x) : zero);
            f64x4 sp = zero, has = zero;
            if (with_spread && in) {
                const f64x4 s4 = load4(spread + candidates * x);
                sp = s4 != no_spread ? s4 : zero;
                has = s4 != no_spread ? one : zero;
            }
            ss = ss + sp;
            sn = sn + has;
            pn += in ? 1 : 0;
            store4(prefix + candidates * count, p);
            store4(spread_sum + candidates * count, ss);
            store4(spread_n + candidates * count, sn);
            prefix_n[count] = pn;
        }
        m.count[parity] = count;
    }
}

// keep_samples over rows [begin, end).
[[gnu::always_inline]] inline void merge_rows(const hdr_frame& f, const exposure_noise& noise, int32_t* out,
                                              int begin, int end, row_lanes& m, std::vector<double>& ends_sum,
                                              std::vector<double>& apart_sum)
{
    const int w = f.w;
    double root_two_over[2 * window + 2] = {0};
    for (int k = 1; k < 2 * window + 2; k++)
        root_two_over[k] = std::sqrt(2.0 / k);
    for (int y = begin; y < end; y++) {
        const bool bright = row_is_bright(f, y);
        int32_t* row_out = out + static_cast<size_t>(y) * w;
        measure_row_lanes(f, noise, y, row_out, m);
        const int32_t* own = (bright ? f.bright : f.dark) + static_cast<size_t>(y) * w;
        const char* kept = m.kept.get();
        const char* merged = m.merged.get();
        const double* cand = m.cand.get();
        const double* own_var = m.own_var.get();
        const double* cand_var = m.cand_var.get();
        for (int x = 0; x < w; x++) {
            if (kept[x])
                row_out[x] = own[x];
        }
        const int row_window = bright ? window : dark_window;
        for (int parity = 0; parity < 2; parity++) {
            const size_t base = parity * m.stride;
            const double* prefix = m.prefix.get() + candidates * base;
            const double* spread_sum = m.spread_sum.get() + candidates * base;
            const double* spread_n = m.spread_n.get() + candidates * base;
            const int* prefix_n = m.prefix_n.get() + base;
            const int count = m.count[parity];
            for (int j = 0; j < count; j++) {
                const int x = parity + 2 * j;
                if (!merged[x])
                    continue;
                const int lo = std::max(j - row_window, 0);
                const int hi = std::min(j + row_window + 1, count);
                const int near_lo = std::max(j - 1, 0);
                const int near_hi = std::min(j + 2, count);
                const int n = prefix_n[hi] - prefix_n[lo];
                const double beyond_noise = significant * root_two_over[n] * (own_var[x] + cand_var[x]);
                const f64x4 nearby =
                    (load4(prefix + candidates * hi) - load4(prefix + candidates * lo)) / static_cast<double>(n);
                const f64x4 counted = load4(spread_n + candidates * near_hi) - load4(spread_n + candidates * near_lo);
                const f64x4 spread_mean =
                    (load4(spread_sum + candidates * near_hi) - load4(spread_sum + candidates * near_lo)) / counted;
                const f64x4 lesser = spread_mean < nearby ? spread_mean : nearby;
                const f64x4 missed = ((counted == 0.0) | (nearby > beyond_noise)) ? nearby : lesser;
                int c = 0;
                double best = missed[0];
                for (int k = 1; k < candidates; k++) {
                    if (missed[k] < best) {
                        best = missed[k];
                        c = k;
                    }
                }
                const double e = std::max(best, 0.0);
                const double vv = own_var[x];
                const double chosen = cand[candidates * x + c];
                const double diff = (chosen - own[x]) / 64.0;
                const double k = vv / std::max(vv + cand_var[x] + e, diff * diff * shrink_single);
                const double value = own[x] + k * (chosen - own[x]);
                row_out[x] = static_cast<int32_t>(std::clamp(value, 0.0, double{RAW20_MAX}) + 0.5);
            }
        }
        if (bright)
            fill_clipped(m.filled, m.plain, m.ends_sq, m.apart_sq, ends_sum, apart_sum, row_out, w);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void merge_rows_avx2(const hdr_frame& f, const exposure_noise& noise, int32_t* out,
                                                     int begin, int end, row_lanes& m, std::vector<double>& ends_sum,
                                                     std::vector<double>& apart_sum)
{
    merge_rows(f, noise, out, begin, end, m, ends_sum, apart_sum);
}
#endif

void merge_rows_narrow(const hdr_frame& f, const exposure_noise& noise, int32_t* out, int begin, int end,
                       row_lanes& m, std::vector<double>& ends_sum, std::vector<double>& apart_sum)
{
    merge_rows(f, noise, out, begin, end, m, ends_sum, apart_sum);
}

} // namespace

void keep_samples(const hdr_frame& f, const exposure_noise& noise, int32_t* out, worker_pool* pool)
{
    const int w = f.w;
    const bool wide = cpu_has_avx2();
    run_bands(pool, f.h, band_rows, [&](int64_t begin, int64_t end) {
        row_lanes m(w);
        std::vector<double> ends_sum(static_cast<size_t>(w) + 2), apart_sum(static_cast<size_t>(w) + 2);
#if defined(__x86_64__)
        if (wide) {
            merge_rows_avx2(f, noise, out, static_cast<int>(begin), static_cast<int>(end), m, ends_sum, apart_sum);
            return;
        }
#endif
        merge_rows_narrow(f, noise, out, static_cast<int>(begin), static_cast<int>(end), m, ends_sum, apart_sum);
    });
}
