// Every output pixel is made in linear camera RGB first (samples over black,
// in units of the white level, times the white-balance multipliers, clipped
// at 1 as a sensor saturates), then through the 3 × 3 matrix into linear RGB,
// clipped to [0, 1] and encoded through a table of the transfer.
#include "render/develop.h"

#include "base/byte_view.h"
#include "dng/camera_profiles.h"
#include "dng/tiff_tags.h"
#include "dng/white_balance.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <string_view>

namespace {

using mat3 = std::array<double, 9>;

mat3 multiply(const mat3& a, const mat3& b)
{
    mat3 r{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

// Inverts by cofactors over the determinant. A singular or non-finite matrix returns false and
// leaves `out` untouched, which lets develop_params_of keep its identity default.
bool invert(const mat3& m, mat3* out)
{
    double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    // The cofactors are written already transposed, so dividing by the determinant is all that
    // remains.
    mat3 r = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
              m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
              m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    for (double& v : r)
        v /= det;
    *out = r;
    return true;
}

// Linear sRGB (D65) to XYZ.
constexpr mat3 xyz_from_rgb = {0.412453, 0.357580, 0.180423, 0.212671, 0.715160,
                               0.072169, 0.019334, 0.119193, 0.950227};

// One value of a level entry of IFD0 (SHORT, LONG or RATIONAL, the first
// of its values), or `fallback` where IFD0 has none or it cannot be read.
double ifd0_level(byte_view v, uint16_t tag, double fallback)
{
    // A TIFF header holds the offset of IFD0 at byte 4, and the IFD opens with a 16-bit entry
    // count.
    uint32_t ifd = 0;
    uint16_t count = 0;
    if (!v.get(4, ifd) || !v.get(ifd, count))
        return fallback;
    for (uint32_t i = 0; i < count; i++) {
        // Entries of 12 bytes follow the 2-byte count, each with its tag at 0, type at 2, value
        // count at 4 and value at 8. With IFD0 at offset 8, entry 1 starts at 8 + 2 + 12 = 22.
        size_t e = size_t{ifd} + 2 + 12 * size_t{i};
        uint16_t t = 0, type = 0;
        uint32_t n = 0;
        if (!v.get(e, t) || !v.get(e + 2, type) || !v.get(e + 4, n))
            return fallback;
        if (t != tag)
            continue;
        if (n == 0)
            return fallback;
        if (type == TIFF_SHORT) {
            uint16_t x = 0;
            return v.get(e + 8, x) ? x : fallback;
        }
        if (type == TIFF_LONG) {
            uint32_t x = 0;
            return v.get(e + 8, x) ? x : fallback;
        }
        // A RATIONAL does not fit the four-byte value field, so the field holds the offset of the
        // numerator, with the denominator right after it. A zero denominator falls through to the
        // fallback.
        uint32_t at = 0, num = 0, den = 0;
        if (type == TIFF_RATIONAL && v.get(e + 8, at) && v.get(at, num) && v.get(size_t{at} + 4, den) && den)
            return double(num) / den;
        return fallback;
    }
    return fallback;
}

constexpr int transfer_steps = 16384;

std::vector<uint8_t> transfer_table_of(double (*encode)(double))
{
    // One entry more than there are steps, so that an input of exactly 1.0 has its own entry,
    // index 16384.
    std::vector<uint8_t> t(transfer_steps + 1);
    for (int i = 0; i <= transfer_steps; i++)
        t[size_t(i)] = static_cast<uint8_t>(std::lround(encode(double(i) / transfer_steps) * 255.0));
    return t;
}

const uint8_t* transfer_table(transfer_curve curve)
{
    // Both tables are built once, on the first call, and live until the process ends, so the
    // returned pointer stays valid for every band.
    static const std::vector<uint8_t> rec709 = transfer_table_of(rec709_encode);
    static const std::vector<uint8_t> srgb = transfer_table_of(srgb_encode);
    return curve == transfer_curve::srgb ? srgb.data() : rec709.data();
}

// What the bands of one picture share.
struct development {
    // Borrowed, like `transfer` and `out`: the bands only use these buffers and never free them.
    const uint16_t* samples;
    int64_t stride;                 // samples per row of the frame
    sample_area a;
    int64_t aw, ah;
    float black;
    float mul[3];                   // white balance over the level range, per colour
    float matrix[9];
    const uint8_t* transfer;
    uint32_t width;                 // of the picture
    uint8_t* out;                   // its pixels
};

// Output row `oy` from the sums of its pixels' camera RGB.
void put_row(const development& d, const float* acc, float share, int64_t oy)
{
    uint8_t* out = d.out + size_t(oy) * d.width * 3;
    const float* m = d.matrix;
    for (uint32_t x = 0; x < d.width; x++, acc += 3, out += 3) {
        // `acc` holds sums over S × S demosaiced pixels and `share` is 1 / (S × S), so this is
        // their mean in linear light.
        float r = acc[0] * share, g = acc[1] * share, b = acc[2] * share;
        for (int i = 0; i < 3; i++) {
            // The matrix has entries that can push a colour below 0 or above 1; the clamp also
            // keeps the table index within 0 to 16384. Adding 0.5 before the cast picks the
            // nearest step.
            float v = std::clamp(m[3 * i] * r + m[3 * i + 1] * g + m[3 * i + 2] * b, 0.0f, 1.0f);
            out[i] = d.transfer[static_cast<size_t>(v * transfer_steps + 0.5f)];
        }
    }
}

// A row of the active area in units of white times the balance of each
// sample's own colour (the interpolation of a colour only reads samples of
// that colour, so scaling first is the same), padded by one mirrored sample
// on either side: element x + 1 is sample x.
void convert_row(const development& d, int64_t y, float* out)
{
    // Past an edge the mosaic is mirrored, which keeps every sample's colour.
    y = y < 0 ? -y : y >= d.ah ? 2 * (d.ah - 1) - y : y;
    // With ah = 10, row -1 has become 1 and row 10 has become 8, so odd rows stay odd and even
    // rows even. The clamp keeps the index inside the area for whatever row is asked.
    y = std::clamp<int64_t>(y, 0, d.ah - 1);
    const uint16_t* src = d.samples + (d.a.y1 + y) * d.stride + d.a.x1;
    // RGGB: an even row holds red and green, an odd row green and blue.
    float even = (y & 1) == 0 ? d.mul[0] : d.mul[1];
    float odd = (y & 1) == 0 ? d.mul[1] : d.mul[2];
    // Colours alternate along a row, so samples go in pairs; when aw is odd, the last one has the
    // first colour of the pair. Samples under the black level stay negative here and are clipped
    // only after interpolation.
    int64_t x = 0;
    for (; x + 1 < d.aw; x += 2) {
        out[x + 1] = (float(src[x]) - d.black) * even;
        out[x + 2] = (float(src[x + 1]) - d.black) * odd;
    }
    if (x < d.aw)
        out[x + 1] = (float(src[x]) - d.black) * even;
    // Sample -1 takes the value of sample 1, and sample aw that of sample aw - 2, so each padding
    // element has the colour its place in the mosaic calls for. This needs aw of at least 2, which
    // a nonzero developed width guarantees.
    out[0] = out[2];
    out[d.aw + 1] = out[d.aw - 1];
}

// Output rows [begin, end) at 1/S of the size: every demosaiced pixel of
// their S × S blocks, clipped at white, summed in linear light.
template <int S>
void develop_rows(const development& d, int64_t begin, int64_t end)
{
    const size_t padded = size_t(d.aw) + 2;
    // A rolling window of three converted rows, private to this call, so that bands running at
    // once do not share it. `held` tells which row each slot contains, starting from a value no
    // requested row can have.
    std::vector<float> rows(3 * padded);
    int64_t held[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    auto row = [&](int64_t y) -> const float* {
        // Three consecutive rows always fall in three different slots, so `up`, `mid` and `dn`
        // stay valid together, and moving down one row converts just one new row. The added 3 is
        // for row -1, whose remainder is negative in C++: it lands in slot 2.
        size_t slot = size_t(((y % 3) + 3) % 3);
        float* p = rows.data() + slot * padded;
        if (held[slot] != y) {
            convert_row(d, y, p);
            held[slot] = y;
        }
        return p;
    };
    // The picture's width is even and width × S is at most aw, so the loop below can take pixels
    // in pairs. The furthest read, element i + 2 of the last pair, is at most the right padding
    // element, aw + 1.
    const int64_t used = int64_t{d.width} * S;     // demosaiced pixels of a row, even
    std::vector<float> acc(size_t{d.width} * 3);
    constexpr float share = 1.0f / float(S * S);
    auto clip = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    for (int64_t oy = begin; oy < end; oy++) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t y = oy * S; y < (oy + 1) * S; y++) {
            const float* up = row(y - 1);
            const float* mid = row(y);
            const float* dn = row(y + 1);
            bool even_row = (y & 1) == 0;
            for (int64_t x = 0; x < used; x += 2) {
                int64_t i = x + 1;
                float r0, g0, b0, r1, g1, b1;
                if (even_row) {
                    // Red, then green on a red row.
                    r0 = mid[i];
                    // At a red sample, green lies on the four sides and blue on the four corners;
                    // at the green sample next to it, red lies left and right and blue above and
                    // below.
                    g0 = (mid[i - 1] + mid[i + 1] + up[i] + dn[i]) * 0.25f;
                    b0 = (up[i - 1] + up[i + 1] + dn[i - 1] + dn[i + 1]) * 0.25f;
                    r1 = (mid[i] + mid[i + 2]) * 0.5f;
                    g1 = mid[i + 1];
                    b1 = (up[i + 1] + dn[i + 1]) * 0.5f;
                } else {
                    // Green on a blue row, then blue.
                    r0 = (up[i] + dn[i]) * 0.5f;
                    // The same pattern with red and blue exchanged: the green sample of this row
                    // has red above and below it and blue on either side.
                    g0 = mid[i];
                    b0 = (mid[i - 1] + mid[i + 1]) * 0.5f;
                    r1 = (up[i] + up[i + 2] + dn[i] + dn[i + 2]) * 0.25f;
                    g1 = (mid[i] + mid[i + 2] + up[i + 1] + dn[i + 1]) * 0.25f;
                    b1 = mid[i + 1];
                }
                // Both pixels of the pair may belong to one output pixel: at S = 4, x = 6 and x +
                // 1 = 7 both add to pixel 1, while at S = 1 they go to pixels 6 and 7.
                float* a0 = acc.data() + size_t(x / S) * 3;
                float* a1 = acc.data() + size_t((x + 1) / S) * 3;
                // Clipping comes before the sum, so that an overexposed pixel counts as white and
                // no more in the average of its block.
                a0[0] += clip(r0), a0[1] += clip(g0), a0[2] += clip(b0);
                a1[0] += clip(r1), a1[1] += clip(g1), a1[2] += clip(b1);
            }
        }
        put_row(d, acc.data(), share, oy);
    }
}

}  // namespace

double rec709_encode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    // The linear foot and the power curve meet at about 0.081 for an input of 0.018.
    return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

develop_params develop_params_of(const frame_headers& fh)
{
    develop_params p;
    const rvf_raw_info& raw = fh.rawi.raw_info;
    p.black = raw.black_level;
    p.white = raw.white_level;
    std::string_view name(fh.idnt.camera_name, rvf_text_length(fh.idnt.camera_name, sizeof fh.idnt.camera_name));
    const camera_profile& profile = camera_profile_row(name);
    std::array<dng_rational, 3> neutral = as_shot_neutral(fh.wbal, profile);
    double m[3];
    for (int c = 0; c < 3; c++) {
        // A zero denominator, or a neutral that is not positive, ends as multiplier 1 instead of
        // an infinite or negative gain.
        double n = neutral[c].denominator ? double(neutral[c].numerator) / neutral[c].denominator : 0.0;
        m[c] = n > 0 && std::isfinite(n) ? 1.0 / n : 1.0;
    }
    // A neutral of (0.5, 1, 0.8) gives multipliers (2, 1, 1.25). Dividing by the smallest keeps
    // each of them at 1 or more, so that a sample at the white level reaches 1 in every colour and
    // clips to neutral white rather than to a tint.
    double smallest = std::min({m[0], m[1], m[2]});
    for (int c = 0; c < 3; c++)
        p.multipliers[c] = m[c] / smallest;

    mat3 camera_from_xyz;
    for (int i = 0; i < 9; i++)
        camera_from_xyz[i] = double(profile.color_matrix2[i]) / camera_matrix_denominator;
    // Chaining RGB to XYZ and XYZ to camera gives camera from RGB, the direction the profile's
    // matrix works in; the inverse taken below is what the development applies.
    mat3 camera_from_rgb = multiply(camera_from_xyz, xyz_from_rgb);
    for (int i = 0; i < 3; i++) {
        // Once each row sums to 1, equal RGB maps to equal camera values, and the inverse keeps
        // this property. A row that sums to 0 becomes all zeros, which makes the inversion fail
        // and leaves the identity in `p`.
        double sum = camera_from_rgb[3 * i] + camera_from_rgb[3 * i + 1] + camera_from_rgb[3 * i + 2];
        for (int j = 0; j < 3; j++)
            camera_from_rgb[3 * i + j] = sum != 0 ? camera_from_rgb[3 * i + j] / sum : 0.0;
    }
    mat3 rgb_from_camera;
    if (invert(camera_from_rgb, &rgb_from_camera))
        std::copy(rgb_from_camera.begin(), rgb_from_camera.end(), p.rgb_from_camera);
    return p;
}

develop_params develop_params_of(const frame_headers& fh, const uint8_t* dng, size_t size)
{
    develop_params p = develop_params_of(fh);
    // Only the two levels come from the header; the balance and the matrix stay those of the
    // recording, and without a header so do the levels.
    if (dng) {
        byte_view v{dng, size};
        p.black = ifd0_level(v, TAG_BLACK_LEVEL, p.black);
        p.white = ifd0_level(v, TAG_WHITE_LEVEL, p.white);
    }
    return p;
}

double srgb_encode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

sample_area develop_area(const frame_headers& fh)
{
    const rvf_raw_info& raw = fh.rawi.raw_info;
    int64_t w = fh.rawi.x_res, h = fh.rawi.y_res;
    sample_area a{raw.active_x1, raw.active_y1, raw.active_x2, raw.active_y2};
    // An active area that reaches past the samples is dropped for the whole frame, not trimmed.
    if (w < a.x2 || h < a.y2)
        a = {0, 0, w, h};
    // The order matters: x2 and y2 are clamped against the corrected x1 and y1, so reversed
    // corners give an empty area and never a negative size.
    a.x1 = std::clamp<int64_t>(a.x1, 0, w);
    a.y1 = std::clamp<int64_t>(a.y1, 0, h);
    a.x2 = std::clamp<int64_t>(a.x2, a.x1, w);
    a.y2 = std::clamp<int64_t>(a.y2, a.y1, h);
    return a;
}

void developed_size(const frame_headers& fh, int scale, uint32_t* width, uint32_t* height)
{
    *width = *height = 0;
    if (scale != 1 && scale != 2 && scale != 4)
        return;
    sample_area a = develop_area(fh);
    // The division is done before the mask: 1926 samples at scale 4 give 481, then 480. If either
    // side comes to 0, both results stay 0, which is why develop_frame tests the width alone.
    uint32_t w = static_cast<uint32_t>((a.x2 - a.x1) / scale & ~int64_t{1});
    uint32_t h = static_cast<uint32_t>((a.y2 - a.y1) / scale & ~int64_t{1});
    if (w && h)
        *width = w, *height = h;
}

developed_image develop_frame(const frame_headers& fh, const develop_params& params, const uint16_t* samples,
                              int scale, transfer_curve curve, worker_pool* pool)
{
    developed_image img;
    if (!samples)
        return img;
    developed_size(fh, scale, &img.width, &img.height);
    if (img.width == 0)
        return img;
    img.rgb.resize(size_t{img.width} * img.height * 3);
    development d{};
    d.samples = samples;
    d.stride = fh.rawi.x_res;
    d.a = develop_area(fh);
    d.aw = d.a.x2 - d.a.x1;
    d.ah = d.a.y2 - d.a.y1;
    d.black = static_cast<float>(params.black);
    // A white level not above the black level would divide by zero or flip the sign, so the range
    // falls back to 1.
    double range = params.white > params.black ? params.white - params.black : 1.0;
    // The level range is folded into the balance, so convert_row needs one subtraction and one
    // multiplication per sample.
    for (int c = 0; c < 3; c++)
        d.mul[c] = static_cast<float>(params.multipliers[c] / range);
    for (int i = 0; i < 9; i++)
        d.matrix[i] = static_cast<float>(params.rgb_from_camera[i]);
    d.transfer = transfer_table(curve);
    d.width = img.width;
    d.out = img.rgb.data();
    // `rgb` has its final size by now and each band writes only its own output rows, so bands can
    // run at once without a lock. The scale picks a template instance here, outside the pixel
    // loops.
    run_bands(pool, img.height, 16, [&](int64_t begin, int64_t end) {
        if (scale == 1)
            develop_rows<1>(d, begin, end);
        else if (scale == 2)
            develop_rows<2>(d, begin, end);
        else
            develop_rows<4>(d, begin, end);
    });
    return img;
}

developed_image develop_frame(const frame_headers& fh, const uint16_t* samples, int scale, worker_pool* pool)
{
    return develop_frame(fh, develop_params_of(fh), samples, scale, transfer_curve::rec709, pool);
}

bool uyvy_uses_rec709(uint32_t, uint32_t height)
{
    return height > 576;
}

void developed_to_uyvy(const developed_image& img, uint8_t* out)
{
    bool hd = uyvy_uses_rec709(img.width, img.height);
    double kr = hd ? 0.2126 : 0.299, kb = hd ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const uint8_t* p = img.rgb.data();
    auto clamp8 = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    // Rows follow one another without padding and developed widths are even, so the whole picture
    // is one run of pairs and no pair spans two rows.
    size_t pairs = size_t{img.width} / 2 * img.height;
    for (size_t i = 0; i < pairs; i++, p += 6, out += 4) {
        double y[2], cb = 0, cr = 0;
        for (int j = 0; j < 2; j++) {
            double r = p[3 * j] / 255.0, g = p[3 * j + 1] / 255.0, b = p[3 * j + 2] / 255.0;
            y[j] = kr * r + kg * g + kb * b;
            // Dividing by 2 × (1 - kb) brings Cb to -0.5 to 0.5, and Cr likewise with kr. The sums
            // of both pixels are halved when written.
            cb += (b - y[j]) / (2 * (1 - kb));
            cr += (r - y[j]) / (2 * (1 - kr));
        }
        // The bytes go out as Cb, Y0, Cr, Y1. Two pure blue pixels sum to cb = 1, giving 128 + 112
        // = 240; two white ones give 128 for both chroma bytes and 235 for each Y.
        out[0] = clamp8(128 + 224 * cb / 2);
        out[1] = clamp8(16 + 219 * y[0]);
        out[2] = clamp8(128 + 224 * cr / 2);
        out[3] = clamp8(16 + 219 * y[1]);
    }
}
