// The AMaZE interpolation of one tile, stage by stage:
//
//  1. gradients in the four directions;
//  2. green (at red/blue sites) and red/blue (at green sites) estimated
//     from above, below, left and right, by Hamilton-Adams and by adaptive
//     colour ratios, combined per axis into vertical and horizontal colour
//     differences; near the clipping point the ratio estimates are dropped;
//  3. per axis, the smoother of the two colour differences is kept, and
//     estimates far below a strongly coloured site are pulled into the range
//     of their neighbours;
//  4. at red/blue sites the vertical-versus-horizontal weight, from the
//     variance of the colour differences and of the one-sided estimates;
//  5. the Nyquist texture test; in flagged areas the weight is taken from the
//     area statistics of the mosaic instead;
//  6. green at red/blue sites, refined by the curvature of green at Nyquist
//     sites;
//  7. where a diagonal discriminates better than the axes, green is
//     re-estimated against the mean of the site's colour and the other
//     colour interpolated along the better diagonal;
//  8. the other colour difference at red/blue sites, extrapolated from the
//     four diagonals, and both colour differences at green sites.
//
// Stage k writes a band that shrinks by its reach, so that every value read
// was written for this tile (see amaze_tile.h); the outputs cover the tile
// less its 16-sample border.
#include "dualiso/amaze_tile.h"

#include "base/vector_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

// The lane helpers are always inlined, so no vector crosses a call: the note
// on the calling convention of wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr int ts = amaze_tile_size;
constexpr int v1 = ts;
constexpr int v2 = 2 * ts;
constexpr int v3 = 3 * ts;
constexpr int tile_arrays = 21;

constexpr float eps = 1e-5f;
constexpr float epssq = 1e-10f;
constexpr float arthresh = 0.75f;
constexpr float nyqthresh = 0.5f;
constexpr float clip_pt = 1.0f;
constexpr float clip_pt8 = 0.8f;

// 5 × 5 quincunx: centre, (±1, ±1), (0, ±2) and (±2, 0), (±2, ±2).
constexpr float gauss_odd[4] = {0.14659728f, 0.103592716f, 0.073203616f, 0.036554355f};
// 5 × 5 by squared distance: 0, 1, 2, 4, 5, 8.
constexpr float gauss_grad[6] = {0.07384412f, 0.06207512f, 0.05218182f,
                                 0.036874194f, 0.030997323f, 0.018413194f};
// The other quincunx of 5 × 5: (0, ±1) and (±1, 0), then (±1, ±2) and (±2, ±1).
constexpr float gauss_even[2] = {0.13719495f, 0.056402527f};
// Quincunx grid: centre, (±1, ±1), (0, ±2) and (±2, 0), (±2, ±2).
constexpr float gquinc[4] = {0.169917f, 0.108947f, 0.069855f, 0.0287182f};

float sq(float x) { return x * x; }

float clamp_between(float x, float a, float b)
{
    return std::clamp(x, std::min(a, b), std::max(a, b));
}

// The per-site helpers below are forced inline: left to itself at -O2 the
// compiler calls them, which costs about a tenth of the run time.

// An estimate below the site's own value is trusted less the further below it
// lies: at half the own value or less it is clamped into the range of the two
// neighbours a and b, between the two it is blended towards that clamp.
[[gnu::always_inline]] inline float bound_low_estimate(float est, float own, float a, float b)
{
    if (est >= own)
        return est;
    float limited = clamp_between(est, a, b);
    float excess = 3.0f * (own - est);
    if (excess > est + own)
        return limited;
    float w = 1.0f - excess / (eps + est + own);
    return w * est + (1.0f - w) * limited;
}

// An estimate past the clipping point is clamped into its neighbours' range.
[[gnu::always_inline]] inline float bound_estimate(float est, float own, float a, float b)
{
    if (est > clip_pt)
        return clamp_between(est, a, b);
    return bound_low_estimate(est, own, a, b);
}

struct tile_geometry {
    int rows;
    int cols;
    int parity; // (row + column) parity of the tile's first sample

    // First column at or after `from` in row r that holds a red or blue
    // sample (or a green one).
    int first_rb(int r, int from) const { return from + ((r + from + parity) & 1); }
    int first_g(int r, int from) const { return from + ((r + from + parity + 1) & 1); }
    bool is_rb(int r, int c) const { return ((r + c + parity) & 1) == 0; }
};

void gradients(amaze_tile& t, const tile_geometry& g)
{
    const float* cfa = t.cfa;
    for (int r = 2; r < g.rows - 2; r++) {
        for (int c = 2; c < g.cols - 2; c++) {
            int i = r * ts + c;
            float delh = std::fabs(cfa[i + 1] - cfa[i - 1]);
            float delv = std::fabs(cfa[i + v1] - cfa[i - v1]);
            t.dir_v[i] = eps + std::fabs(cfa[i + v2] - cfa[i]) + std::fabs(cfa[i] - cfa[i - v2]) + delv;
            t.dir_h[i] = eps + std::fabs(cfa[i + 2] - cfa[i]) + std::fabs(cfa[i] - cfa[i - 2]) + delh;
            t.delhv_sq[i] = delh * delh + delv * delv;
        }
        // Diagonals: "p" rises to the right (up-right / down-left), "m" falls.
        for (int c = g.first_rb(r, 2); c < g.cols - 2; c += 2) {
            int i = r * ts + c;
            t.diag_p[i] = std::fabs(cfa[i - v1 + 1] - cfa[i + v1 - 1]);
            t.diag_m[i] = std::fabs(cfa[i - v1 - 1] - cfa[i + v1 + 1]);
        }
        for (int c = g.first_g(r, 2); c < g.cols - 2; c += 2) {
            int i = r * ts + c;
            t.diag_p[i] = sq(cfa[i] - cfa[i - v1 + 1]) + sq(cfa[i] - cfa[i + v1 - 1]);
            t.diag_m[i] = sq(cfa[i] - cfa[i - v1 - 1]) + sq(cfa[i] - cfa[i + v1 + 1]);
        }
    }
}

// One-sided estimate towards the neighbour at offset d: `near` is the other
// colour next to the site, `far` the site's own colour two steps away; the
// ratio uses the gradient weights of the site and of the far sample.
struct one_sided {
    float ha;
    float ar;
};

[[gnu::always_inline]] inline one_sided estimate_towards(const float* cfa, const float* dir, int i, int d)
{
    float own = cfa[i];
    float near = cfa[i + d];
    float far = cfa[i + 2 * d];
    float w_far = dir[i + 2 * d];
    float w_own = dir[i];
    float ratio = near * (w_far + w_own) / (w_far * (eps + own) + w_own * (eps + far));
    float ha = near + 0.5f * (own - far);
    float ar = std::fabs(1.0f - ratio) < arthresh ? own * ratio : ha;
    return {ha, ar};
}

// The estimates of one site, as axis_lanes computes them for several.
[[gnu::always_inline]] inline void axis_site(amaze_tile& t, const tile_geometry& g, const float* cfa, int r, int c)
{
    int i = r * ts + c;
    // Colour differences are green minus the other colour, so the
    // estimate minus the sample counts positive at red/blue sites.
    float sign = g.is_rb(r, c) ? 1.0f : -1.0f;
    one_sided up = estimate_towards(cfa, t.dir_v, i, -v1);
    one_sided down = estimate_towards(cfa, t.dir_v, i, v1);
    one_sided lt = estimate_towards(cfa, t.dir_h, i, -1);
    one_sided rt = estimate_towards(cfa, t.dir_h, i, 1);

    float hwt = t.dir_h[i - 1] / (t.dir_h[i - 1] + t.dir_h[i + 1]);
    float vwt = t.dir_v[i - v1] / (t.dir_v[i + v1] + t.dir_v[i - v1]);

    float vint_ar = vwt * down.ar + (1.0f - vwt) * up.ar;
    float hint_ar = hwt * rt.ar + (1.0f - hwt) * lt.ar;
    float vint_ha = vwt * down.ha + (1.0f - vwt) * up.ha;
    float hint_ha = hwt * rt.ha + (1.0f - hwt) * lt.ha;

    t.vcd_ha[i] = sign * (vint_ha - cfa[i]);
    t.hcd_ha[i] = sign * (hint_ha - cfa[i]);
    if (cfa[i] > clip_pt8 || vint_ha > clip_pt8 || hint_ha > clip_pt8) {
        // Near clipping the colour ratios mean nothing.
        up.ar = up.ha;
        down.ar = down.ha;
        lt.ar = lt.ha;
        rt.ar = rt.ha;
        t.vcd[i] = t.vcd_ha[i];
        t.hcd[i] = t.hcd_ha[i];
    } else {
        t.vcd[i] = sign * (vint_ar - cfa[i]);
        t.hcd[i] = sign * (hint_ar - cfa[i]);
    }
    t.dgint_v[i] = std::min(sq(up.ha - down.ha), sq(up.ar - down.ar));
    t.dgint_h[i] = std::min(sq(lt.ha - rt.ha), sq(lt.ar - rt.ar));
}

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

template <typename F, typename I>
struct one_sided_lanes {
    F ha;
    F ar;
};

// |x|, by clearing the sign bit.
template <typename F, typename I>
[[gnu::always_inline]] inline F abs_lanes(F x)
{
    I bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7FFFFFFF;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

template <typename F>
[[gnu::always_inline]] inline F at_lanes(const float* p)
{
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename F>
[[gnu::always_inline]] inline void store_lanes(float* p, F v)
{
    std::memcpy(p, &v, sizeof v);
}

// estimate_towards for consecutive sites, with the same operations in the
// same order.
template <typename F, typename I>
[[gnu::always_inline]] inline one_sided_lanes<F, I> estimate_lanes(const float* cfa, const float* dir, int i, int d)
{
    F own = at_lanes<F>(cfa + i);
    F near = at_lanes<F>(cfa + i + d);
    F far = at_lanes<F>(cfa + i + 2 * d);
    F w_far = at_lanes<F>(dir + i + 2 * d);
    F w_own = at_lanes<F>(dir + i);
    F ratio = near * (w_far + w_own) / (w_far * (eps + own) + w_own * (eps + far));
    F ha = near + 0.5f * (own - far);
    F by_ratio = own * ratio;
    F ar = abs_lanes<F, I>(1.0f - ratio) < arthresh ? by_ratio : ha;
    return {ha, ar};
}

template <typename F>
[[gnu::always_inline]] inline F sq_lanes(F x)
{
    return x * x;
}

template <typename F>
[[gnu::always_inline]] inline F min_lanes(F a, F b)
{
    return b < a ? b : a;   // std::min's choice, also for a NaN
}

// axis_site at the sites i to i + lanes − 1; `sign` holds their signs.
template <typename F, typename I>
[[gnu::always_inline]] inline void axis_lanes(amaze_tile& t, const float* cfa, int i, F sign)
{
    one_sided_lanes<F, I> up = estimate_lanes<F, I>(cfa, t.dir_v, i, -v1);
    one_sided_lanes<F, I> down = estimate_lanes<F, I>(cfa, t.dir_v, i, v1);
    one_sided_lanes<F, I> lt = estimate_lanes<F, I>(cfa, t.dir_h, i, -1);
    one_sided_lanes<F, I> rt = estimate_lanes<F, I>(cfa, t.dir_h, i, 1);

    F h_l = at_lanes<F>(t.dir_h + i - 1);
    F h_r = at_lanes<F>(t.dir_h + i + 1);
    F v_u = at_lanes<F>(t.dir_v + i - v1);
    F v_d = at_lanes<F>(t.dir_v + i + v1);
    F hwt = h_l / (h_l + h_r);
    F vwt = v_u / (v_d + v_u);

    F vint_ar = vwt * down.ar + (1.0f - vwt) * up.ar;
    F hint_ar = hwt * rt.ar + (1.0f - hwt) * lt.ar;
    F vint_ha = vwt * down.ha + (1.0f - vwt) * up.ha;
    F hint_ha = hwt * rt.ha + (1.0f - hwt) * lt.ha;

    F own = at_lanes<F>(cfa + i);
    F vcd_ha = sign * (vint_ha - own);
    F hcd_ha = sign * (hint_ha - own);
    store_lanes(t.vcd_ha + i, vcd_ha);
    store_lanes(t.hcd_ha + i, hcd_ha);
    I clipped = (own > clip_pt8) | (vint_ha > clip_pt8) | (hint_ha > clip_pt8);
    store_lanes(t.vcd + i, clipped ? vcd_ha : sign * (vint_ar - own));
    store_lanes(t.hcd + i, clipped ? hcd_ha : sign * (hint_ar - own));
    F up_ar = clipped ? up.ha : up.ar;
    F down_ar = clipped ? down.ha : down.ar;
    F lt_ar = clipped ? lt.ha : lt.ar;
    F rt_ar = clipped ? rt.ha : rt.ar;
    store_lanes(t.dgint_v + i, min_lanes(sq_lanes(up.ha - down.ha), sq_lanes(up_ar - down_ar)));
    store_lanes(t.dgint_h + i, min_lanes(sq_lanes(lt.ha - rt.ha), sq_lanes(lt_ar - rt_ar)));
}

// Each site reads the mosaic and the gradient weights only and writes its own
// entries, so the sites of a row go several at a time.
template <typename F, typename I, bool Plain>
[[gnu::always_inline]] inline void axis_estimates(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    const float* cfa = t.cfa;
    for (int r = 4; r < g.rows - 4; r++) {
        int c = 4;
        F sign{};
        for (int k = 0; k < lanes; k++)
            sign[k] = g.is_rb(r, c + k) ? 1.0f : -1.0f;
        if constexpr (!Plain)
            for (; c + lanes <= g.cols - 4; c += lanes)
                axis_lanes<F, I>(t, cfa, r * ts + c, sign);
        for (; c < g.cols - 4; c++)
            axis_site(t, g, cfa, r, c);
    }
}

[[gnu::always_inline]] inline float spread3(float a, float b, float c)
{
    return 3.0f * (a * a + b * b + c * c) - sq(a + b + c);
}

void choose_and_bound_plain(amaze_tile& t, const tile_geometry& g)
{
    const float* cfa = t.cfa;
    for (int r = 6; r < g.rows - 6; r++) {
        for (int c = 6; c < g.cols - 6; c++) {
            int i = r * ts + c;
            float hvar = spread3(t.hcd[i - 2], t.hcd[i], t.hcd[i + 2]);
            float hvar_ha = spread3(t.hcd_ha[i - 2], t.hcd_ha[i], t.hcd_ha[i + 2]);
            float vvar = spread3(t.vcd[i - v2], t.vcd[i], t.vcd[i + v2]);
            float vvar_ha = spread3(t.vcd_ha[i - v2], t.vcd_ha[i], t.vcd_ha[i + v2]);
            if (hvar_ha < hvar)
                t.hcd[i] = t.hcd_ha[i];
            if (vvar_ha < vvar)
                t.vcd[i] = t.vcd_ha[i];

            // The estimate is green at red/blue sites, the other colour at
            // green sites; its neighbours along the axis are of its colour.
            float sign = g.is_rb(r, c) ? 1.0f : -1.0f;
            float own = cfa[i];
            float hest = own + sign * t.hcd[i];
            float vest = own + sign * t.vcd[i];
            hest = bound_estimate(hest, own, cfa[i - 1], cfa[i + 1]);
            vest = bound_estimate(vest, own, cfa[i - v1], cfa[i + v1]);
            t.hcd[i] = sign * (hest - own);
            t.vcd[i] = sign * (vest - own);
            t.cd_diff_sq[i] = sq(t.vcd[i] - t.hcd[i]);
        }
    }
}

[[gnu::always_inline]] inline float spread4(float a, float b, float c, float d)
{
    return std::max(0.0f, 4.0f * (a * a + b * b + c * c + d * d) - sq(a + b + c + d));
}

// Row r of direction_weights_plain from column c (a red/blue site) on.
void direction_weights_row(amaze_tile& t, const tile_geometry& g, int r, int from)
{
    const float* vcd = t.vcd;
    const float* hcd = t.hcd;
    for (int c = from; c < g.cols - 9; c += 2) {
        int i = r * ts + c;
        float var_u = spread4(vcd[i], vcd[i - v1], vcd[i - v2], vcd[i - v3]);
        float var_d = spread4(vcd[i], vcd[i + v1], vcd[i + v2], vcd[i + v3]);
        float var_l = spread4(hcd[i], hcd[i - 1], hcd[i - 2], hcd[i - 3]);
        float var_r = spread4(hcd[i], hcd[i + 1], hcd[i + 2], hcd[i + 3]);

        float hwt = t.dir_h[i - 1] / (t.dir_h[i - 1] + t.dir_h[i + 1]);
        float vwt = t.dir_v[i - v1] / (t.dir_v[i + v1] + t.dir_v[i - v1]);

        float vcdvar = epssq + vwt * var_d + (1.0f - vwt) * var_u;
        float hcdvar = epssq + hwt * var_r + (1.0f - hwt) * var_l;

        float gint_u = t.dgint_v[i] + t.dgint_v[i - v1] + t.dgint_v[i - v2];
        float gint_d = t.dgint_v[i] + t.dgint_v[i + v1] + t.dgint_v[i + v2];
        float gint_l = t.dgint_h[i] + t.dgint_h[i - 1] + t.dgint_h[i - 2];
        float gint_r = t.dgint_h[i] + t.dgint_h[i + 1] + t.dgint_h[i + 2];
        float vgintvar = epssq + vwt * gint_d + (1.0f - vwt) * gint_u;
        float hgintvar = epssq + hwt * gint_r + (1.0f - hwt) * gint_l;

        float varwt = hcdvar / (vcdvar + hcdvar);
        float diffwt = hgintvar / (vgintvar + hgintvar);
        // Where both measures agree on the direction, take the more
        // decisive one; otherwise trust the one-sided disagreement.
        bool agree = (0.5f - varwt) * (0.5f - diffwt) > 0.0f;
        t.hvwt[i] = agree && std::fabs(0.5f - diffwt) < std::fabs(0.5f - varwt) ? varwt : diffwt;
    }
}

void direction_weights_plain(amaze_tile& t, const tile_geometry& g)
{
    for (int r = 9; r < g.rows - 9; r++)
        direction_weights_row(t, g, r, g.first_rb(r, 9));
}

uint8_t& nyquist_flag(amaze_tile& t, int i) { return t.nyquist[i >> 1]; }

// Whether the colour differences around red/blue site i vary more than the
// gradients explain; nyquist_lanes tests consecutive sites alike.
template <typename F>
[[gnu::always_inline]] inline auto nyquist_excess(const float* cd, const float* d, int i)
{
    auto at = [&](int k) {
        if constexpr (sizeof(F) == sizeof(float))
            return cd[k];
        else
            return at_lanes<F>(cd + k);
    };
    auto dat = [&](int k) {
        if constexpr (sizeof(F) == sizeof(float))
            return d[k];
        else
            return at_lanes<F>(d + k);
    };
    F cdterm = gauss_odd[0] * at(i) + gauss_odd[1] * (at(i - v1 - 1) + at(i - v1 + 1) + at(i + v1 - 1) + at(i + v1 + 1)) +
               gauss_odd[2] * (at(i - v2) + at(i - 2) + at(i + 2) + at(i + v2)) +
               gauss_odd[3] * (at(i - v2 - 2) + at(i - v2 + 2) + at(i + v2 - 2) + at(i + v2 + 2));
    F gradterm = gauss_grad[0] * dat(i) + gauss_grad[1] * (dat(i - v1) + dat(i - 1) + dat(i + 1) + dat(i + v1)) +
                 gauss_grad[2] * (dat(i - v1 - 1) + dat(i - v1 + 1) + dat(i + v1 - 1) + dat(i + v1 + 1)) +
                 gauss_grad[3] * (dat(i - v2) + dat(i - 2) + dat(i + 2) + dat(i + v2)) +
                 gauss_grad[4] * (dat(i - v2 - 1) + dat(i - v2 + 1) + dat(i - v1 - 2) + dat(i - v1 + 2) +
                                  dat(i + v1 - 2) + dat(i + v1 + 2) + dat(i + v2 - 1) + dat(i + v2 + 1)) +
                 gauss_grad[5] * (dat(i - v2 - 2) + dat(i - v2 + 2) + dat(i + v2 - 2) + dat(i + v2 + 2));
    return cdterm - nyqthresh * gradterm > 0.0f;
}

template <typename F, bool Plain>
[[gnu::always_inline]] inline void nyquist_test(amaze_tile& t, const tile_geometry& g)
{
    std::memset(t.nyquist, 0, static_cast<size_t>(ts) * (ts / 2));
    const float* cd = t.cd_diff_sq;
    const float* d = t.delhv_sq;
    // Lanes cover every site from the row's first red/blue one on; the green
    // sites among them are computed and dropped. Their reads stay inside the
    // tile, whatever values they meet.
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    for (int r = 8; r < g.rows - 8; r++) {
        int c = g.first_rb(r, 8);
        if constexpr (!Plain)
            for (; c + lanes <= g.cols - 8; c += lanes) {
                int i = r * ts + c;
                const auto excess = nyquist_excess<F>(cd, d, i);
                for (int k = 0; k < lanes; k += 2)
                    nyquist_flag(t, i + k) = excess[k] ? 1 : 0;
            }
        for (; c < g.cols - 8; c += 2) {
            int i = r * ts + c;
            nyquist_flag(t, i) = nyquist_excess<float>(cd, d, i) ? 1 : 0;
        }
    }
    // A flag with few flagged neighbours of its colour is noise, a site
    // among many flagged ones belongs to the texture.
    for (int r = 10; r < g.rows - 10; r++) {
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            int n = t.nyquist[(i - v2 - 2) >> 1] + t.nyquist[(i - v2) >> 1] + t.nyquist[(i - v2 + 2) >> 1] +
                    t.nyquist[(i - 2) >> 1] + t.nyquist[(i + 2) >> 1] + t.nyquist[(i + v2 - 2) >> 1] +
                    t.nyquist[(i + v2) >> 1] + t.nyquist[(i + v2 + 2) >> 1];
            if (n > 4)
                nyquist_flag(t, i) = 1;
            else if (n < 4)
                nyquist_flag(t, i) = 0;
        }
    }
}

// At Nyquist sites the colour differences alias, so the direction comes from
// the curvature of the mosaic over the flagged sites of the surrounding area.
[[gnu::always_inline]] inline void nyquist_area_site(amaze_tile& t, int i)
{
    const float* cfa = t.cfa;
    float sumh = 0.0f, sumv = 0.0f, sumsqh = 0.0f, sumsqv = 0.0f, area = 0.0f;
    for (int dr = -6; dr <= 6; dr += 2) {
        for (int dc = -6; dc <= 6; dc += 2) {
            int j = i + dr * ts + dc;
            if (!t.nyquist[j >> 1])
                continue;
            sumh += cfa[j] - 0.5f * (cfa[j - 1] + cfa[j + 1]);
            sumv += cfa[j] - 0.5f * (cfa[j - v1] + cfa[j + v1]);
            sumsqh += 0.5f * (sq(cfa[j] - cfa[j - 1]) + sq(cfa[j] - cfa[j + 1]));
            sumsqv += 0.5f * (sq(cfa[j] - cfa[j - v1]) + sq(cfa[j] - cfa[j + v1]));
            area += 1.0f;
        }
    }
    float hcdvar = epssq + std::max(0.0f, area * sumsqh - sumh * sumh);
    float vcdvar = epssq + std::max(0.0f, area * sumsqv - sumv * sumv);
    t.hvwt[i] = hcdvar / (vcdvar + hcdvar);
}

void nyquist_area_weights_plain(amaze_tile& t, const tile_geometry& g)
{
    for (int r = 10; r < g.rows - 10; r++) {
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            if (nyquist_flag(t, i))
                nyquist_area_site(t, i);
        }
    }
}

void green_at_rb_plain(amaze_tile& t, const tile_geometry& g)
{
    for (int r = 10; r < g.rows - 10; r++) {
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            // The diagonal neighbours are red/blue sites too; when their mean
            // weight is more decisive, it is the better one.
            float alt = 0.25f * (t.hvwt[i - v1 - 1] + t.hvwt[i - v1 + 1] + t.hvwt[i + v1 - 1] + t.hvwt[i + v1 + 1]);
            if (std::fabs(0.5f - t.hvwt[i]) < std::fabs(0.5f - alt))
                t.hvwt[i] = alt;
            float cd = t.hcd[i] * (1.0f - t.hvwt[i]) + t.vcd[i] * t.hvwt[i];
            t.green[i] = t.cfa[i] + cd;
            if (nyquist_flag(t, i)) {
                t.curv_h[i] = sq(t.green[i] - 0.5f * (t.green[i - 1] + t.green[i + 1]));
                t.curv_v[i] = sq(t.green[i] - 0.5f * (t.green[i - v1] + t.green[i + v1]));
            } else {
                t.curv_h[i] = 0.0f;
                t.curv_v[i] = 0.0f;
            }
        }
    }
    for (int r = 12; r < g.rows - 12; r++) {
        for (int c = g.first_rb(r, 12); c < g.cols - 12; c += 2) {
            int i = r * ts + c;
            if (!nyquist_flag(t, i))
                continue;
            const float* h = t.curv_h;
            const float* v = t.curv_v;
            float gvarh = epssq + gquinc[0] * h[i] +
                          gquinc[1] * (h[i - v1 - 1] + h[i - v1 + 1] + h[i + v1 - 1] + h[i + v1 + 1]) +
                          gquinc[2] * (h[i - v2] + h[i - 2] + h[i + 2] + h[i + v2]) +
                          gquinc[3] * (h[i - v2 - 2] + h[i - v2 + 2] + h[i + v2 - 2] + h[i + v2 + 2]);
            float gvarv = epssq + gquinc[0] * v[i] +
                          gquinc[1] * (v[i - v1 - 1] + v[i - v1 + 1] + v[i + v1 - 1] + v[i + v1 + 1]) +
                          gquinc[2] * (v[i - v2] + v[i - 2] + v[i + 2] + v[i + v2]) +
                          gquinc[3] * (v[i - v2 - 2] + v[i - v2 + 2] + v[i + v2 - 2] + v[i + v2 + 2]);
            float cd = (t.hcd[i] * gvarv + t.vcd[i] * gvarh) / (gvarv + gvarh);
            t.green[i] = t.cfa[i] + cd;
        }
    }
}

// The other colour at a red/blue site from one diagonal neighbour (offset d)
// and the site's own colour one step further.
[[gnu::always_inline]] inline float diagonal_other(const float* cfa, int i, int d)
{
    float ratio = 2.0f * cfa[i + d] / (eps + cfa[i] + cfa[i + 2 * d]);
    if (std::fabs(1.0f - ratio) < arthresh)
        return cfa[i] * ratio;
    return cfa[i + d] + 0.5f * (cfa[i] - cfa[i + 2 * d]);
}

template <typename F>
[[gnu::always_inline]] inline F min_of(F a, F b)
{
    return b < a ? b : a;   // std::min
}

template <typename F>
[[gnu::always_inline]] inline F max_of(F a, F b)
{
    return a < b ? b : a;   // std::max
}

// bound_estimate in lanes: every branch computed, then chosen.
template <typename F, typename I>
[[gnu::always_inline]] inline F bound_estimate_lanes(F est, F own, F a, F b)
{
    F lo = min_of(a, b);
    F hi = max_of(a, b);
    F limited = est < lo ? lo : (hi < est ? hi : est);   // std::clamp
    F excess = 3.0f * (own - est);
    F w = 1.0f - excess / (eps + est + own);
    F blended = w * est + (1.0f - w) * limited;
    F low = est >= own ? est : (excess > est + own ? limited : blended);
    return est > clip_pt ? limited : low;
}

template <typename F, typename I>
[[gnu::always_inline]] inline F diagonal_other_lanes(const float* cfa, int i, int d)
{
    F own = at_lanes<F>(cfa + i);
    F near = at_lanes<F>(cfa + i + d);
    F far = at_lanes<F>(cfa + i + 2 * d);
    F ratio = 2.0f * near / (eps + own + far);
    F by_ratio = own * ratio;
    F plain = near + 0.5f * (own - far);
    return abs_lanes<F, I>(1.0f - ratio) < arthresh ? by_ratio : plain;
}

// diagonal_estimates at the sites i to i + lanes − 1, of which the red/blue
// ones (every second, from the first) are kept.
template <typename F, typename I>
[[gnu::always_inline]] inline void diagonal_lanes(amaze_tile& t, int i)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    const float* cfa = t.cfa;
    const int dp = v1 - 1;
    const int dm = v1 + 1;
    F rb_se = diagonal_other_lanes<F, I>(cfa, i, dm);
    F rb_nw = diagonal_other_lanes<F, I>(cfa, i, -dm);
    F rb_sw = diagonal_other_lanes<F, I>(cfa, i, dp);
    F rb_ne = diagonal_other_lanes<F, I>(cfa, i, -dp);
    const float* pm = t.diag_m;
    const float* pp = t.diag_p;
    auto m = [&](int k) { return at_lanes<F>(pm + i + k); };
    auto p = [&](int k) { return at_lanes<F>(pp + i + k); };
    F wt_se = eps + m(0) + m(dm) + m(2 * dm);
    F wt_nw = eps + m(0) + m(-dm) + m(-2 * dm);
    F wt_sw = eps + p(0) + p(dp) + p(2 * dp);
    F wt_ne = eps + p(0) + p(-dp) + p(-2 * dp);
    F rb_m = (wt_se * rb_nw + wt_nw * rb_se) / (wt_se + wt_nw);
    F rb_p = (wt_sw * rb_ne + wt_ne * rb_sw) / (wt_sw + wt_ne);
    F var_m = epssq + gauss_even[0] * (m(-v1) + m(-1) + m(1) + m(v1)) +
              gauss_even[1] * (m(-v2 - 1) + m(-v2 + 1) + m(-v1 - 2) + m(-v1 + 2) + m(v1 - 2) + m(v1 + 2) +
                               m(v2 - 1) + m(v2 + 1));
    F var_p = epssq + gauss_even[0] * (p(-v1) + p(-1) + p(1) + p(v1)) +
              gauss_even[1] * (p(-v2 - 1) + p(-v2 + 1) + p(-v1 - 2) + p(-v1 + 2) + p(v1 - 2) + p(v1 + 2) +
                               p(v2 - 1) + p(v2 + 1));
    F pmwt = var_m / (var_p + var_m);
    F own = at_lanes<F>(cfa + i);
    rb_m = bound_estimate_lanes<F, I>(rb_m, own, at_lanes<F>(cfa + i - dm), at_lanes<F>(cfa + i + dm));
    rb_p = bound_estimate_lanes<F, I>(rb_p, own, at_lanes<F>(cfa + i - dp), at_lanes<F>(cfa + i + dp));
    F rb_int = 0.5f * (own + rb_m * (1.0f - pmwt) + rb_p * pmwt);
    for (int k = 0; k < lanes; k += 2) {
        t.pm_wt[i + k] = pmwt[k];
        t.rb_int[i + k] = rb_int[k];
    }
}

// The per-site form, for the ends of the rows.
[[gnu::always_inline]] inline void diagonal_site(amaze_tile& t, int i)
{
    const float* cfa = t.cfa;
    const int dp = v1 - 1; // down-left; up-right is −dp
    const int dm = v1 + 1; // down-right; up-left is −dm
    float rb_se = diagonal_other(cfa, i, dm);
    float rb_nw = diagonal_other(cfa, i, -dm);
    float rb_sw = diagonal_other(cfa, i, dp);
    float rb_ne = diagonal_other(cfa, i, -dp);

    const float* pm = t.diag_m;
    const float* pp = t.diag_p;
    float wt_se = eps + pm[i] + pm[i + dm] + pm[i + 2 * dm];
    float wt_nw = eps + pm[i] + pm[i - dm] + pm[i - 2 * dm];
    float wt_sw = eps + pp[i] + pp[i + dp] + pp[i + 2 * dp];
    float wt_ne = eps + pp[i] + pp[i - dp] + pp[i - 2 * dp];
    float rb_m = (wt_se * rb_nw + wt_nw * rb_se) / (wt_se + wt_nw);
    float rb_p = (wt_sw * rb_ne + wt_ne * rb_sw) / (wt_sw + wt_ne);

    // Diagonal variation of green on the surrounding green sites.
    float var_m = epssq + gauss_even[0] * (pm[i - v1] + pm[i - 1] + pm[i + 1] + pm[i + v1]) +
                  gauss_even[1] * (pm[i - v2 - 1] + pm[i - v2 + 1] + pm[i - v1 - 2] + pm[i - v1 + 2] +
                                   pm[i + v1 - 2] + pm[i + v1 + 2] + pm[i + v2 - 1] + pm[i + v2 + 1]);
    float var_p = epssq + gauss_even[0] * (pp[i - v1] + pp[i - 1] + pp[i + 1] + pp[i + v1]) +
                  gauss_even[1] * (pp[i - v2 - 1] + pp[i - v2 + 1] + pp[i - v1 - 2] + pp[i - v1 + 2] +
                                   pp[i + v1 - 2] + pp[i + v1 + 2] + pp[i + v2 - 1] + pp[i + v2 + 1]);
    float pmwt = var_m / (var_p + var_m);

    rb_m = bound_estimate(rb_m, cfa[i], cfa[i - dm], cfa[i + dm]);
    rb_p = bound_estimate(rb_p, cfa[i], cfa[i - dp], cfa[i + dp]);
    t.pm_wt[i] = pmwt;
    t.rb_int[i] = 0.5f * (cfa[i] + rb_m * (1.0f - pmwt) + rb_p * pmwt);
}

template <typename F, typename I, bool Plain>
[[gnu::always_inline]] inline void diagonal_estimates(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    for (int r = 4; r < g.rows - 4; r++) {
        int c = g.first_rb(r, 4);
        if constexpr (!Plain)
            for (; c + lanes <= g.cols - 4; c += lanes)
                diagonal_lanes<F, I>(t, r * ts + c);
        for (; c < g.cols - 4; c += 2)
            diagonal_site(t, r * ts + c);
    }
}

// Green along one axis against the red/blue mean: `near` is the green
// neighbour at offset d.
[[gnu::always_inline]] inline float green_against_mean(const amaze_tile& t, int i, int d)
{
    float near = t.cfa[i + d];
    float ratio = 2.0f * near / (eps + t.rb_int[i] + t.rb_int[i + 2 * d]);
    if (std::fabs(1.0f - ratio) < arthresh)
        return t.rb_int[i] * ratio;
    return near + 0.5f * (t.rb_int[i] - t.rb_int[i + 2 * d]);
}

void diagonal_green(amaze_tile& t, const tile_geometry& g)
{
    const float* cfa = t.cfa;
    for (int r = 10; r < g.rows - 10; r++) {
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            if (std::fabs(0.5f - t.pm_wt[i]) < std::fabs(0.5f - t.hvwt[i]))
                continue;
            float gu = green_against_mean(t, i, -v1);
            float gd = green_against_mean(t, i, v1);
            float gl = green_against_mean(t, i, -1);
            float gr = green_against_mean(t, i, 1);
            float gintv = (t.dir_v[i - v1] * gd + t.dir_v[i + v1] * gu) / (t.dir_v[i + v1] + t.dir_v[i - v1]);
            float ginth = (t.dir_h[i - 1] * gr + t.dir_h[i + 1] * gl) / (t.dir_h[i - 1] + t.dir_h[i + 1]);
            gintv = bound_estimate(gintv, t.rb_int[i], cfa[i - v1], cfa[i + v1]);
            ginth = bound_estimate(ginth, t.rb_int[i], cfa[i - 1], cfa[i + 1]);
            t.green[i] = ginth * (1.0f - t.hvwt[i]) + gintv * t.hvwt[i];
        }
    }
}

// The other colour difference at red/blue site i, in the plane d of it.
[[gnu::always_inline]] inline void chroma_other_site(float* d, int i)
{
    const int nw = -v1 - 1, ne = -v1 + 1, sw = v1 - 1, se = v1 + 1;
    float wt_nw = 1.0f / (eps + std::fabs(d[i + nw] - d[i + se]) + std::fabs(d[i + nw] - d[i + 3 * nw]) +
                          std::fabs(d[i + se] - d[i + 3 * nw]));
    float wt_ne = 1.0f / (eps + std::fabs(d[i + ne] - d[i + sw]) + std::fabs(d[i + ne] - d[i + 3 * ne]) +
                          std::fabs(d[i + sw] - d[i + 3 * ne]));
    float wt_sw = 1.0f / (eps + std::fabs(d[i + sw] - d[i + ne]) + std::fabs(d[i + sw] - d[i + 3 * sw]) +
                          std::fabs(d[i + ne] - d[i + 3 * sw]));
    float wt_se = 1.0f / (eps + std::fabs(d[i + se] - d[i + nw]) + std::fabs(d[i + se] - d[i + 3 * se]) +
                          std::fabs(d[i + nw] - d[i + 3 * se]));
    float e_nw = 1.325f * d[i + nw] - 0.175f * d[i + 3 * nw] - 0.075f * d[i + nw - 2] - 0.075f * d[i + nw - v2];
    float e_ne = 1.325f * d[i + ne] - 0.175f * d[i + 3 * ne] - 0.075f * d[i + ne + 2] - 0.075f * d[i + ne - v2];
    float e_sw = 1.325f * d[i + sw] - 0.175f * d[i + 3 * sw] - 0.075f * d[i + sw - 2] - 0.075f * d[i + sw + v2];
    float e_se = 1.325f * d[i + se] - 0.175f * d[i + 3 * se] - 0.075f * d[i + se + 2] - 0.075f * d[i + se + v2];
    d[i] = (wt_nw * e_nw + wt_ne * e_ne + wt_sw * e_sw + wt_se * e_se) / (wt_nw + wt_ne + wt_sw + wt_se);
}

// Both colour differences at green site i.
[[gnu::always_inline]] inline void chroma_green_site(amaze_tile& t, int i)
{
    float wu = t.hvwt[i - v1];
    float wd = t.hvwt[i + v1];
    float wl = 1.0f - t.hvwt[i - 1];
    float wr = 1.0f - t.hvwt[i + 1];
    float norm = 1.0f / (wu + wd + wl + wr);
    t.cd_red[i] = (wu * t.cd_red[i - v1] + wd * t.cd_red[i + v1] + wl * t.cd_red[i - 1] + wr * t.cd_red[i + 1]) * norm;
    t.cd_blue[i] =
        (wu * t.cd_blue[i - v1] + wd * t.cd_blue[i + v1] + wl * t.cd_blue[i - 1] + wr * t.cd_blue[i + 1]) * norm;
}

void chroma_plain(amaze_tile& t, const tile_geometry& g)
{
    for (int r = 10; r < g.rows - 10; r++) {
        // Red/blue sites of a row with an even frame row are red.
        float* own = ((r + t.row_parity) & 1) == 0 ? t.cd_red : t.cd_blue;
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            own[i] = t.green[i] - t.cfa[i];
        }
    }
    // The other colour difference at red/blue sites: from each diagonal, a
    // short extrapolation, weighted by how smooth that diagonal is.
    for (int r = 14; r < g.rows - 14; r++) {
        float* d = ((r + t.row_parity) & 1) == 0 ? t.cd_blue : t.cd_red;
        for (int c = g.first_rb(r, 14); c < g.cols - 14; c += 2)
            chroma_other_site(d, r * ts + c);
    }
    // Green sites: both differences from the four red/blue neighbours, the
    // vertical ones weighted by how vertical the neighbour's edge is.
    for (int r = 15; r < g.rows - 15; r++)
        for (int c = g.first_g(r, 15); c < g.cols - 15; c += 2)
            chroma_green_site(t, r * ts + c);
}

} // namespace

bool amaze_tile_init(amaze_tile& tile)
{
    constexpr size_t align = 64;
    constexpr size_t plane = static_cast<size_t>(ts) * ts * sizeof(float);
    constexpr size_t flags = static_cast<size_t>(ts) * (ts / 2);
    try {
        tile.block.assign(tile_arrays * plane + flags + align, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto base = reinterpret_cast<uintptr_t>(tile.block.data());
    unsigned char* p = tile.block.data() + ((align - base % align) % align);
    float** arrays[tile_arrays] = {&tile.cfa,     &tile.green,   &tile.cd_red,     &tile.cd_blue,  &tile.dir_v,
                                   &tile.dir_h,   &tile.vcd,     &tile.hcd,        &tile.vcd_ha,   &tile.hcd_ha,
                                   &tile.dgint_v, &tile.dgint_h, &tile.cd_diff_sq, &tile.delhv_sq, &tile.hvwt,
                                   &tile.curv_h,  &tile.curv_v,  &tile.diag_p,     &tile.diag_m,   &tile.pm_wt,
                                   &tile.rb_int};
    for (float** a : arrays) {
        *a = reinterpret_cast<float*>(p);
        p += plane;
    }
    tile.nyquist = p;
    return true;
}

namespace {

// One colour difference of choose_and_bound_plain: of the estimate `cur` and
// its Hamilton-Adams form `ha_cur` the smoother along the axis (with their
// neighbours two steps back and ahead), bounded by the site's neighbours a
// and b on the axis.
[[gnu::always_inline]] inline float chosen_site(float prev, float cur, float next, float ha_prev, float ha_cur,
                                                float ha_next, float own, float a, float b, float sign)
{
    float cd = spread3(ha_prev, ha_cur, ha_next) < spread3(prev, cur, next) ? ha_cur : cur;
    float est = bound_estimate(own + sign * cd, own, a, b);
    return sign * (est - own);
}

template <typename F>
[[gnu::always_inline]] inline F spread3_lanes(F a, F b, F c)
{
    return 3.0f * (a * a + b * b + c * c) - sq_lanes(a + b + c);
}

template <typename F, typename I>
[[gnu::always_inline]] inline F chosen_lanes(F prev, F cur, F next, F ha_prev, F ha_cur, F ha_next, F own, F a, F b,
                                             F sign)
{
    F cd = spread3_lanes(ha_prev, ha_cur, ha_next) < spread3_lanes(prev, cur, next) ? ha_cur : cur;
    F est = bound_estimate_lanes<F, I>(own + sign * cd, own, a, b);
    return sign * (est - own);
}

// choose_and_bound_plain with the axes apart. Each site reads the colour
// differences of its own axis that the stage has already rewritten: two
// rows above for the vertical one, two columns to the left for the
// horizontal one. So the vertical differences go along each row several
// sites at a time, and the horizontal ones down several rows at a time, in a
// copy of those rows with the columns as the outer index.
template <typename F, typename I>
[[gnu::always_inline]] inline void choose_and_bound_lanes(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    const float* cfa = t.cfa;
    float* vcd = t.vcd;
    float* hcd = t.hcd;
    const float* vha = t.vcd_ha;
    const float* hha = t.hcd_ha;
    for (int r = 6; r < g.rows - 6; r++) {
        int c = 6;
        F sign{};
        for (int k = 0; k < lanes; k++)
            sign[k] = g.is_rb(r, c + k) ? 1.0f : -1.0f;
        for (; c + lanes <= g.cols - 6; c += lanes) {
            int i = r * ts + c;
            store_lanes(vcd + i, chosen_lanes<F, I>(at_lanes<F>(vcd + i - v2), at_lanes<F>(vcd + i),
                                                    at_lanes<F>(vcd + i + v2), at_lanes<F>(vha + i - v2),
                                                    at_lanes<F>(vha + i), at_lanes<F>(vha + i + v2),
                                                    at_lanes<F>(cfa + i), at_lanes<F>(cfa + i - v1),
                                                    at_lanes<F>(cfa + i + v1), sign));
        }
        for (; c < g.cols - 6; c++) {
            int i = r * ts + c;
            vcd[i] = chosen_site(vcd[i - v2], vcd[i], vcd[i + v2], vha[i - v2], vha[i], vha[i + v2], cfa[i],
                                 cfa[i - v1], cfa[i + v1], g.is_rb(r, c) ? 1.0f : -1.0f);
        }
    }

    alignas(64) float across[3][ts * lanes];
    float* th = across[0];
    float* tha = across[1];
    float* tcfa = across[2];
    int r = 6;
    for (; r + lanes <= g.rows - 6; r += lanes) {
        for (int k = 0; k < lanes; k++) {
            const int row = (r + k) * ts;
            for (int c = 4; c < g.cols - 4; c++) {
                th[c * lanes + k] = hcd[row + c];
                tha[c * lanes + k] = hha[row + c];
                tcfa[c * lanes + k] = cfa[row + c];
            }
        }
        F sign[2];
        for (int p = 0; p < 2; p++)
            for (int k = 0; k < lanes; k++)
                sign[p][k] = g.is_rb(r + k, p) ? 1.0f : -1.0f;
        for (int c = 6; c < g.cols - 6; c++) {
            float* at = th + c * lanes;
            const float* ha = tha + c * lanes;
            const float* own = tcfa + c * lanes;
            store_lanes(at, chosen_lanes<F, I>(at_lanes<F>(at - 2 * lanes), at_lanes<F>(at),
                                               at_lanes<F>(at + 2 * lanes), at_lanes<F>(ha - 2 * lanes),
                                               at_lanes<F>(ha), at_lanes<F>(ha + 2 * lanes), at_lanes<F>(own),
                                               at_lanes<F>(own - lanes), at_lanes<F>(own + lanes), sign[c & 1]));
        }
        for (int k = 0; k < lanes; k++) {
            const int row = (r + k) * ts;
            for (int c = 6; c < g.cols - 6; c++)
                hcd[row + c] = th[c * lanes + k];
        }
    }
    for (; r < g.rows - 6; r++) {
        for (int c = 6; c < g.cols - 6; c++) {
            int i = r * ts + c;
            hcd[i] = chosen_site(hcd[i - 2], hcd[i], hcd[i + 2], hha[i - 2], hha[i], hha[i + 2], cfa[i], cfa[i - 1],
                                 cfa[i + 1], g.is_rb(r, c) ? 1.0f : -1.0f);
        }
    }

    for (r = 6; r < g.rows - 6; r++)
        for (int c = 6; c < g.cols - 6; c++) {
            int i = r * ts + c;
            t.cd_diff_sq[i] = sq(vcd[i] - hcd[i]);
        }
}

// nyquist_area_weights_plain several sites at a time. An unflagged sample of
// the area adds zero to each sum, which leaves it as it was (a sum that
// starts at +0 is never −0), so the terms of every red/blue sample are laid
// out once, zero where not flagged, and each site adds them up in the same
// order. The terms of a row go side by side, one per red/blue site as the
// flags do, into arrays that no later stage reads; the lanes then hold
// consecutive red/blue sites of a row.
template <typename F, typename I>
[[gnu::always_inline]] inline void nyquist_area_lanes(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    constexpr int half = ts / 2;
    bool any = false;
    for (int r = 10; r < g.rows - 10 && !any; r++)
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2)
            any = any || nyquist_flag(t, r * ts + c) != 0;
    if (!any)
        return;
    const float* cfa = t.cfa;
    float* th = t.vcd_ha;
    float* tv = t.hcd_ha;
    float* sh = t.dgint_v;
    float* sv = t.dgint_h;
    float* one = t.cd_diff_sq;
    // Red/blue site m of row r: column first + 2m, flag and terms at r × half + m.
    for (int r = 4; r < g.rows - 4; r++) {
        const int first = g.first_rb(r, 0);
        for (int m = (5 - first) / 2; first + 2 * m < g.cols - 4; m++) {
            const int j = r * ts + first + 2 * m;
            const int k = r * half + m;
            const bool flagged = t.nyquist[k] != 0;
            th[k] = flagged ? cfa[j] - 0.5f * (cfa[j - 1] + cfa[j + 1]) : 0.0f;
            tv[k] = flagged ? cfa[j] - 0.5f * (cfa[j - v1] + cfa[j + v1]) : 0.0f;
            sh[k] = flagged ? 0.5f * (sq(cfa[j] - cfa[j - 1]) + sq(cfa[j] - cfa[j + 1])) : 0.0f;
            sv[k] = flagged ? 0.5f * (sq(cfa[j] - cfa[j - v1]) + sq(cfa[j] - cfa[j + v1])) : 0.0f;
            one[k] = flagged ? 1.0f : 0.0f;
        }
    }
    for (int r = 10; r < g.rows - 10; r++) {
        const int first = g.first_rb(r, 0);
        int m = (10 + first - first) / 2;
        for (; first + 2 * (m + lanes - 1) < g.cols - 10; m += lanes) {
            const int k0 = r * half + m;
            bool flagged = false;
            for (int k = 0; k < lanes; k++)
                flagged = flagged || t.nyquist[k0 + k] != 0;
            if (!flagged)
                continue;
            F sumh{}, sumv{}, sumsqh{}, sumsqv{}, area{};
            for (int dr = -6; dr <= 6; dr += 2) {
                for (int dm = -3; dm <= 3; dm++) {
                    const int k = k0 + dr * half + dm;
                    sumh += at_lanes<F>(th + k);
                    sumv += at_lanes<F>(tv + k);
                    sumsqh += at_lanes<F>(sh + k);
                    sumsqv += at_lanes<F>(sv + k);
                    area += at_lanes<F>(one + k);
                }
            }
            F hcdvar = epssq + max_of(F{}, area * sumsqh - sumh * sumh);
            F vcdvar = epssq + max_of(F{}, area * sumsqv - sumv * sumv);
            F w = hcdvar / (vcdvar + hcdvar);
            for (int k = 0; k < lanes; k++)
                if (t.nyquist[k0 + k])
                    t.hvwt[r * ts + first + 2 * (m + k)] = w[k];
        }
        for (int c = first + 2 * m; c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            if (nyquist_flag(t, i))
                nyquist_area_site(t, i);
        }
    }
}

// green_at_rb_plain several sites at a time, of which the red/blue ones
// (every second, from the first) are kept. A site reads the weights of the
// rows above and below, which the row before has already rewritten, so
// the rows go one after another and the sites of a row together.
template <typename F, typename I>
[[gnu::always_inline]] inline void green_at_rb_lanes(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    const float* hw = t.hvwt;
    const float* gr = t.green;
    for (int r = 10; r < g.rows - 10; r++) {
        int c = g.first_rb(r, 10);
        for (; c + lanes <= g.cols - 10; c += lanes) {
            int i = r * ts + c;
            F own = at_lanes<F>(hw + i);
            F alt = 0.25f * (at_lanes<F>(hw + i - v1 - 1) + at_lanes<F>(hw + i - v1 + 1) +
                             at_lanes<F>(hw + i + v1 - 1) + at_lanes<F>(hw + i + v1 + 1));
            F wt = abs_lanes<F, I>(0.5f - own) < abs_lanes<F, I>(0.5f - alt) ? alt : own;
            F cd = at_lanes<F>(t.hcd + i) * (1.0f - wt) + at_lanes<F>(t.vcd + i) * wt;
            F green = at_lanes<F>(t.cfa + i) + cd;
            F ch = sq_lanes(green - 0.5f * (at_lanes<F>(gr + i - 1) + at_lanes<F>(gr + i + 1)));
            F cv = sq_lanes(green - 0.5f * (at_lanes<F>(gr + i - v1) + at_lanes<F>(gr + i + v1)));
            for (int k = 0; k < lanes; k += 2) {
                const bool flagged = nyquist_flag(t, i + k) != 0;
                t.hvwt[i + k] = wt[k];
                t.green[i + k] = green[k];
                t.curv_h[i + k] = flagged ? ch[k] : 0.0f;
                t.curv_v[i + k] = flagged ? cv[k] : 0.0f;
            }
        }
        for (; c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            float alt = 0.25f * (t.hvwt[i - v1 - 1] + t.hvwt[i - v1 + 1] + t.hvwt[i + v1 - 1] + t.hvwt[i + v1 + 1]);
            if (std::fabs(0.5f - t.hvwt[i]) < std::fabs(0.5f - alt))
                t.hvwt[i] = alt;
            float cd = t.hcd[i] * (1.0f - t.hvwt[i]) + t.vcd[i] * t.hvwt[i];
            t.green[i] = t.cfa[i] + cd;
            const bool flagged = nyquist_flag(t, i) != 0;
            t.curv_h[i] = flagged ? sq(t.green[i] - 0.5f * (t.green[i - 1] + t.green[i + 1])) : 0.0f;
            t.curv_v[i] = flagged ? sq(t.green[i] - 0.5f * (t.green[i - v1] + t.green[i + v1])) : 0.0f;
        }
    }
    const float* h = t.curv_h;
    const float* v = t.curv_v;
    for (int r = 12; r < g.rows - 12; r++) {
        int c = g.first_rb(r, 12);
        for (; c + lanes <= g.cols - 12; c += lanes) {
            int i = r * ts + c;
            bool flagged = false;
            for (int k = 0; k < lanes; k += 2)
                flagged = flagged || nyquist_flag(t, i + k) != 0;
            if (!flagged)
                continue;
            auto at = [&](const float* p, int k) { return at_lanes<F>(p + i + k); };
            F gvarh = epssq + gquinc[0] * at(h, 0) +
                      gquinc[1] * (at(h, -v1 - 1) + at(h, -v1 + 1) + at(h, v1 - 1) + at(h, v1 + 1)) +
                      gquinc[2] * (at(h, -v2) + at(h, -2) + at(h, 2) + at(h, v2)) +
                      gquinc[3] * (at(h, -v2 - 2) + at(h, -v2 + 2) + at(h, v2 - 2) + at(h, v2 + 2));
            F gvarv = epssq + gquinc[0] * at(v, 0) +
                      gquinc[1] * (at(v, -v1 - 1) + at(v, -v1 + 1) + at(v, v1 - 1) + at(v, v1 + 1)) +
                      gquinc[2] * (at(v, -v2) + at(v, -2) + at(v, 2) + at(v, v2)) +
                      gquinc[3] * (at(v, -v2 - 2) + at(v, -v2 + 2) + at(v, v2 - 2) + at(v, v2 + 2));
            F cd = (at(t.hcd, 0) * gvarv + at(t.vcd, 0) * gvarh) / (gvarv + gvarh);
            F green = at(t.cfa, 0) + cd;
            for (int k = 0; k < lanes; k += 2)
                if (nyquist_flag(t, i + k))
                    t.green[i + k] = green[k];
        }
        for (; c < g.cols - 12; c += 2) {
            int i = r * ts + c;
            if (!nyquist_flag(t, i))
                continue;
            float gvarh = epssq + gquinc[0] * h[i] +
                          gquinc[1] * (h[i - v1 - 1] + h[i - v1 + 1] + h[i + v1 - 1] + h[i + v1 + 1]) +
                          gquinc[2] * (h[i - v2] + h[i - 2] + h[i + 2] + h[i + v2]) +
                          gquinc[3] * (h[i - v2 - 2] + h[i - v2 + 2] + h[i + v2 - 2] + h[i + v2 + 2]);
            float gvarv = epssq + gquinc[0] * v[i] +
                          gquinc[1] * (v[i - v1 - 1] + v[i - v1 + 1] + v[i + v1 - 1] + v[i + v1 + 1]) +
                          gquinc[2] * (v[i - v2] + v[i - 2] + v[i + 2] + v[i + v2]) +
                          gquinc[3] * (v[i - v2 - 2] + v[i - v2 + 2] + v[i + v2 - 2] + v[i + v2 + 2]);
            t.green[i] = t.cfa[i] + (t.hcd[i] * gvarv + t.vcd[i] * gvarh) / (gvarv + gvarh);
        }
    }
}

// direction_weights_plain several sites at a time, of which the red/blue
// ones (every second, from the first) are kept; a site reads only what
// earlier stages wrote.
template <typename F, typename I>
[[gnu::always_inline]] inline F spread4_lanes(F a, F b, F c, F d)
{
    return max_of(F{}, 4.0f * (a * a + b * b + c * c + d * d) - sq_lanes(a + b + c + d));
}

template <typename F, typename I>
[[gnu::always_inline]] inline void direction_weights_lanes(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    for (int r = 9; r < g.rows - 9; r++) {
        int c = g.first_rb(r, 9);
        for (; c + lanes <= g.cols - 9; c += lanes) {
            int i = r * ts + c;
            auto at = [&](const float* p, int k) { return at_lanes<F>(p + i + k); };
            const float* vcd = t.vcd;
            const float* hcd = t.hcd;
            F var_u = spread4_lanes<F, I>(at(vcd, 0), at(vcd, -v1), at(vcd, -v2), at(vcd, -v3));
            F var_d = spread4_lanes<F, I>(at(vcd, 0), at(vcd, v1), at(vcd, v2), at(vcd, v3));
            F var_l = spread4_lanes<F, I>(at(hcd, 0), at(hcd, -1), at(hcd, -2), at(hcd, -3));
            F var_r = spread4_lanes<F, I>(at(hcd, 0), at(hcd, 1), at(hcd, 2), at(hcd, 3));
            F hwt = at(t.dir_h, -1) / (at(t.dir_h, -1) + at(t.dir_h, 1));
            F vwt = at(t.dir_v, -v1) / (at(t.dir_v, v1) + at(t.dir_v, -v1));
            F vcdvar = epssq + vwt * var_d + (1.0f - vwt) * var_u;
            F hcdvar = epssq + hwt * var_r + (1.0f - hwt) * var_l;
            F gint_u = at(t.dgint_v, 0) + at(t.dgint_v, -v1) + at(t.dgint_v, -v2);
            F gint_d = at(t.dgint_v, 0) + at(t.dgint_v, v1) + at(t.dgint_v, v2);
            F gint_l = at(t.dgint_h, 0) + at(t.dgint_h, -1) + at(t.dgint_h, -2);
            F gint_r = at(t.dgint_h, 0) + at(t.dgint_h, 1) + at(t.dgint_h, 2);
            F vgintvar = epssq + vwt * gint_d + (1.0f - vwt) * gint_u;
            F hgintvar = epssq + hwt * gint_r + (1.0f - hwt) * gint_l;
            F varwt = hcdvar / (vcdvar + hcdvar);
            F diffwt = hgintvar / (vgintvar + hgintvar);
            I agree = (0.5f - varwt) * (0.5f - diffwt) > 0.0f;
            I decisive = abs_lanes<F, I>(0.5f - diffwt) < abs_lanes<F, I>(0.5f - varwt);
            F wt = (agree & decisive) ? varwt : diffwt;
            for (int k = 0; k < lanes; k += 2)
                t.hvwt[i + k] = wt[k];
        }
        direction_weights_row(t, g, r, c);
    }
}

// chroma_plain several sites at a time: each loop reads what the loops
// before it wrote, at sites of the other colour or of other rows, so the
// sites of a row go together and only those of the loop's kind are kept.
template <typename F, typename I>
[[gnu::always_inline]] inline void chroma_lanes(amaze_tile& t, const tile_geometry& g)
{
    constexpr int lanes = static_cast<int>(sizeof(F) / sizeof(float));
    for (int r = 10; r < g.rows - 10; r++) {
        float* own = ((r + t.row_parity) & 1) == 0 ? t.cd_red : t.cd_blue;
        for (int c = g.first_rb(r, 10); c < g.cols - 10; c += 2) {
            int i = r * ts + c;
            own[i] = t.green[i] - t.cfa[i];
        }
    }
    const int nw = -v1 - 1, ne = -v1 + 1, sw = v1 - 1, se = v1 + 1;
    for (int r = 14; r < g.rows - 14; r++) {
        float* d = ((r + t.row_parity) & 1) == 0 ? t.cd_blue : t.cd_red;
        int c = g.first_rb(r, 14);
        for (; c + lanes <= g.cols - 14; c += lanes) {
            int i = r * ts + c;
            auto at = [&](int k) { return at_lanes<F>(d + i + k); };
            auto ab = [&](F x) { return abs_lanes<F, I>(x); };
            F wt_nw = 1.0f / (eps + ab(at(nw) - at(se)) + ab(at(nw) - at(3 * nw)) + ab(at(se) - at(3 * nw)));
            F wt_ne = 1.0f / (eps + ab(at(ne) - at(sw)) + ab(at(ne) - at(3 * ne)) + ab(at(sw) - at(3 * ne)));
            F wt_sw = 1.0f / (eps + ab(at(sw) - at(ne)) + ab(at(sw) - at(3 * sw)) + ab(at(ne) - at(3 * sw)));
            F wt_se = 1.0f / (eps + ab(at(se) - at(nw)) + ab(at(se) - at(3 * se)) + ab(at(nw) - at(3 * se)));
            F e_nw = 1.325f * at(nw) - 0.175f * at(3 * nw) - 0.075f * at(nw - 2) - 0.075f * at(nw - v2);
            F e_ne = 1.325f * at(ne) - 0.175f * at(3 * ne) - 0.075f * at(ne + 2) - 0.075f * at(ne - v2);
            F e_sw = 1.325f * at(sw) - 0.175f * at(3 * sw) - 0.075f * at(sw - 2) - 0.075f * at(sw + v2);
            F e_se = 1.325f * at(se) - 0.175f * at(3 * se) - 0.075f * at(se + 2) - 0.075f * at(se + v2);
            F v = (wt_nw * e_nw + wt_ne * e_ne + wt_sw * e_sw + wt_se * e_se) / (wt_nw + wt_ne + wt_sw + wt_se);
            for (int k = 0; k < lanes; k += 2)
                d[i + k] = v[k];
        }
        for (; c < g.cols - 14; c += 2)
            chroma_other_site(d, r * ts + c);
    }
    for (int r = 15; r < g.rows - 15; r++) {
        int c = g.first_g(r, 15);
        for (; c + lanes <= g.cols - 15; c += lanes) {
            int i = r * ts + c;
            auto at = [&](const float* p, int k) { return at_lanes<F>(p + i + k); };
            F wu = at(t.hvwt, -v1);
            F wd = at(t.hvwt, v1);
            F wl = 1.0f - at(t.hvwt, -1);
            F wr = 1.0f - at(t.hvwt, 1);
            F norm = 1.0f / (wu + wd + wl + wr);
            F red = (wu * at(t.cd_red, -v1) + wd * at(t.cd_red, v1) + wl * at(t.cd_red, -1) + wr * at(t.cd_red, 1)) *
                    norm;
            F blue = (wu * at(t.cd_blue, -v1) + wd * at(t.cd_blue, v1) + wl * at(t.cd_blue, -1) +
                      wr * at(t.cd_blue, 1)) * norm;
            for (int k = 0; k < lanes; k += 2) {
                t.cd_red[i + k] = red[k];
                t.cd_blue[i + k] = blue[k];
            }
        }
        for (; c < g.cols - 15; c += 2)
            chroma_green_site(t, r * ts + c);
    }
}

// Plain: every stage site by site, the definition of the stages in lanes.
template <typename F, typename I, bool Plain>
[[gnu::always_inline]] inline void interpolate_stages(amaze_tile& tile)
{
    tile_geometry g{tile.rows, tile.cols, (tile.row_parity + tile.col_parity) & 1};
    for (int r = 0; r < g.rows; r++)
        std::memcpy(tile.green + r * ts, tile.cfa + r * ts, sizeof(float) * g.cols);
    gradients(tile, g);
    axis_estimates<F, I, Plain>(tile, g);
    if constexpr (Plain)
        choose_and_bound_plain(tile, g);
    else
        choose_and_bound_lanes<F, I>(tile, g);
    if constexpr (Plain)
        direction_weights_plain(tile, g);
    else
        direction_weights_lanes<F, I>(tile, g);
    nyquist_test<F, Plain>(tile, g);
    if constexpr (Plain)
        nyquist_area_weights_plain(tile, g);
    else
        nyquist_area_lanes<F, I>(tile, g);
    if constexpr (Plain)
        green_at_rb_plain(tile, g);
    else
        green_at_rb_lanes<F, I>(tile, g);
    diagonal_estimates<F, I, Plain>(tile, g);
    diagonal_green(tile, g);
    if constexpr (Plain)
        chroma_plain(tile, g);
    else
        chroma_lanes<F, I>(tile, g);
}

// The same stages twice: compiled for the baseline processor and for AVX2,
// whose wider lanes the compiler's vectorised loops use. Neither allows fused
// multiply-adds, and floating-point operations are never reordered, so both
// compute every value alike.
[[gnu::flatten]] void interpolate_tile_base(amaze_tile& tile)
{
    interpolate_stages<f32x4, i32x4, false>(tile);
}

#if defined(__x86_64__)
[[gnu::flatten]] __attribute__((target("avx2"))) void interpolate_tile_avx2(amaze_tile& tile)
{
    interpolate_stages<f32x8, i32x8, false>(tile);
}
#endif

} // namespace

void amaze_interpolate_tile_plain(amaze_tile& tile)
{
    interpolate_stages<f32x4, i32x4, true>(tile);
}

void amaze_interpolate_tile(amaze_tile& tile)
{
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        interpolate_tile_avx2(tile);
        return;
    }
#endif
    interpolate_tile_base(tile);
}
