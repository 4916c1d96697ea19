// The process-wide settings record. The command line fills it at start-up;
// while mounted the web thread writes single fields and rendering threads
// read them. Every numeric field is one atomic value, so a reader sees a field
// either before or after a change, never half-written. The strings are set
// once before any other thread starts and never change afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct settings_record {
    std::string rvf_path;           // source directory, absolute once checked
    std::string port;               // web interface port; empty means "8000"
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
};

extern settings_record settings;

// Set by the main thread once the FUSE loop has returned; the web thread polls it.
extern std::atomic<bool> shutdown_flag;

// Puts every field back to its start value (tests use it between cases).
void settings_reset();
