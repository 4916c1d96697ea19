/*
 * Turns the command line into a plain_settings and from there into the settings_record. One set of
 * option rows feeds both the fuse_opt table and the usage text, so parsing and help stay in step.
 * parse_command_line comes first, because wipe_secrets overwrites the argv strings it reads;
 * check_option_values and read_web_token_file then judge or complete the values, and
 * apply_plain_settings copies them over. The strings in plain_settings are malloc'd and belong to
 * it until free_plain_settings.
 */
#include "app/options.h"

#include "base/messages.h"
#include "base/version.h"
#include "settings/settings.h"
#include "settings/settings_check.h"
#include "web/listen_address.h"

#include <cerrno>
#include <fcntl.h>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The offset tells libfuse where to write in plain_settings. A template with %s or %d stores the
// parsed argument there; one without a format stores `value` as an int, so its field must be an
// int.
#define RVFFS_OPT(t, field, value, shown, description) {t, offsetof(plain_settings, field), value, shown, description}

namespace {

// The order is that of the usage text; a later option overrides an earlier
// one of the same field.
const option_row program_rows[] = {
    RVFFS_OPT("--rvf_dir=%s", rvf_path, 0, nullptr, nullptr),
    RVFFS_OPT("--rvf-dir=%s", rvf_path, 0, nullptr,
              "source directory to mirror (or the first argument; %NAME% is expanded)"),
    RVFFS_OPT("--port=%s", port, 0, nullptr, "web interface port, or HOST:PORT (default 8000 on 127.0.0.1)"),
    RVFFS_OPT("--web-token=%s", web_token, 0, nullptr,
              "token the web interface asks for (default: a random one; empty: none)"),
    RVFFS_OPT("--web-token-file=%s", web_token_file, 0, nullptr,
              "file whose first line is that token (unlike --web-token, not seen by others)"),
    RVFFS_OPT("--asset-dir=%s", asset_dir, 0, nullptr,
              "directory of the web page's files and of fpm/ focus-pixel maps, looked in first"),
};

// After the processing settings.
const option_row late_rows[] = {
    RVFFS_OPT("--cache-mb=%d", cache_mb, 0, nullptr,
              "memory for rendered files, in MiB (default: a quarter of RAM, at most 4096)"),
};

#define RVFFS_PLAIN_OFFSET(type, field, ...) offsetof(plain_settings, field),
// Read with the same index as setting_table, so both must list the settings in the same order, or
// a flag would write into another setting's field.
const unsigned long setting_offsets[] = {RVFFS_SETTINGS(RVFFS_PLAIN_OFFSET)};
#undef RVFFS_PLAIN_OFFSET

const std::vector<option_row>& all_option_rows()
{
    // Built on first use and never changed afterwards, so the pointer taken from data() stays
    // valid for the life of the process.
    static const std::vector<option_row> rows = [] {
        std::vector<option_row> r(std::begin(program_rows), std::end(program_rows));
        for (size_t i = 0; i < setting_count; i++)
            for (const setting_flag& flag : setting_table[i].flags)
                if (flag.templ)
                    r.push_back({flag.templ, setting_offsets[i], flag.value, flag.shown, flag.help});
        r.insert(r.end(), std::begin(late_rows), std::end(late_rows));
        // The row with a null template ends the table: the loops over rows carry no count and stop
        // there.
        r.push_back({nullptr, 0, 0, nullptr, nullptr});
        return r;
    }();
    return rows;
}

}  // namespace

const option_row* const rvffs_option_rows = all_option_rows().data();

namespace {

// Options that stop the start; they have no mount-option form.
const option_row stop_rows[] = {
    RVFFS_OPT("--version", show_version, 1, nullptr, "print the version and stop"),
    RVFFS_OPT("--help", show_help, 1, "--help, -h", "print this help and stop"),
    {nullptr, 0, 0, nullptr, nullptr}};

// Enters each ordinary row twice, as "--port=%s" for the command line and as "port=%s" for an -o
// list. The second form just skips two characters, so every template in these rows must begin with
// "--".
std::vector<struct fuse_opt> build_option_table()
{
    std::vector<struct fuse_opt> table;
    for (const option_row* row = rvffs_option_rows; row->templ; row++) {
        table.push_back({row->templ, row->offset, row->value});
        table.push_back({row->templ + 2, row->offset, row->value});
    }
    for (const option_row* row = stop_rows; row->templ; row++)
        table.push_back({row->templ, row->offset, row->value});
    table.push_back({"-h", offsetof(plain_settings, show_help), 1});
    // A mount option of the FUSE library's high-level layer in earlier
    // versions; it is a setting of the file system's own now.
    table.push_back({"direct_io", offsetof(plain_settings, direct_io), 1});
    table.push_back(FUSE_OPT_END);
    return table;
}

// Holds the first non-option argument back; every later one, and every
// option the table does not know, stays for the FUSE library.
int take_arguments(void* data, const char* arg, int key, struct fuse_args*)
{
    // A return of 1 leaves the argument in the list, 0 removes it and -1 makes the whole parse
    // fail.
    if (key != FUSE_OPT_KEY_NONOPT)
        return 1;
    auto* plain = static_cast<plain_settings*>(data);
    // Counts later arguments too, although they stay in the list: parse_command_line needs the
    // total to tell a source from a mount point.
    if (plain->arguments++ > 0)
        return 1;
    plain->first_argument = strdup(arg);
    return plain->first_argument ? 0 : -1;
}

void print_rows(FILE* out, const option_row* rows)
{
    for (const option_row* row = rows; row->templ; row++)
        if (row->description)
            std::fprintf(out, "    %-21s %s\n", row->shown ? row->shown : row->templ, row->description);
}

}  // namespace

const struct fuse_opt* rvffs_option_table()
{
    static const std::vector<struct fuse_opt> table = build_option_table();
    return table.data();
}

// Settles what the held-back first argument means. In "SRC MNT" it becomes rvf_path and MNT stays
// for the library. In "--rvf-dir=SRC MNT" it is the mount point and is put back. With --rvf-dir
// and two plain arguments, the first is dropped and the second stays. The caller passes a zeroed
// plain, since the argument count and the null tests start from it.
int parse_command_line(struct fuse_args* args, plain_settings* plain)
{
    // Every processing setting starts at its default; an option changes it.
#define RVFFS_PLAIN_INITIAL(type, field, initial, ...) plain->field = initial;
    RVFFS_SETTINGS(RVFFS_PLAIN_INITIAL)
#undef RVFFS_PLAIN_INITIAL
    int rc = fuse_opt_parse(args, plain, rvffs_option_table(), take_arguments);
    if (rc != 0 || !plain->first_argument)
        return rc;
    // Ownership moves out of plain before the field is cleared, so free_plain_settings cannot free
    // the string a second time.
    std::unique_ptr<char, void (*)(void*)> first(plain->first_argument, std::free);
    plain->first_argument = nullptr;
    if (!plain->rvf_path) {
        plain->rvf_path = first.release();
        return 0;
    }
    if (plain->arguments >= 2)
        return 0;
    // Index 1 is right behind the program name; the library stores its own copy, so `first` may
    // free the string on return.
    return fuse_opt_insert_arg(args, 1, first.get());
}

// Lists every string field by hand, so a new string option must be added here as well. Fields that
// were never set are null, which free accepts, and clearing them makes a second call harmless.
void free_plain_settings(plain_settings& plain)
{
    std::free(plain.rvf_path);
    std::free(plain.port);
    std::free(plain.first_argument);
    std::free(plain.web_token);
    std::free(plain.web_token_file);
    std::free(plain.asset_dir);
    plain.rvf_path = plain.port = plain.first_argument = plain.web_token = nullptr;
    plain.web_token_file = plain.asset_dir = nullptr;
}

bool check_option_values(const plain_settings& plain)
{
    // Failures are collected rather than returned at once, so one run reports every bad value.
    bool ok = true;
    if (plain.port) {
        listen_address address;
        std::string error;
        if (!parse_listen_address(plain.port, &address, &error)) {
            msg_error("RVFFS: --port=%s: %s\n", plain.port, error.c_str());
            ok = false;
        }
    }
    // An empty answer means that the value is accepted; otherwise it is the reason to print.
    std::string why = setting_refusal("fps", plain.fps);
    if (!why.empty()) {
        msg_error("RVFFS: --fps=%g: %s\n", plain.fps, why.c_str());
        ok = false;
    }
    why = setting_refusal("deflicker", plain.deflicker);
    if (!why.empty()) {
        msg_error("RVFFS: --deflicker=%d: %s\n", plain.deflicker, why.c_str());
        ok = false;
    }
    // The flags give the other settings only values they may hold.
    if (plain.cache_mb < 0) {
        msg_error("RVFFS: --cache-mb=%d: not a size (MiB, 1 or more; 0 for the default)\n", plain.cache_mb);
        ok = false;
    }
    return ok;
}

namespace {

// Overwrites `value` up to its end or the next ',' of a mount-option list.
void blank_value(char* value)
{
    // Overwriting in place keeps the length and the commas: "web-token=abc,port=8080" becomes
    // "web-token=xxx,port=8080".
    for (char* c = value; *c && *c != ','; c++)
        *c = 'x';
}

void wipe_option_list(char* list)
{
    // The closing '=' belongs to the key, so a web-token-file= item, which holds only a path, is
    // left readable.
    constexpr std::string_view key = "web-token=";
    for (char* item = list; item; item = std::strchr(item, ',') ? std::strchr(item, ',') + 1 : nullptr)
        if (std::strncmp(item, key.data(), key.size()) == 0)
            blank_value(item + key.size());
}

}  // namespace

// Handles the three spellings "--web-token=T", "-o LIST" and "-oLIST", writing into argv itself.
// Run before parsing, it would make the x's the token.
void wipe_secrets(int argc, char** argv)
{
    constexpr std::string_view option = "--web-token=";
    for (int i = 1; i < argc; i++) {
        char* a = argv[i];
        if (std::strncmp(a, option.data(), option.size()) == 0)
            blank_value(a + option.size());
        else if (std::strcmp(a, "-o") == 0 && i + 1 < argc)
            wipe_option_list(argv[++i]);
        else if (std::strncmp(a, "-o", 2) == 0)
            wipe_option_list(a + 2);
    }
}

bool read_web_token_file(plain_settings& plain)
{
    if (!plain.web_token_file)
        return true;
    if (plain.web_token) {
        msg_error("RVFFS: --web-token and --web-token-file both given: use one of them\n");
        return false;
    }
    const char* path = plain.web_token_file;
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, which the
    // fstat check then turns away.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        // Set after close, which may change errno; the message below takes EINVAL as the sign for
        // "not a regular file".
        errno = EINVAL;
    }
    if (fd < 0) {
        msg_error("RVFFS: --web-token-file=%s: cannot read it: %s\n", path,
                  errno == EINVAL ? "not a regular file" : std::strerror(errno));
        return false;
    }
    // A token is at most a few hundred characters: the first line is read
    // from the first few kilobytes.
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // Saved before close can overwrite it, for the message about a failed read.
    int error = errno;
    close(fd);
    if (n < 0) {
        msg_error("RVFFS: --web-token-file=%s: cannot read it: %s\n", path, std::strerror(error));
        return false;
    }
    std::string_view text(buf, static_cast<size_t>(n));
    // Without a newline find gives npos, and substr then takes the whole text. A file holding
    // "abc\r\nnote" yields "abc" once the '\r' is removed.
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty()) {
        msg_error("RVFFS: --web-token-file=%s: its first line holds no token\n", path);
        return false;
    }
    // The view has no terminating null, so its length is passed along. The copy is malloc'd like
    // the parsed strings, and free_plain_settings releases it.
    plain.web_token = strndup(line.data(), line.size());
    return plain.web_token != nullptr;
}

void print_usage(FILE* out)
{
    std::fprintf(out, "usage: rvffs SOURCE MOUNTPOINT [options]\n");
    std::fprintf(out, "       rvffs --rvf-dir=SOURCE MOUNTPOINT [options]\n");
    std::fprintf(out, "\nRVFFS options (each also a mount option, as in -o bad-pix,port=8080):\n");
    print_rows(out, rvffs_option_rows);
    print_rows(out, stop_rows);
}

void print_version()
{
    std::printf("Version: %s\n", rvffs_version);
    std::printf("Date:    %s\n", rvffs_version_date);
}

void apply_plain_settings(const plain_settings& plain, settings_record& settings)
{
    // A null pointer cannot initialise a std::string, so an option that was not given becomes an
    // empty string.
    settings.rvf_path = plain.rvf_path ? plain.rvf_path : "";
    settings.port = plain.port ? plain.port : "";
    settings.asset_dir = plain.asset_dir ? plain.asset_dir : "";
    settings_values values;
#define RVFFS_COPY_FIELD(type, field, ...) values.field = plain.field;
    // Expands to one assignment per setting, so a setting added to RVFFS_SETTINGS is carried over
    // without an edit here, provided both structs name the field alike.
    RVFFS_SETTINGS(RVFFS_COPY_FIELD)
#undef RVFFS_COPY_FIELD
    values.show_version = plain.show_version;
    settings_store(settings, values);
}
