// The command line: the option table that fuse_opt_parse fills into a plain
// record, the source directory as the first non-option argument, the checks
// of the values, the usage text and the version block.
#pragma once

#include <cstdio>
#include <fuse_opt.h>

#include "settings/setting_table.h"

struct settings_record;

// What the option parser writes; copied into the settings record afterwards.
struct plain_settings {
    char* rvf_path;
    char* port;
    char* web_token;                // nullptr: make one at start; "": no token check
    char* web_token_file;           // the token's file (its first line), instead of web_token
    char* asset_dir;                // where the program's files are looked for first
    // The processing settings of settings/setting_table.h, one field each.
#define RVFFS_PLAIN_FIELD(type, field, ...) type field;
    RVFFS_SETTINGS(RVFFS_PLAIN_FIELD)
#undef RVFFS_PLAIN_FIELD
    int show_version;
    int cache_mb;                   // the rendered-file budget in MiB; 0: the default
    int direct_io;                  // -o direct_io: reads bypass the kernel's page cache
    int show_help;                  // --help, -h: print the usage and stop
    // The first non-option argument, held back from the FUSE arguments until
    // it is known whether it is the source or the mount point; and how many
    // non-option arguments there were.
    char* first_argument;
    int arguments;
};

// Every option of the table, in the order of the usage text. Each is
// accepted as "--name[=value]" and as the mount option "-o name[=value]".
struct option_row {
    const char* templ;              // "--port=%s"; the mount-option form drops the "--"
    unsigned long offset;           // field of plain_settings
    int value;
    const char* shown;              // the form in the usage text, when not templ
    const char* description;        // one line; none for a spelling that is not listed
};

// The option rows (ending with a row whose templ is none): the program's
// own, then those of every processing setting as settings/setting_table.h
// declares them; and the fuse_opt table made of them, both forms of every
// row plus "direct_io".
extern const option_row* const rvffs_option_rows;
const struct fuse_opt* rvffs_option_table();

// Parses the options into *plain and takes the source directory out of the
// arguments: --rvf-dir (or -o rvf-dir) when given, otherwise the first
// non-option argument. With rvf-dir given and two non-option arguments, the
// first is the device field of mount(8) and fstab and is dropped. Returns
// fuse_opt_parse's result; what remains in *args is for the FUSE library.
[[nodiscard]] int parse_command_line(struct fuse_args* args, plain_settings* plain);

// Overwrites the value of every --web-token=VALUE argument and of every
// web-token=VALUE item of a -o list in place, so that the process's command
// line (/proc/PID/cmdline, ps) no longer shows the token. Called right after
// parse_command_line, which has copied everything it keeps.
void wipe_secrets(int argc, char** argv);

// Reads the token from the file --web-token-file names into web_token: the
// first line, without its line end. False, with a message on standard error,
// when the file cannot be read or its first line is empty, or when
// --web-token is given as well.
[[nodiscard]] bool read_web_token_file(plain_settings& plain);

// Frees the strings of the record.
void free_plain_settings(plain_settings& plain);

// False, with a message on standard error, when a value cannot be meant:
// a port that is neither a port number nor HOST:PORT, a processing setting
// that settings/settings_check.h refuses (a negative or non-finite frame
// rate, a negative deflicker target), a negative cache size.
[[nodiscard]] bool check_option_values(const plain_settings& plain);

// The usage line and one line per listed option with its description.
void print_usage(FILE* out);
void print_version();

// Copies the parsed values into the settings record.
void apply_plain_settings(const plain_settings& plain, settings_record& settings);
