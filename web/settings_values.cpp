#include "web/settings_values.h"

#include "settings/settings.h"
#include "settings/settings_check.h"
#include "web/form_vars.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

constexpr const char* json_format =
    "{\"fps\": \"%f\", \"deflicker\": \"%d\", \"name_scheme\": %d, \"badpix\": %d, "
    "\"chroma_smooth\": %d, \"stripes\": %d, \"fix_pattern_noise\": %d, \"dual_iso\": %d, "
    "\"hdr_interpolation_method\": %d, \"hdr_no_alias_map\": %d, \"hdr_no_fullres\": %d}";

enum class conversion { decimal, truncated, integer };

struct form_setting {
    const char* name;
    conversion kind;
    std::atomic<int32_t> settings_record::*int_field;
    std::atomic<double> settings_record::*double_field;
};

const form_setting form_settings[] = {
    {"fps", conversion::decimal, nullptr, &settings_record::fps},
    {"deflicker", conversion::truncated, &settings_record::deflicker, nullptr},
    {"name_scheme", conversion::integer, &settings_record::name_scheme, nullptr},
    {"badpix", conversion::integer, &settings_record::badpix, nullptr},
    {"chroma_smooth", conversion::integer, &settings_record::chroma_smooth, nullptr},
    {"stripes", conversion::integer, &settings_record::stripes, nullptr},
    {"fix_pattern_noise", conversion::integer, &settings_record::fix_pattern_noise, nullptr},
    {"dual_iso", conversion::integer, &settings_record::dual_iso, nullptr},
    {"hdr_interpolation_method", conversion::integer, &settings_record::hdr_interpolation_method, nullptr},
    {"hdr_no_alias_map", conversion::integer, &settings_record::hdr_no_alias_map, nullptr},
    {"hdr_no_fullres", conversion::integer, &settings_record::hdr_no_fullres, nullptr},
};

// The value of the form text as the setting's conversion reads it: the
// leading number of the text (0 when it starts with none); deflicker's is
// truncated toward zero. An integer too large for 64 bits reads as infinite,
// which no integer setting holds.
double converted(const form_setting& s, const char* text)
{
    switch (s.kind) {
    case conversion::decimal:
        return std::strtod(text, nullptr);
    case conversion::truncated:
        return std::trunc(std::strtod(text, nullptr));
    case conversion::integer:
        break;
    }
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE)
        return v < 0 ? -HUGE_VAL : HUGE_VAL;
    return static_cast<double>(v);
}

void store(settings_record& settings, const form_setting& s, double v)
{
    if (s.double_field)
        (settings.*s.double_field).store(v);
    else
        (settings.*s.int_field).store(static_cast<int32_t>(v));
}

}  // namespace

std::string settings_json(const settings_record& settings)
{
    double fps = settings.fps.load();
    int values[] = {settings.deflicker.load(),
                    settings.name_scheme.load(),
                    settings.badpix.load(),
                    settings.chroma_smooth.load(),
                    settings.stripes.load(),
                    settings.fix_pattern_noise.load(),
                    settings.dual_iso.load(),
                    settings.hdr_interpolation_method.load(),
                    settings.hdr_no_alias_map.load(),
                    settings.hdr_no_fullres.load()};
    // Long enough for the widest double %f prints (about 320 characters).
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, json_format, fps, values[0], values[1], values[2], values[3], values[4],
                          values[5], values[6], values[7], values[8], values[9]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string apply_form_vars(settings_record& settings, byte_view query, bool has_query, byte_view body)
{
    double values[std::size(form_settings)];
    bool given[std::size(form_settings)] = {};
    for (size_t i = 0; i < std::size(form_settings); i++) {
        const form_setting& s = form_settings[i];
        char value[form_value_size];
        bool found = has_query && find_form_var(query, s.name, value);
        if (!found)
            found = find_form_var(body, s.name, value);
        if (!found || !value[0])
            continue;
        values[i] = converted(s, value);
        std::string why = setting_refusal(s.name, values[i]);
        if (!why.empty())
            return std::string(s.name) + "=" + value + ": " + why;
        given[i] = true;
    }
    settings_snapshot before = settings_take_snapshot(settings);
    for (size_t i = 0; i < std::size(form_settings); i++)
        if (given[i])
            store(settings, form_settings[i], values[i]);
    settings_changed_since(settings, before);
    return {};
}
