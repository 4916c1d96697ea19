// Every output pixel is made in linear camera RGB first (samples over black,
// in units of the white level, times the white-balance multipliers, clipped
// at 1 as a sensor saturates), then through the 3 × 3 matrix into linear RGB,
// clipped to [0, 1] and encoded through a table of the transfer.
#include "render/develop.h"

#include "dng/camera_profiles.h"
#include "dng/white_balance.h"

#include <algorithm>
#include <array>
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

bool invert(const mat3& m, mat3* out)
{
    double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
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

struct area {
    int64_t x1, y1, x2, y2;
};

area active_area(const frame_headers& fh)
{
    const rvf_raw_info& raw = fh.rawi.raw_info;
    int64_t w = fh.rawi.x_res, h = fh.rawi.y_res;
    area a{raw.active_x1, raw.active_y1, raw.active_x2, raw.active_y2};
    if (w < a.x2 || h < a.y2)
        a = {0, 0, w, h};
    a.x1 = std::clamp<int64_t>(a.x1, 0, w);
    a.y1 = std::clamp<int64_t>(a.y1, 0, h);
    a.x2 = std::clamp<int64_t>(a.x2, a.x1, w);
    a.y2 = std::clamp<int64_t>(a.y2, a.y1, h);
    return a;
}

constexpr int transfer_steps = 16384;

struct developer {
    const develop_params& p;
    float scale[3];
    float matrix[9];
    std::vector<uint8_t> transfer;

    explicit developer(const develop_params& params) : p(params), transfer(transfer_steps + 1)
    {
        double range = p.white > p.black ? p.white - p.black : 1.0;
        for (int c = 0; c < 3; c++)
            scale[c] = static_cast<float>(p.multipliers[c] / range);
        for (int i = 0; i < 9; i++)
            matrix[i] = static_cast<float>(p.rgb_from_camera[i]);
        for (int i = 0; i <= transfer_steps; i++)
            transfer[i] = static_cast<uint8_t>(std::lround(rec709_encode(double(i) / transfer_steps) * 255.0));
    }

    void put(float r, float g, float b, uint8_t* out) const
    {
        float cam[3] = {r, g, b};
        for (int i = 0; i < 3; i++) {
            float v = matrix[3 * i] * cam[0] + matrix[3 * i + 1] * cam[1] + matrix[3 * i + 2] * cam[2];
            v = std::clamp(v, 0.0f, 1.0f);
            out[i] = transfer[static_cast<size_t>(v * transfer_steps + 0.5f)];
        }
    }
};

}  // namespace

double rec709_encode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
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
        double n = neutral[c].denominator ? double(neutral[c].numerator) / neutral[c].denominator : 0.0;
        m[c] = n > 0 && std::isfinite(n) ? 1.0 / n : 1.0;
    }
    double smallest = std::min({m[0], m[1], m[2]});
    for (int c = 0; c < 3; c++)
        p.multipliers[c] = m[c] / smallest;

    mat3 camera_from_xyz;
    for (int i = 0; i < 9; i++)
        camera_from_xyz[i] = double(profile.color_matrix2[i]) / camera_matrix_denominator;
    mat3 camera_from_rgb = multiply(camera_from_xyz, xyz_from_rgb);
    for (int i = 0; i < 3; i++) {
        double sum = camera_from_rgb[3 * i] + camera_from_rgb[3 * i + 1] + camera_from_rgb[3 * i + 2];
        for (int j = 0; j < 3; j++)
            camera_from_rgb[3 * i + j] = sum != 0 ? camera_from_rgb[3 * i + j] / sum : 0.0;
    }
    mat3 rgb_from_camera;
    if (invert(camera_from_rgb, &rgb_from_camera))
        std::copy(rgb_from_camera.begin(), rgb_from_camera.end(), p.rgb_from_camera);
    return p;
}

void developed_size(const frame_headers& fh, int scale, uint32_t* width, uint32_t* height)
{
    *width = *height = 0;
    if (scale != 1 && scale != 2 && scale != 4)
        return;
    area a = active_area(fh);
    uint32_t w = static_cast<uint32_t>((a.x2 - a.x1) / scale & ~int64_t{1});
    uint32_t h = static_cast<uint32_t>((a.y2 - a.y1) / scale & ~int64_t{1});
    if (w && h)
        *width = w, *height = h;
}

developed_image develop_frame(const frame_headers& fh, const uint16_t* samples, int scale, worker_pool* pool)
{
    developed_image img;
    if (!samples)
        return img;
    developed_size(fh, scale, &img.width, &img.height);
    if (img.width == 0)
        return img;
    area a = active_area(fh);
    int64_t stride = fh.rawi.x_res;
    int64_t aw = a.x2 - a.x1, ah = a.y2 - a.y1;
    img.rgb.resize(size_t{img.width} * img.height * 3);
    develop_params params = develop_params_of(fh);
    developer d(params);
    // Past an edge the mosaic is mirrored, which keeps every sample's colour.
    auto at = [&](int64_t x, int64_t y) -> double {
        x = x < 0 ? -x : x >= aw ? 2 * (aw - 1) - x : x;
        y = y < 0 ? -y : y >= ah ? 2 * (ah - 1) - y : y;
        x = std::clamp<int64_t>(x, 0, aw - 1);
        y = std::clamp<int64_t>(y, 0, ah - 1);
        return samples[(a.y1 + y) * stride + a.x1 + x];
    };
    // Bilinear camera RGB of a pixel: its own colour, and the mean of the
    // nearest two or four samples of each other colour.
    auto camera_rgb = [&](int64_t X, int64_t Y, double rgb[3]) {
        double own = at(X, Y);
        double cross = (at(X - 1, Y) + at(X + 1, Y) + at(X, Y - 1) + at(X, Y + 1)) / 4;
        double diagonal = (at(X - 1, Y - 1) + at(X + 1, Y - 1) + at(X - 1, Y + 1) + at(X + 1, Y + 1)) / 4;
        double across = (at(X - 1, Y) + at(X + 1, Y)) / 2;
        double along = (at(X, Y - 1) + at(X, Y + 1)) / 2;
        bool even_row = (Y & 1) == 0, even_col = (X & 1) == 0;
        if (even_row && even_col) {
            rgb[0] = own, rgb[1] = cross, rgb[2] = diagonal;
        } else if (!even_row && !even_col) {
            rgb[0] = diagonal, rgb[1] = cross, rgb[2] = own;
        } else if (even_row) {
            rgb[0] = across, rgb[1] = own, rgb[2] = along;   // green on a red row
        } else {
            rgb[0] = along, rgb[1] = own, rgb[2] = across;   // green on a blue row
        }
    };
    // Smaller sizes average scale × scale demosaiced pixels, in linear light.
    double count = double(scale) * scale;
    run_bands(pool, img.height, 16, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            uint8_t* out = img.rgb.data() + size_t(y) * img.width * 3;
            for (uint32_t x = 0; x < img.width; x++, out += 3) {
                double sum[3] = {0, 0, 0};
                for (int dy = 0; dy < scale; dy++) {
                    for (int dx = 0; dx < scale; dx++) {
                        double rgb[3];
                        camera_rgb(int64_t{x} * scale + dx, y * scale + dy, rgb);
                        for (int c = 0; c < 3; c++)
                            sum[c] += std::clamp((rgb[c] - params.black) * d.scale[c], 0.0, 1.0);
                    }
                }
                d.put(float(sum[0] / count), float(sum[1] / count), float(sum[2] / count), out);
            }
        }
    });
    return img;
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
    size_t pairs = size_t{img.width} / 2 * img.height;
    for (size_t i = 0; i < pairs; i++, p += 6, out += 4) {
        double y[2], cb = 0, cr = 0;
        for (int j = 0; j < 2; j++) {
            double r = p[3 * j] / 255.0, g = p[3 * j + 1] / 255.0, b = p[3 * j + 2] / 255.0;
            y[j] = kr * r + kg * g + kb * b;
            cb += (b - y[j]) / (2 * (1 - kb));
            cr += (r - y[j]) / (2 * (1 - kr));
        }
        out[0] = clamp8(128 + 224 * cb / 2);
        out[1] = clamp8(16 + 219 * y[0]);
        out[2] = clamp8(128 + 224 * cr / 2);
        out[3] = clamp8(16 + 219 * y[1]);
    }
}
