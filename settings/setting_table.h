// The processing settings, each declared once: its field name (the JSON key
// of the web interface and its form variable), its C type, its position in
// the web interface's JSON and form, how a form value is read, which values
// it may hold, whether a recording may set its own value, and the
// command-line options that set it with their help lines. The records of
// settings.h, the option table of the command line, the JSON of the web
// interface, its form and the checks of both are made from this list.
//
// RVFFS_SETTINGS(X) calls, for every setting in the order of the records and
// of the usage text,
//   X(type, field, initial, web_position, form, rule, low, high, choices,
//     refusal, scope, (RVFFS_FLAG(template, value, shown, help), ...))
//   form:    decimal    a floating-point number; a JSON string with six decimals
//            truncated  a floating-point number cut toward zero; a JSON string
//            integer    leading decimal digits; a JSON number
//   rule:    choice     one of the values whose bit is set in `choices`
//            whole      a whole number from low to high
//            number     a finite number, low or more
//   scope:   recording  a recording's rvffs.conf may set it; mount: it may not
//   flags:   the options; a template with "=%..." takes the value after "=",
//            any other stores `value`; `shown` is the usage text's form when
//            it differs from the template; the help line is that of the usage
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define RVFFS_SETTINGS(X)                                                                                              \
    X(int32_t, name_scheme, 0, 2, integer, whole, -2147483647.0, 2147483647.0, 0,                                      \
      "not a naming scheme (a whole number)", mount,                                                                   \
      (RVFFS_FLAG("--resolve-naming", 1, nullptr, "name containers and frames by recording date")))                    \
    X(int32_t, chroma_smooth, 0, 4, integer, choice, 0, 0, 0x2d, "not a chroma smoothing size (0, 2, 3 or 5)",         \
      recording,                                                                                                       \
      (RVFFS_FLAG("--cs2x2", 2, nullptr, "chroma smoothing over 2x2 pixels"),                                          \
       RVFFS_FLAG("--cs3x3", 3, nullptr, "chroma smoothing over 3x3 pixels"),                                          \
       RVFFS_FLAG("--cs5x5", 5, nullptr, "chroma smoothing over 5x5 pixels")))                                         \
    X(int32_t, badpix, 0, 3, integer, choice, 0, 0, 0x7, "not a bad-pixel mode (0, 1 or 2)", recording,                \
      (RVFFS_FLAG("--bad-pix", 1, nullptr, "repair hot and cold pixels"),                                              \
       RVFFS_FLAG("--really-bad-pix", 2, nullptr, "repair them aggressively")))                                        \
    X(int32_t, stripes, 0, 5, integer, choice, 0, 0, 0x3, "not on or off (0 or 1)", recording,                         \
      (RVFFS_FLAG("--stripes", 1, nullptr, "correct vertical stripes")))                                               \
    X(int32_t, dual_iso, 0, 7, integer, choice, 0, 0, 0x7, "not a dual-ISO mode (0, 1 or 2)", recording,               \
      (RVFFS_FLAG("--dual-iso-preview", 1, nullptr, "quick dual-ISO merge"),                                           \
       RVFFS_FLAG("--dual-iso", 2, nullptr, "full dual-ISO reconstruction")))                                          \
    X(int32_t, hdr_interpolation_method, 0, 8, integer, choice, 0, 0, 0x3, "not an interpolation method (0 or 1)",     \
      recording,                                                                                                       \
      (RVFFS_FLAG("--amaze-edge", 0, nullptr, "dual-ISO interpolation: AMaZE with edge handling (default)"),           \
       RVFFS_FLAG("--mean23", 1, nullptr, "dual-ISO interpolation: mean of 2 or 3 neighbours")))                       \
    X(int32_t, hdr_no_fullres, 0, 10, integer, choice, 0, 0, 0x3, "not on or off (0 or 1)", recording, ())             \
    X(int32_t, hdr_no_alias_map, 0, 9, integer, choice, 0, 0, 0x3, "not on or off (0 or 1)", recording,                \
      (RVFFS_FLAG("--no-alias-map", 1, nullptr, "dual-ISO: no alias map"),                                             \
       RVFFS_FLAG("--alias-map", 0, nullptr, "dual-ISO: with alias map (default)")))                                   \
    /* Read as a double: "%f" would store a float into the 64-bit field. */                                            \
    X(double, fps, 0.0, 0, decimal, number, 0, 0, 0, "not a frame rate (a number, 0 or more)", recording,              \
      (RVFFS_FLAG("--fps=%lf", 0, "--fps=%f", "frame rate written into the DNGs (0: the recording's own)")))           \
    X(int32_t, deflicker, 0, 1, truncated, whole, 0, 2147483647.0, 0, "not a target level (0 or more)", recording,     \
      (RVFFS_FLAG("--deflicker=%d", 0, nullptr, "deflicker target level (0: off)")))                                   \
    X(int32_t, fix_pattern_noise, 0, 6, integer, choice, 0, 0, 0x3, "not on or off (0 or 1)", recording,               \
      (RVFFS_FLAG("--fix-pattern-noise", 1, nullptr, "remove fixed pattern noise")))                                   \
    X(int32_t, timecode, 0, 11, integer, choice, 0, 0, 0x3, "not a time code mode (0: frames, 1: clock)", mount,        \
      (RVFFS_FLAG("--timecode=clock", 1, nullptr, "time codes start at the camera clock of the first frame"),          \
       RVFFS_FLAG("--timecode=frames", 0, nullptr, "time codes count the frames from 00:00:00:00 (default)")))         \
    /* The proxy movie at 1/proxy of the frame size; 0: none. */                                                       \
    X(int32_t, proxy, 2, 12, integer, choice, 0, 0, 0x17, "not a proxy size (0: off, 1: full, 2: half, 4: quarter)",   \
      mount,                                                                                                           \
      (RVFFS_FLAG("--proxy=off", 0, nullptr, "no proxy movie"),                                                        \
       RVFFS_FLAG("--proxy=quarter", 4, nullptr, "proxy movie at a quarter of the frame size"),                        \
       RVFFS_FLAG("--proxy=half", 2, nullptr, "proxy movie at half the frame size (default)"),                         \
       RVFFS_FLAG("--proxy=full", 1, nullptr, "proxy movie at the frame size")))

#define RVFFS_UNPAREN(...) __VA_ARGS__

enum class setting_form { decimal, truncated, integer };
enum class setting_rule { choice, whole, number };
enum class setting_scope { mount, recording };

struct setting_flag {
    const char* templ;              // "--cs3x3", "--fps=%lf"
    int value;
    const char* shown;              // the usage text's form, when not templ
    const char* help;
};

inline constexpr size_t setting_max_flags = 4;

struct setting_decl {
    const char* name;               // field name
    bool is_double;
    double initial;
    int web_position;
    setting_form form;
    setting_rule rule;
    double low, high;
    unsigned choices;
    const char* refusal;
    setting_scope scope;
    setting_flag flags[setting_max_flags];
};

#define RVFFS_FLAG(templ, value, shown, help) setting_flag{templ, value, shown, help}
#define RVFFS_SETTING_COUNT_ONE(...) +1
inline constexpr size_t setting_count = 0 RVFFS_SETTINGS(RVFFS_SETTING_COUNT_ONE);
#undef RVFFS_SETTING_COUNT_ONE

// The declarations, in the order of RVFFS_SETTINGS; index i is field i of
// every record made from the list.
extern const setting_decl setting_table[setting_count];

// The declaration of the field `name`; nullptr for none.
[[nodiscard]] const setting_decl* find_setting(std::string_view name);

// The declarations in the order of the web interface's JSON and form.
[[nodiscard]] const setting_decl* const* settings_in_web_order();
