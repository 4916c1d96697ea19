// The command line: the option table that fuse_opt_parse fills into a plain
// record, the usage text and the version block.
#pragma once

#include <fuse_opt.h>

struct settings_record;

// What the option parser writes; copied into the settings record afterwards.
struct plain_settings {
    char* rvf_path;
    char* port;
    char* web_token;                // nullptr: make one at start; "": no token check
    int name_scheme;
    int chroma_smooth;
    int badpix;
    int stripes;
    int dual_iso;
    int hdr_interpolation_method;
    int hdr_no_fullres;
    int hdr_no_alias_map;
    double fps;
    int deflicker;
    int fix_pattern_noise;
    int show_version;
    int direct_io;                  // -o direct_io: reads bypass the kernel's page cache
};

extern const struct fuse_opt rvffs_option_table[];

// The option templates as the usage text shows them.
void print_usage();
void print_version();

// Copies the parsed values into the settings record.
void apply_plain_settings(const plain_settings& plain, settings_record& settings);
