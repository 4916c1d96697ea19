// The settings of a mount. The command line fills them at start-up; while
// mounted the web thread writes single fields and rendering threads read
// them. Every numeric field is one atomic value, so a reader sees a field
// either before or after a change, never half-written. The strings are set
// once before any other thread starts and never change afterwards.
//
// The processing fields are those of settings/setting_table.h, declared
// there once. A rendering never reads the live fields step by step: it
// takes one snapshot when it starts, so one frame sees one set of values.
// Every change counts up the generation, which the snapshot carries.
#pragma once

#include "settings/setting_table.h"

#include <atomic>
#include <cstdint>
#include <string>

#define RVFFS_VALUE_FIELD(type, field, initial, ...) type field = initial;
#define RVFFS_ATOMIC_FIELD(type, field, initial, ...) std::atomic<type> field{initial};

// The processing settings as plain values.
struct settings_values {
    RVFFS_SETTINGS(RVFFS_VALUE_FIELD)
    int32_t show_version = 0;

    bool operator==(const settings_values&) const = default;
};

struct settings_record {
    std::string rvf_path;           // source directory, absolute once checked
    std::string port;               // web interface port; empty means "8000"
    std::string web_token;          // the web interface's access token; empty: no token check
    std::string asset_dir;          // --asset-dir: where the program's files are looked for first; empty for none
    RVFFS_SETTINGS(RVFFS_ATOMIC_FIELD)
    std::atomic<int32_t> show_version{0};
    std::atomic<uint64_t> generation{0};  // counts the changes made while mounted
};

#undef RVFFS_VALUE_FIELD
#undef RVFFS_ATOMIC_FIELD

struct settings_snapshot {
    settings_values values;
    uint64_t generation = 0;
};

// Field `index` of setting_table as a number, and storing one (an integer
// field takes the value converted to its type).
[[nodiscard]] double setting_value(const settings_values& values, size_t index);
void set_setting_value(settings_values& values, size_t index, double value);
[[nodiscard]] double setting_value(const settings_record& settings, size_t index);
void set_setting_value(settings_record& settings, size_t index, double value);

// Stores every field of `values` (start-up).
void settings_store(settings_record& settings, const settings_values& values);

// The current values; the generation is read first, so a snapshot never
// claims a newer generation than its values.
[[nodiscard]] settings_snapshot settings_take_snapshot(const settings_record& settings);

// Counts a change (after its fields were stored).
void settings_changed(settings_record& settings);

// Counts a change when the values differ from `before` (a snapshot taken
// before the fields were stored): a request that changes nothing keeps
// every rendering.
void settings_changed_since(settings_record& settings, const settings_snapshot& before);

// A recording's own values: the fields whose bit is set in `given` (bit i
// for setting_table[i]) replace the mount's.
struct settings_overrides {
    uint32_t given = 0;
    settings_values values;

    bool operator==(const settings_overrides&) const = default;
};
static_assert(setting_count <= 32);

// The mount's values with the recording's own in their place.
[[nodiscard]] settings_values settings_overlay(const settings_values& mount, const settings_overrides& own);

// A number that tells the values a rendering depends on (the fields a
// recording may set) from every other set of them: renderings and the
// kernel's pages are keyed by it, so a change that leaves a recording's
// values as they were keeps its renderings.
[[nodiscard]] uint64_t settings_rendering_key(const settings_values& values);
