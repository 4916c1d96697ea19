/*
 * Looks a setting up in the table and judges the value by its declared rule.
 */
#include "settings/settings_check.h"

#include "settings/setting_table.h"

#include <cmath>

std::string setting_refusal(std::string_view name, double value)
{
    const setting_decl* d = find_setting(name);
    if (!d)
        return "not a setting";
    bool ok = false;
    switch (d->rule) {
    case setting_rule::choice:
        // The range is tested before the shift, which is undefined for 32 or more. With choices
        // 0x2d, 3 passes and 4 does not.
        ok = value >= 0 && value < 32 && value == std::trunc(value) && (d->choices >> static_cast<int>(value)) & 1u;
        break;
    case setting_rule::whole:
        ok = std::isfinite(value) && value == std::trunc(value) && value >= d->low && value <= d->high;
        break;
    case setting_rule::number:
        ok = std::isfinite(value) && value >= d->low;
        break;
    }
    return ok ? "" : d->refusal;
}
