#include "render/picture.h"

#include "base/byte_view.h"
#include "dng/tiff_tags.h"

#include <algorithm>
#include <cmath>

namespace {

struct dng_facts {
    uint32_t width = 0, height = 0;
    double black = 0, white = 0;
    uint32_t area[4] = {0, 0, 0, 0};        // top, left, bottom, right
    double neutral[3] = {1, 1, 1};
    double color_matrix[9] = {};
    bool has_matrix = false;
};

uint32_t u32(byte_view v, size_t at)
{
    return static_cast<uint32_t>(v.at_or(at, 0)) | static_cast<uint32_t>(v.at_or(at + 1, 0)) << 8 |
           static_cast<uint32_t>(v.at_or(at + 2, 0)) << 16 | static_cast<uint32_t>(v.at_or(at + 3, 0)) << 24;
}

uint16_t u16(byte_view v, size_t at)
{
    return static_cast<uint16_t>(v.at_or(at, 0) | v.at_or(at + 1, 0) << 8);
}

// One value of an entry: a LONG or SHORT, or a (signed) rational.
double entry_value(byte_view v, size_t entry, size_t k)
{
    uint16_t type = u16(v, entry + 2);
    uint32_t count = u32(v, entry + 4);
    size_t size = type == TIFF_SHORT ? 2 : type == TIFF_RATIONAL || type == 10 ? 8 : 4;
    size_t data = static_cast<size_t>(count) * size <= 4 ? entry + 8 : u32(v, entry + 8);
    size_t at = data + k * size;
    if (k >= count)
        return 0;
    if (type == TIFF_SHORT)
        return u16(v, at);
    if (type == TIFF_LONG)
        return u32(v, at);
    uint32_t n = u32(v, at), d = u32(v, at + 4);
    if (d == 0)
        return 0;
    if (type == 10)
        return static_cast<double>(static_cast<int32_t>(n)) / static_cast<int32_t>(d);
    return static_cast<double>(n) / d;
}

bool read_facts(byte_view v, dng_facts* f)
{
    if (u16(v, 0) != 0x4949 || u16(v, 2) != 42)
        return false;
    size_t ifd = u32(v, 4);
    uint16_t entries = u16(v, ifd);
    if (!v.has(ifd + 2, static_cast<size_t>(entries) * 12))
        return false;
    for (size_t i = 0; i < entries; i++) {
        size_t e = ifd + 2 + i * 12;
        switch (u16(v, e)) {
        case TAG_IMAGE_WIDTH:
            f->width = static_cast<uint32_t>(entry_value(v, e, 0));
            break;
        case 0x0101:
            f->height = static_cast<uint32_t>(entry_value(v, e, 0));
            break;
        case TAG_BLACK_LEVEL:
            f->black = entry_value(v, e, 0);
            break;
        case TAG_WHITE_LEVEL:
            f->white = entry_value(v, e, 0);
            break;
        case TAG_ACTIVE_AREA:
            for (size_t k = 0; k < 4; k++)
                f->area[k] = static_cast<uint32_t>(entry_value(v, e, k));
            break;
        case TAG_AS_SHOT_NEUTRAL:
            for (size_t k = 0; k < 3; k++)
                f->neutral[k] = entry_value(v, e, k);
            break;
        case TAG_COLOR_MATRIX2:
            for (size_t k = 0; k < 9; k++)
                f->color_matrix[k] = entry_value(v, e, k);
            f->has_matrix = true;
            break;
        default:
            break;
        }
    }
    if (f->area[2] == 0 && f->area[3] == 0) {
        f->area[2] = f->height;
        f->area[3] = f->width;
    }
    return f->width > 0 && f->height > 0 && f->white > f->black && f->area[2] <= f->height &&
           f->area[3] <= f->width && f->area[0] + 2 <= f->area[2] && f->area[1] + 2 <= f->area[3];
}

bool invert3(const double m[9], double out[9])
{
    double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return true;
}

// sRGB from camera RGB (white balanced): the inverse of camera-from-sRGB,
// whose rows are normalised to sum to 1.
void srgb_from_camera(const dng_facts& f, double out[9])
{
    static constexpr double xyz_from_srgb[9] = {0.412453, 0.357580, 0.180423, 0.212671, 0.715160,
                                                0.072169, 0.019334, 0.119193, 0.950227};
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!f.has_matrix) {
        std::copy(identity, identity + 9, out);
        return;
    }
    double cam[9];
    for (int r = 0; r < 3; r++) {
        double sum = 0;
        for (int c = 0; c < 3; c++) {
            double x = 0;
            for (int k = 0; k < 3; k++)
                x += f.color_matrix[r * 3 + k] * xyz_from_srgb[k * 3 + c];
            cam[r * 3 + c] = x;
            sum += x;
        }
        for (int c = 0; c < 3 && sum != 0; c++)
            cam[r * 3 + c] /= sum;
    }
    if (!invert3(cam, out))
        std::copy(identity, identity + 9, out);
}

// The sRGB transfer, tabulated over linear light in steps fine enough that
// no 8-bit code is missed in the shadows.
constexpr size_t transfer_steps = 1 << 16;

const std::vector<uint8_t>& srgb_table()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(transfer_steps + 1);
        for (size_t i = 0; i <= transfer_steps; i++) {
            double x = static_cast<double>(i) / transfer_steps;
            double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            t[i] = static_cast<uint8_t>(std::lround(e * 255));
        }
        return t;
    }();
    return table;
}

uint8_t srgb_encode(double linear)
{
    double x = std::clamp(linear, 0.0, 1.0);
    return srgb_table()[static_cast<size_t>(x * transfer_steps + 0.5)];
}

}  // namespace

bool develop_picture(const uint8_t* header, size_t header_size, const uint16_t* samples, size_t sample_count,
                     uint32_t max_width, picture* out)
{
    dng_facts f;
    byte_view v{header, header_size};
    if (!header || !samples || !read_facts(v, &f) ||
        static_cast<uint64_t>(f.width) * f.height > sample_count || max_width == 0)
        return false;
    uint32_t top = f.area[0], left = f.area[1];
    uint32_t cells_w = (f.area[3] - left) / 2, cells_h = (f.area[2] - top) / 2;
    double range = f.white - f.black;
    double mul[3];
    for (int c = 0; c < 3; c++)
        mul[c] = f.neutral[c] > 0 ? 1 / f.neutral[c] : 1;
    double least = std::min({mul[0], mul[1], mul[2]});
    for (double& m : mul)
        m /= least;
    double matrix[9];
    srgb_from_camera(f, matrix);

    // The output size: the cells, scaled down by a whole factor when wider
    // than asked, then by area weights to the width.
    uint32_t ow = std::min(cells_w, max_width);
    uint32_t oh = static_cast<uint32_t>(std::max<uint64_t>(1, static_cast<uint64_t>(cells_h) * ow / cells_w));
    out->width = ow;
    out->height = oh;
    out->black = f.black;
    out->white = f.white;
    out->rgb.assign(static_cast<size_t>(ow) * oh * 3, 0);
    std::vector<double> acc(static_cast<size_t>(ow) * oh * 3, 0.0), weight(static_cast<size_t>(ow) * oh, 0.0);
    std::array<uint64_t, 3> counts{}, clipped{};
    out->histogram = {};
    auto bin_of = [&](double s) {
        double t = (s - f.black) / range;
        return static_cast<size_t>(std::clamp(t, 0.0, 0.999999) * picture_histogram_bins);
    };
    for (uint32_t y = 0; y < cells_h; y++) {
        const uint16_t* row0 = samples + static_cast<size_t>(top + 2 * y) * f.width + left;
        const uint16_t* row1 = row0 + f.width;
        uint32_t oy = static_cast<uint32_t>(static_cast<uint64_t>(y) * oh / cells_h);
        for (uint32_t x = 0; x < cells_w; x++) {
            double s[4] = {double(row0[2 * x]), double(row0[2 * x + 1]), double(row1[2 * x]), double(row1[2 * x + 1])};
            const int channel[4] = {0, 1, 1, 2};
            for (int k = 0; k < 4; k++) {
                int c = channel[k];
                out->histogram[c][bin_of(s[k])]++;
                counts[c]++;
                if (s[k] >= f.white)
                    clipped[c]++;
            }
            double cam[3] = {(s[0] - f.black) / range, ((s[1] + s[2]) / 2 - f.black) / range, (s[3] - f.black) / range};
            for (int c = 0; c < 3; c++)
                cam[c] = std::clamp(cam[c] * mul[c], 0.0, 1.0);
            uint32_t ox = static_cast<uint32_t>(static_cast<uint64_t>(x) * ow / cells_w);
            size_t o = static_cast<size_t>(oy) * ow + ox;
            for (int r = 0; r < 3; r++)
                acc[o * 3 + r] += std::clamp(matrix[r * 3] * cam[0] + matrix[r * 3 + 1] * cam[1] +
                                                 matrix[r * 3 + 2] * cam[2],
                                             0.0, 1.0);
            weight[o] += 1;
        }
    }
    for (size_t o = 0; o < weight.size(); o++)
        for (int r = 0; r < 3; r++)
            out->rgb[o * 3 + r] = srgb_encode(weight[o] > 0 ? acc[o * 3 + r] / weight[o] : 0);
    for (int c = 0; c < 3; c++)
        out->clipped[c] = counts[c] ? static_cast<double>(clipped[c]) / counts[c] : 0;
    return true;
}
