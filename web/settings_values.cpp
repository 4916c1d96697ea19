/*
 * Translates between the text of web forms, the numbers of the settings record and JSON. A form
 * value passes through form_text, form_value and setting_refusal, and apply_form_vars stores the
 * results only after the last one has passed. Settings are visited in web order, but values are
 * addressed by their position in setting_table.
 */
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

double form_value(const setting_decl& s, const char* text)
{
    switch (s.form) {
    case setting_form::decimal:
        return std::strtod(text, nullptr);
    case setting_form::truncated:
        // Cut toward zero, not rounded down: "-2.7" gives -2.
        return std::trunc(std::strtod(text, nullptr));
    case setting_form::integer:
        break;
    }
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise make a good number
    // look infinite.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE)
        return v < 0 ? -HUGE_VAL : HUGE_VAL;
    return static_cast<double>(v);
}

bool form_text(const setting_decl& s, byte_view query, bool has_query, byte_view body,
               char (&text)[form_value_size])
{
    bool found = has_query && find_form_var(query, s.name, text);
    // The body is searched only when the query lookup fails: a variable found empty in the query
    // gives false even if the body has a value.
    if (!found)
        found = find_form_var(body, s.name, text);
    return found && text[0];
}

std::string form_setting(const setting_decl& s, const char* text, double* value)
{
    *value = form_value(s, text);
    std::string why = setting_refusal(s.name, *value);
    return why.empty() ? why : std::string(s.name) + "=" + text + ": " + why;
}

namespace {

size_t index_of(const setting_decl* d)
{
    // Valid only for a pointer into setting_table itself, not for a copy of a declaration.
    return static_cast<size_t>(d - setting_table);
}

}  // namespace

std::string settings_json(const settings_record& settings)
{
    std::string out = "{";
    const setting_decl* const* order = settings_in_web_order();
    for (size_t k = 0; k < setting_count; k++) {
        const setting_decl& d = *order[k];
        double v = setting_value(settings, index_of(&d));
        // Long enough for the widest double %f prints (about 320 characters).
        char buf[400];
        int n;
        switch (d.form) {
        case setting_form::decimal:
            n = std::snprintf(buf, sizeof buf, "\"%s\": \"%f\"", d.name, v);
            break;
        case setting_form::truncated:
            n = std::snprintf(buf, sizeof buf, "\"%s\": \"%d\"", d.name, static_cast<int>(v));
            break;
        default:
            n = std::snprintf(buf, sizeof buf, "\"%s\": %d", d.name, static_cast<int>(v));
            break;
        }
        // Cut-off text would break the JSON, so the whole result becomes empty instead.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
            return {};
        if (k > 0)
            out += ", ";
        out.append(buf, static_cast<size_t>(n));
    }
    return out + "}";
}

std::string apply_form_vars(settings_record& settings, byte_view query, bool has_query, byte_view body)
{
    // An entry of values holds a usable number only where given is true.
    double values[setting_count];
    bool given[setting_count] = {};
    const setting_decl* const* order = settings_in_web_order();
    for (size_t k = 0; k < setting_count; k++) {
        const setting_decl& s = *order[k];
        size_t i = index_of(&s);
        char value[form_value_size];
        if (!form_text(s, query, has_query, body, value))
            continue;
        // Returning here leaves the record untouched: with a valid fps and badpix=7 in one
        // request, neither is stored.
        if (std::string refused = form_setting(s, value, &values[i]); !refused.empty())
            return refused;
        given[i] = true;
    }
    // Must precede the stores below, since settings_changed_since needs the state from before
    // them.
    settings_snapshot before = settings_take_snapshot(settings);
    for (size_t i = 0; i < setting_count; i++)
        if (given[i])
            set_setting_value(settings, i, values[i]);
    settings_changed_since(settings, before);
    return {};
}
