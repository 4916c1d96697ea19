// The settings of a mount. The command line fills them at start-up; while
// mounted the web thread writes single fields and rendering threads read
// them. Every numeric field is one atomic value, so a reader sees a field
// either before or after a change, never half-written. The strings are set
// once before any other thread starts and never change afterwards.
//
// A rendering never reads the live fields step by step: it takes one
// snapshot when it starts, so one frame sees one set of values. Every change
// counts up the generation, which the snapshot carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The processing settings as plain values.
struct settings_values {
    int32_t name_scheme = 0;
    int32_t chroma_smooth = 0;
    int32_t badpix = 0;
    int32_t stripes = 0;
    int32_t dual_iso = 0;
    int32_t hdr_interpolation_method = 0;
    int32_t hdr_no_fullres = 0;
    int32_t hdr_no_alias_map = 0;
    double fps = 0.0;
    int32_t deflicker = 0;
    int32_t fix_pattern_noise = 0;
    int32_t show_version = 0;
    int32_t timecode = 0;           // 1: time codes from the camera clock
    int32_t proxy = 2;              // the proxy movie at 1/proxy of the frame size; 0: none

    bool operator==(const settings_values&) const = default;
};

struct settings_record {
    std::string rvf_path;           // source directory, absolute once checked
    std::string port;               // web interface port; empty means "8000"
    std::string web_token;          // the web interface's access token; empty: no token check
    std::string asset_dir;          // --asset-dir: where the program's files are looked for first; empty for none
    std::atomic<int32_t> name_scheme{0};
    std::atomic<int32_t> chroma_smooth{0};
    std::atomic<int32_t> badpix{0};
    std::atomic<int32_t> stripes{0};
    std::atomic<int32_t> dual_iso{0};
    std::atomic<int32_t> hdr_interpolation_method{0};
    std::atomic<int32_t> hdr_no_fullres{0};
    std::atomic<int32_t> hdr_no_alias_map{0};
    std::atomic<double> fps{0.0};
    std::atomic<int32_t> deflicker{0};
    std::atomic<int32_t> fix_pattern_noise{0};
    std::atomic<int32_t> show_version{0};
    std::atomic<int32_t> timecode{0};
    std::atomic<int32_t> proxy{2};
    std::atomic<uint64_t> generation{0};  // counts the changes made while mounted
};

struct settings_snapshot {
    settings_values values;
    uint64_t generation = 0;
};

// Stores every field of `values` (start-up).
void settings_store(settings_record& settings, const settings_values& values);

// The current values; the generation is read first, so a snapshot never
// claims a newer generation than its values.
[[nodiscard]] settings_snapshot settings_take_snapshot(const settings_record& settings);

// The generation alone: what a rendering made now is keyed by.
inline uint64_t settings_generation(const settings_record& settings)
{
    return settings.generation.load(std::memory_order_acquire);
}

// Counts a change (after its fields were stored).
void settings_changed(settings_record& settings);

// Counts a change when the values differ from `before` (a snapshot taken
// before the fields were stored): a request that changes nothing keeps
// every rendering.
void settings_changed_since(settings_record& settings, const settings_snapshot& before);
