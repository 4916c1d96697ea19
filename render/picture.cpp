#include "render/picture.h"

#include "base/sys_lock.h"
#include "corrections/frame_view_of.h"
#include "dualiso/dual_iso.h"
#include "render/develop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace {

// sRGB codes back to linear light, and linear light to codes through a table
// fine enough that no code is missed in the shadows.
constexpr size_t encode_steps = 1 << 16;

const std::array<float, 256>& srgb_decode_table()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (size_t i = 0; i < 256; i++) {
            double v = static_cast<double>(i) / 255;
            t[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return table;
}

const std::vector<uint8_t>& srgb_encode_table()
{
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(encode_steps + 1);
        for (size_t i = 0; i <= encode_steps; i++)
            t[i] = static_cast<uint8_t>(std::lround(srgb_encode(static_cast<double>(i) / encode_steps) * 255));
        return t;
    }();
    return table;
}

// `img` scaled down to `ow` pixels wide: each of its pixels adds its linear
// light to the output pixel it falls in.
void scale_down(const developed_image& img, uint32_t ow, picture* out)
{
    uint32_t oh = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{img.height} * ow / img.width));
    const auto& decode = srgb_decode_table();
    const auto& encode = srgb_encode_table();
    std::vector<float> acc(size_t{ow} * oh * 3, 0.0f);
    std::vector<uint32_t> weight(size_t{ow} * oh, 0);
    std::vector<uint32_t> column(img.width);
    for (uint32_t x = 0; x < img.width; x++)
        column[x] = static_cast<uint32_t>(uint64_t{x} * ow / img.width);
    for (uint32_t y = 0; y < img.height; y++) {
        size_t orow = static_cast<size_t>(uint64_t{y} * oh / img.height) * ow;
        const uint8_t* p = img.rgb.data() + size_t{y} * img.width * 3;
        for (uint32_t x = 0; x < img.width; x++, p += 3) {
            size_t o = orow + column[x];
            acc[o * 3] += decode[p[0]];
            acc[o * 3 + 1] += decode[p[1]];
            acc[o * 3 + 2] += decode[p[2]];
            weight[o]++;
        }
    }
    out->width = ow;
    out->height = oh;
    out->rgb.assign(size_t{ow} * oh * 3, 0);
    for (size_t o = 0; o < weight.size(); o++)
        for (size_t c = 0; c < 3 && weight[o]; c++) {
            float v = std::clamp(acc[o * 3 + c] / static_cast<float>(weight[o]), 0.0f, 1.0f);
            out->rgb[o * 3 + c] = encode[static_cast<size_t>(v * encode_steps + 0.5f)];
        }
}

void histogram_of(const frame_headers& fh, const develop_params& p, const uint16_t* samples, worker_pool* pool,
                  picture* out)
{
    sample_area a = develop_area(fh);
    int64_t stride = fh.rawi.x_res;
    double range = p.white > p.black ? p.white - p.black : 1.0;
    // The bin of each sample value, and one more bin for the values at or
    // above white, which count as clipped and then go to the top bin.
    constexpr size_t clip_bin = picture_histogram_bins;
    std::vector<uint8_t> bin(65536);
    for (size_t v = 0; v < bin.size(); v++) {
        double t = (static_cast<double>(v) - p.black) / range;
        bin[v] = static_cast<double>(v) >= p.white
                     ? static_cast<uint8_t>(clip_bin)
                     : static_cast<uint8_t>(std::clamp(t, 0.0, 0.999999) * picture_histogram_bins);
    }
    using bins = std::array<std::array<uint64_t, picture_histogram_bins + 1>, 3>;
    bins total{};
    std::mutex lock;
    // Bands of rows counted on their own and added up.
    run_bands(pool, a.y2 - a.y1, 64, [&](int64_t begin, int64_t end) {
        std::array<std::array<uint32_t, picture_histogram_bins + 1>, 3> t{};
        for (int64_t y = a.y1 + begin; y < a.y1 + end; y++) {
            const uint16_t* row = samples + y * stride;
            // RGGB from the active area's corner: red and green rows, green
            // and blue rows.
            auto& even = t[((y - a.y1) & 1) == 0 ? 0 : 1];
            auto& odd = t[((y - a.y1) & 1) == 0 ? 1 : 2];
            int64_t x = a.x1;
            for (; x + 1 < a.x2; x += 2) {
                even[bin[row[x]]]++;
                odd[bin[row[x + 1]]]++;
            }
            if (x < a.x2)
                even[bin[row[x]]]++;
        }
        sys_lock_guard guard(lock);
        for (size_t c = 0; c < 3; c++)
            for (size_t k = 0; k <= clip_bin; k++)
                total[c][k] += t[c][k];
    });
    for (size_t c = 0; c < 3; c++) {
        uint64_t count = 0;
        for (size_t k = 0; k <= clip_bin; k++)
            count += total[c][k];
        for (size_t k = 0; k < picture_histogram_bins; k++) {
            uint64_t n = total[c][k] + (k + 1 == picture_histogram_bins ? total[c][clip_bin] : 0);
            out->histogram[c][k] = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
        }
        out->clipped[c] = count ? static_cast<double>(total[c][clip_bin]) / static_cast<double>(count) : 0;
    }
}

}  // namespace

bool develop_picture(const frame_headers& fh, const uint8_t* header, size_t header_size, const uint16_t* samples,
                     size_t sample_count, uint32_t max_width, worker_pool* pool, picture* out)
{
    if (!samples || max_width == 0 || uint64_t{fh.rawi.x_res} * fh.rawi.y_res > sample_count)
        return false;
    develop_params params = develop_params_of(fh, header, header_size);
    if (!(params.white > params.black))
        return false;
    // Half size, as the proxy's default; a quarter where even that is at
    // least as wide as asked, which is then scaled down.
    sample_area a = develop_area(fh);
    int scale = (a.x2 - a.x1) / 4 >= int64_t{max_width} ? 4 : 2;
    developed_image img = develop_frame(fh, params, samples, scale, transfer_curve::srgb, pool);
    if (img.width == 0)
        return false;
    if (img.width > max_width) {
        scale_down(img, max_width, out);
    } else {
        out->width = img.width;
        out->height = img.height;
        out->rgb = std::move(img.rgb);
    }
    out->black = params.black;
    out->white = params.white;
    histogram_of(fh, params, samples, pool, out);
    return true;
}

bool picture_dual_iso(const frame_headers& fh, const uint16_t* samples)
{
    if (!samples)
        return false;
    // The test only reads the samples.
    return dual_iso_interlaced(frame_view_of(fh, const_cast<uint16_t*>(samples)));
}
