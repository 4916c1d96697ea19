#include "settings/settings_check.h"

#include <cmath>
#include <initializer_list>

namespace {

struct choice_rule {
    std::string_view name;
    std::initializer_list<int> allowed;
    const char* refusal;
};

const choice_rule choice_rules[] = {
    {"chroma_smooth", {0, 2, 3, 5}, "not a chroma smoothing size (0, 2, 3 or 5)"},
    {"badpix", {0, 1, 2}, "not a bad-pixel mode (0, 1 or 2)"},
    {"dual_iso", {0, 1, 2}, "not a dual-ISO mode (0, 1 or 2)"},
    {"stripes", {0, 1}, "not on or off (0 or 1)"},
    {"fix_pattern_noise", {0, 1}, "not on or off (0 or 1)"},
    {"hdr_interpolation_method", {0, 1}, "not an interpolation method (0 or 1)"},
    {"hdr_no_alias_map", {0, 1}, "not on or off (0 or 1)"},
    {"hdr_no_fullres", {0, 1}, "not on or off (0 or 1)"},
};

}  // namespace

std::string setting_refusal(std::string_view name, double value)
{
    // Every naming scheme value has a meaning: 0 the file names, 1 the
    // resolve names, any other the base names.
    if (name == "name_scheme")
        return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= 2147483647.0
                   ? ""
                   : "not a naming scheme (a whole number)";
    if (name == "fps")
        return std::isfinite(value) && value >= 0 ? "" : "not a frame rate (a number, 0 or more)";
    if (name == "deflicker")
        return std::isfinite(value) && value >= 0 && value <= 2147483647.0 && value == std::trunc(value)
                   ? ""
                   : "not a target level (0 or more)";
    for (const choice_rule& rule : choice_rules) {
        if (rule.name != name)
            continue;
        for (int allowed : rule.allowed)
            if (value == allowed)
                return "";
        return rule.refusal;
    }
    return "not a setting";
}
