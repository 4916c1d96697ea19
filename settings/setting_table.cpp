/*
 * Expands the settings list into one constant table and offers two ways into it: a search by field
 * name and a view sorted for the web interface. Both hand out pointers into that table, so callers
 * own nothing and the pointers stay valid for the whole run.
 */
#include "settings/setting_table.h"

#include <algorithm>
#include <array>
#include <type_traits>

// `flags` arrives in parentheses so that its commas do not split the macro's arguments;
// RVFFS_UNPAREN takes them off again. Entries a setting does not use, as with the "()" of
// hdr_no_fullres, are zeroed, so their templ is null.
#define RVFFS_SETTING_ROW(type, field, initial, position, form, rule, low, high, choices, refusal, scope, flags) \
    setting_decl{#field,                                                                                         \
                 std::is_floating_point_v<type>,                            \
                 static_cast<double>(initial),                                                                   \
                 position,                                                                                       \
                 setting_form::form,                                                                             \
                 setting_rule::rule,                                                                             \
                 low,                                                                                            \
                 high,                                                                                           \
                 choices,                                                                                        \
                 refusal,                                                                                        \
                 setting_scope::scope,                                                                           \
                 {RVFFS_UNPAREN flags}},

const setting_decl setting_table[setting_count] = {RVFFS_SETTINGS(RVFFS_SETTING_ROW)};

const setting_decl* find_setting(std::string_view name)
{
    for (const setting_decl& d : setting_table)
        if (name == d.name)
            return &d;
    return nullptr;
}

const setting_decl* const* settings_in_web_order()
{
    // Sorted once, on the first call; C++ makes the initialization of a local static safe between
    // threads. The view starts with fps (position 0), deflicker (1) and name_scheme (2).
    static const std::array<const setting_decl*, setting_count> order = [] {
        std::array<const setting_decl*, setting_count> o{};
        for (size_t i = 0; i < setting_count; i++)
            o[i] = &setting_table[i];
        std::stable_sort(o.begin(), o.end(),
                         [](const setting_decl* a, const setting_decl* b) { return a->web_position < b->web_position; });
        return o;
    }();
    return order.data();
}
