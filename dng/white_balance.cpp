// AsShotNeutral from the WBAL block. The neutral of a temperature is the
// reciprocal of the camera_neutral multipliers in millionths, so green is
// always exactly 1000000/1000000.
#include "dng/white_balance.h"

#include <algorithm>
#include <cmath>

// WBAL modes: 0 and 9 carry their own temperature, 6 carries custom gains.
static double wbal_temperature(const rvf_wbal_block& wbal)
{
    switch (wbal.wb_mode) {
    case 0:
    case 9:
        // A temperature of 0 has no illuminant; such a block is read as daylight.
        return wbal.kelvin > 0 ? wbal.kelvin : 5500.0;
    case 2: return 6000.0;
    case 3: return 3200.0;
    case 4: return 4000.0;
    case 8: return 7000.0;
    default: return 5500.0;
    }
}

// 1000000 / trunc(1000000 × multiplier), the denominator kept a positive u32
// for multipliers that a hostile temperature can drive out of range.
static dng_rational neutral_of_multiplier(double multiplier)
{
    double scaled = std::trunc(1000000.0 * multiplier);
    if (!(scaled >= 1.0))
        scaled = 1.0;
    return {1000000, static_cast<uint32_t>(std::min(scaled, 4294967295.0))};
}

std::array<dng_rational, 3> as_shot_neutral(const rvf_wbal_block& wbal, const camera_profile& profile)
{
    if (wbal.wb_mode == 6) {
        uint32_t g = wbal.gain_green;
        if (g == 0)
            return {{{1, 1}, {1, 1}, {1, 1}}};
        return {{{wbal.gain_red, g}, {g, g}, {wbal.gain_blue, g}}};
    }
    std::array<double, 3> m = camera_neutral(wbal_temperature(wbal), 1.0, profile);
    return {neutral_of_multiplier(m[0]), neutral_of_multiplier(m[1]), neutral_of_multiplier(m[2])};
}

std::array<double, 3> kelvin_to_rgb(double temperature)
{
    double t = temperature;
    double t2 = t * t;
    double t3 = t2 * t;
    double x;
    if (t <= 4000.0)
        x = 2.7475e8 / t3 - 985980.0 / t2 + 1174.44 / t + 0.145986;
    else if (t <= 7000.0)
        x = 2967800.0 / t2 - 4.607e9 / t3 + 99.11 / t + 0.244063;
    else
        x = 1901800.0 / t2 - 2.0064e9 / t3 + 247.48 / t + 0.23704;
    double y = 2.87 * x - 3.0 * x * x - 0.275;

    double big_x = x / y;
    double big_z = (1.0 - x - y) / y;
    double r = 3.24071 * big_x - 1.53726 - 0.498571 * big_z;
    double g = -0.969258 * big_x + 1.87599 + 0.0415557 * big_z;
    double b = 0.0556352 * big_x - 0.203996 + 1.05707 * big_z;

    double peak = std::max({0.0, r, g, b});
    return {r / peak, g / peak, b / peak};
}

std::array<double, 3> camera_neutral(double temperature, double green_scale, const camera_profile& profile)
{
    static constexpr double srgb_to_xyz[3][3] = {
        {0.412453, 0.357580, 0.180423},
        {0.212671, 0.715160, 0.072169},
        {0.019334, 0.119193, 0.950227},
    };

    std::array<double, 3> rgb = kelvin_to_rgb(temperature);
    rgb[1] /= green_scale;

    // A = ColorMatrix2 × sRGB-to-XYZ maps linear sRGB to camera RGB. Each row
    // is split into its sum (held in single precision) and the normalised row.
    double multiplier[3];
    for (int i = 0; i < 3; i++) {
        double a[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < 3; j++)
                a[k] += profile.color_matrix2[3 * i + j] / static_cast<double>(camera_matrix_denominator) *
                        srgb_to_xyz[j][k];
        double sum = a[0] + a[1] + a[2];
        float pre_multiplier = static_cast<float>(1.0 / sum);
        double response = (1.0 / pre_multiplier) * (a[0] / sum * rgb[0] + a[1] / sum * rgb[1] + a[2] / sum * rgb[2]);
        multiplier[i] = 1.0 / response;
    }
    return {multiplier[0] / multiplier[1], 1.0, multiplier[2] / multiplier[1]};
}
