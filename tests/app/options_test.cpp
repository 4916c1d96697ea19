// The command line as fuse_opt_parse and our argument rule read it: where
// the source comes from, what is left for the FUSE library, the mount-option
// form of every option, and the values refused at start.
#include "app/options.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// What one run of the parser left behind, with its strings copied out so that a test can compare
// them after the parser's own memory is freed.
struct parsed {
    int rc = 0;
    std::string rvf_path;           // "(none)" when no source was found
    std::string port;               // "(none)" when not given
    std::string web_token;          // "(none)" when not given
    std::string web_token_file;     // "(none)" when not given
    std::string asset_dir;          // "(none)" when not given
    std::vector<std::string> rest;  // what the FUSE library gets (kept -o items come first)
    plain_settings plain = {};
};

// Runs parse_command_line on the given arguments as if the program had been started with them. The
// vector is taken by value because the parser wants writable char pointers, which point into this
// copy.
parsed parse(std::vector<std::string> argv)
{
    // The program name goes in before the pointers are collected; inserting later would move the
    // strings and leave the pointers stale.
    argv.insert(argv.begin(), "rvffs");
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    parsed out;
    // Zeroed padding too: the records are compared byte for byte.
    std::memset(&out.plain, 0, sizeof out.plain);
    out.rc = parse_command_line(&args, &out.plain);
    // The strings must be copied before free_plain_settings below; a null pointer becomes
    // "(none)", which keeps "not given" apart from an empty value.
    out.rvf_path = out.plain.rvf_path ? out.plain.rvf_path : "(none)";
    out.port = out.plain.port ? out.plain.port : "(none)";
    out.web_token = out.plain.web_token ? out.plain.web_token : "(none)";
    out.web_token_file = out.plain.web_token_file ? out.plain.web_token_file : "(none)";
    out.asset_dir = out.plain.asset_dir ? out.plain.asset_dir : "(none)";
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < args.argc; i++)
        out.rest.emplace_back(args.argv[i]);
    // Also makes the string pointers equal in every result, which the byte comparison of two
    // records in OptionRows relies on.
    free_plain_settings(out.plain);
    fuse_opt_free_args(&args);
    return out;
}

// One command line, the source it must give and the arguments that must remain for the FUSE
// library, in their order.
struct source_case {
    const char* name;
    std::vector<std::string> argv;
    std::string rvf_path;
    std::vector<std::string> rest;
};

class SourceArgument : public testing::TestWithParam<source_case> {};

// A wrong result code ends the test at once, since the other fields would then mean little. The
// code must be 0 even when no source is found, as in the row "nothing".
TEST_P(SourceArgument, ComesFromTheOptionOrTheFirstArgument)
{
    const source_case& c = GetParam();
    parsed p = parse(c.argv);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.rvf_path, c.rvf_path);
    EXPECT_EQ(p.rest, c.rest);
}

// The rows show that the first plain argument is the source only when no option names one: {"SRC",
// "MNT"} gives SRC and leaves MNT, while {"MNT", "--rvf-dir=SRC"} keeps MNT as the mount point.
// Kept options may move ahead of it, so "-f" and "MNT" can change places or stay, and a "--" is
// passed on with the source behind it removed.
INSTANTIATE_TEST_SUITE_P(
    Forms, SourceArgument,
    testing::Values(
        source_case{"first_argument", {"SRC", "MNT"}, "SRC", {"MNT"}},
        source_case{"option_before", {"--rvf-dir=SRC", "MNT"}, "SRC", {"MNT"}},
        source_case{"option_after_mount_point", {"MNT", "--rvf-dir=SRC"}, "SRC", {"MNT"}},
        source_case{"old_spelling", {"--rvf_dir=SRC", "-f", "MNT"}, "SRC", {"MNT", "-f"}},
        source_case{"mount_option", {"-o", "rvf-dir=SRC", "MNT"}, "SRC", {"MNT"}},
        // As mount(8) runs the program for an fstab line whose device field
        // is not the source: the option wins and the device field goes.
        source_case{"device_field_and_mount_option", {"DEV", "MNT", "-o", "rw,rvf-dir=SRC"}, "SRC", {"-o", "rw", "MNT"}},
        source_case{"as_mount_helper", {"SRC", "MNT", "-o", "rw,allow_other,noatime"}, "SRC",
                    {"-o", "rw,allow_other,noatime", "MNT"}},
        source_case{"foreground_first", {"-f", "-s", "SRC", "MNT"}, "SRC", {"-f", "-s", "MNT"}},
        source_case{"only_a_source", {"SRC"}, "SRC", {}},
        source_case{"nothing", {"-f", "-o", "allow_other"}, "(none)", {"-o", "allow_other", "-f"}},
        source_case{"after_the_separator", {"-f", "--", "SRC", "MNT"}, "SRC", {"-f", "--", "MNT"}}),
    [](const testing::TestParamInfo<source_case>& row) { return std::string(row.param.name); });

// The option's value as the table's template wants it.
std::string value_for(const char* templ)
{
    // The result starts with the "=" so that it can be appended to the bare name: "--cs3x3" gets
    // nothing, "--fps=%lf" gets "=23.976" and "--timecode=clock" gets "=clock". A template with
    // any other conversion gets "=4000".
    const char* eq = std::strchr(templ, '=');
    if (!eq)
        return "";
    if (!std::strchr(eq, '%'))
        return eq;  // a fixed value, as in --timecode=clock
    if (std::strcmp(eq, "=%s") == 0)
        return "=12345";
    if (std::strcmp(eq, "=%lf") == 0)
        return "=23.976";
    return "=4000";
}

// Walks the whole option table, so a new row is tested without being named here. Each option is
// given once in its dashed form and once after -o, and both runs must agree in every field and
// leave nothing of the option for the library.
TEST(OptionRows, EveryOptionIsAlsoAMountOptionWithTheSameEffect)
{
    int rows = 0;
    // The table ends with a row whose templ is null.
    for (const option_row* row = rvffs_option_rows; row->templ; row++, rows++) {
        std::string templ = row->templ;
        // Without a "=" find gives npos, and substr then takes the whole template.
        std::string name = templ.substr(0, templ.find('='));
        std::string dashed = name + value_for(row->templ);
        parsed long_form = parse({"SRC", dashed, "MNT"});
        // Dropping the two dashes turns "--fps=23.976" into the item "fps=23.976". The allow_other
        // in front is not ours and must survive, which shows that only our item is cut out of the
        // list.
        parsed mount_form = parse({"SRC", "MNT", "-o", "allow_other," + dashed.substr(2)});
        ASSERT_EQ(long_form.rc, 0) << dashed;
        ASSERT_EQ(mount_form.rc, 0) << dashed;
        EXPECT_EQ(long_form.rest, std::vector<std::string>({"MNT"})) << dashed;
        EXPECT_EQ(mount_form.rest, std::vector<std::string>({"-o", "allow_other", "MNT"})) << dashed;
        EXPECT_EQ(long_form.port, mount_form.port) << dashed;
        EXPECT_EQ(long_form.rvf_path, mount_form.rvf_path) << dashed;
        EXPECT_EQ(long_form.web_token, mount_form.web_token) << dashed;
        EXPECT_EQ(long_form.web_token_file, mount_form.web_token_file) << dashed;
        EXPECT_EQ(long_form.asset_dir, mount_form.asset_dir) << dashed;
        // The strings are freed (their pointers are none); the rest of the
        // record is compared whole, and the option must have changed it.
        EXPECT_EQ(std::memcmp(&long_form.plain, &mount_form.plain, sizeof(plain_settings)), 0) << dashed;
        // The same command line without the option, as the base to tell whether the option had an
        // effect. The strings are compared one by one because the records no longer hold them.
        parsed without = parse({"SRC", "MNT"});
        bool changed = std::memcmp(&long_form.plain, &without.plain, sizeof(plain_settings)) != 0 ||
                       long_form.port != without.port || long_form.rvf_path != without.rvf_path ||
                       long_form.web_token != without.web_token || long_form.web_token_file != without.web_token_file ||
                       long_form.asset_dir != without.asset_dir;
        // A flag changes the record unless its value is the field's default.
        int default_value = 0;
        // Only rows without a conversion store row->value, and their fields have the size of an
        // int, so the default can be read at the row's offset.
        if (!std::strchr(row->templ, '%'))
            std::memcpy(&default_value, reinterpret_cast<const char*>(&without.plain) + row->offset,
                        sizeof default_value);
        // --amaze-edge stores 0 where 0 is already the default, so it must change nothing, while
        // --mean23 stores 1 and must. An option that takes a value must always show a change, so
        // value_for has to return values that differ from the defaults.
        EXPECT_EQ(changed, row->value != default_value || std::strchr(row->templ, '%') != nullptr) << dashed;
    }
    // Catches a row lost or added by accident; 22 of the 29 come from RVFFS_SETTINGS. Adding an
    // option means changing this number.
    EXPECT_EQ(rows, 29);
}

// Checks concrete values where the walk above only compares two forms with each other: an option
// that stored into a wrong field in both forms would pass there and fail here.
TEST(OptionRows, ValuesReachTheirFields)
{
    parsed p = parse({"SRC", "MNT", "-o", "bad-pix,port=8080,fps=23.976,deflicker=3000,cs5x5,dual-iso,mean23"});
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.port, "8080");
    EXPECT_EQ(p.plain.badpix, 1);
    // An exact comparison is right here, since both sides are the double nearest to 23.976; a
    // value that had passed through a float would differ.
    EXPECT_EQ(p.plain.fps, 23.976);
    EXPECT_EQ(p.plain.deflicker, 3000);
    EXPECT_EQ(p.plain.chroma_smooth, 5);
    EXPECT_EQ(p.plain.dual_iso, 2);
    EXPECT_EQ(p.plain.hdr_interpolation_method, 1);
    EXPECT_EQ(p.rest, std::vector<std::string>({"MNT"}));
    EXPECT_EQ(parse({"SRC", "MNT", "--timecode=clock"}).plain.timecode, 1);
    EXPECT_EQ(parse({"SRC", "MNT", "-o", "timecode=clock"}).plain.timecode, 1);
    // The later of two options for one field wins, so clock followed by frames gives 0.
    EXPECT_EQ(parse({"SRC", "MNT", "-o", "timecode=clock,timecode=frames"}).plain.timecode, 0);
    EXPECT_EQ(parse({"SRC", "MNT"}).plain.timecode, 0);
    // The proxy's size: half unless an option says otherwise.
    struct proxy_case {
        std::vector<std::string> args;
        int32_t scale;
    };
    // The last row gives the field twice, once as an argument and once after -o, and the later one
    // counts.
    for (const proxy_case& c : {proxy_case{{"SRC", "MNT"}, 2}, proxy_case{{"SRC", "MNT", "--proxy=off"}, 0},
                                proxy_case{{"SRC", "MNT", "-o", "proxy=quarter"}, 4},
                                proxy_case{{"SRC", "MNT", "--proxy=full"}, 1},
                                proxy_case{{"SRC", "MNT", "--proxy=off", "-o", "proxy=half"}, 2}}) {
        parsed q = parse(c.args);
        // A fresh record already holds the table's initial 2, so the rows with 0, 4 and 1 also
        // prove that apply_plain_settings overwrites it.
        settings_record record;
        apply_plain_settings(q.plain, record);
        EXPECT_EQ(record.proxy.load(), c.scale) << c.args.back();
    }
    // Any other value is not an option of ours and stays for the library,
    // which refuses it.
    EXPECT_EQ(parse({"SRC", "MNT", "--timecode=noon"}).rest, std::vector<std::string>({"MNT", "--timecode=noon"}));
}

// The stop options are tried without a source or mount point, and only their flags are checked,
// not the result code.
TEST(OptionRows, StopOptionsAndDirectIo)
{
    EXPECT_EQ(parse({"--help"}).plain.show_help, 1);
    EXPECT_EQ(parse({"-h"}).plain.show_help, 1);
    EXPECT_EQ(parse({"--version"}).plain.show_version, 1);
    // direct_io is taken out of the list and kept in the record, while ro stays for the library.
    parsed p = parse({"SRC", "MNT", "-o", "direct_io,ro"});
    EXPECT_EQ(p.plain.direct_io, 1);
    EXPECT_EQ(p.rest, std::vector<std::string>({"-o", "ro", "MNT"}));
}

// Option values as the parser would leave them, and the exact text expected on standard error.
struct value_case {
    const char* name;
    const char* port;               // none: not given
    double fps;
    int deflicker;
    std::string message;            // "" when the values are usable
};

class OptionValues : public testing::TestWithParam<value_case> {};

// Fills the record by hand instead of parsing, so that infinity and NaN can be given directly as
// numbers.
TEST_P(OptionValues, ImpossibleValuesAreRefusedWithAMessage)
{
    const value_case& c = GetParam();
    std::string port = c.port ? c.port : "";
    plain_settings plain = {};
    // The pointer belongs to the local string, so this record must not be passed to
    // free_plain_settings.
    plain.port = c.port ? port.data() : nullptr;
    plain.fps = c.fps;
    plain.deflicker = c.deflicker;
    testing::internal::CaptureStderr();
    bool ok = check_option_values(plain);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // A value is refused exactly when something is printed, so no refusal is silent and no
    // accepted value causes a message.
    EXPECT_EQ(ok, c.message.empty());
}

// Both sides of the port limit are covered: 65535 passes, 65536 after a host does not. An empty
// port is accepted, but an empty host as in ":8080" is refused. The last row shows that checking
// goes on after the first bad value and reports port, fps and deflicker in that order.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionValues,
    testing::Values(
        value_case{"defaults", nullptr, 0, 0, ""},
        value_case{"empty_port", "", 25, 3000, ""},
        value_case{"highest_port", "65535", 23.976, 0, ""},
        value_case{"host_and_port", "0.0.0.0:8000", 0, 0, ""},
        value_case{"v6_host_and_port", "[::1]:8080", 0, 0, ""},
        value_case{"name_and_port", "localhost:8080", 0, 0, ""},
        value_case{"word", "abc", 0, 0, "RVFFS: --port=abc: not a port number or HOST:PORT\n"},
        value_case{"port_zero", "0", 0, 0, "RVFFS: --port=0: not a port number or HOST:PORT\n"},
        value_case{"above_65535", "70000", 0, 0, "RVFFS: --port=70000: not a port number or HOST:PORT\n"},
        value_case{"host_above_65535", "127.0.0.1:65536", 0, 0,
                   "RVFFS: --port=127.0.0.1:65536: not a port number or HOST:PORT\n"},
        value_case{"v6_without_colon", "[::1]8080", 0, 0, "RVFFS: --port=[::1]8080: not a port number or HOST:PORT\n"},
        value_case{"named_port", "host:port", 0, 0, "RVFFS: --port=host:port: not a port number or HOST:PORT\n"},
        value_case{"no_host", ":8080", 0, 0, "RVFFS: --port=:8080: not a port number or HOST:PORT\n"},
        value_case{"negative_fps", nullptr, -1, 0, "RVFFS: --fps=-1: not a frame rate (a number, 0 or more)\n"},
        value_case{"infinite_fps", nullptr, HUGE_VAL, 0, "RVFFS: --fps=inf: not a frame rate (a number, 0 or more)\n"},
        value_case{"nan_fps", nullptr, std::nan(""), 0, "RVFFS: --fps=nan: not a frame rate (a number, 0 or more)\n"},
        value_case{"negative_deflicker", nullptr, 0, -1, "RVFFS: --deflicker=-1: not a target level (0 or more)\n"},
        value_case{"all_three", "99999", -2.5, -7, "RVFFS: --port=99999: not a port number or HOST:PORT\n"
                                                   "RVFFS: --fps=-2.5: not a frame rate (a number, 0 or more)\n"
                                                   "RVFFS: --deflicker=-7: not a target level (0 or more)\n"}),
    [](const testing::TestParamInfo<value_case>& row) { return std::string(row.param.name); });

// The token leaves the process's arguments, in both forms; everything else
// stays as it was, byte for byte.
TEST(WipeSecrets, OverwritesTheTokenOnly)
{
    // The token appears as a long option, in the middle of an -o list and joined to -o. The last
    // item only contains the name after another letter, so it is a different option and must stay.
    std::vector<std::string> argv = {"rvffs", "--web-token=s3cret", "-o", "port=8080,web-token=abc.DEF,ro",
                                     "-oweb-token=t0k", "SRC", "MNT", "-o", "xweb-token=keep"};
    std::vector<char*> pointers;
    for (std::string& a : argv)
        pointers.push_back(a.data());
    // Works in place on the argument strings, so each character of the token becomes one x and the
    // length stays: "s3cret" gives six, "abc.DEF" seven, ending at the comma before "ro".
    wipe_secrets(static_cast<int>(pointers.size()), pointers.data());
    EXPECT_EQ(std::vector<std::string>(pointers.begin(), pointers.end()),
              std::vector<std::string>({"rvffs", "--web-token=xxxxxx", "-o", "port=8080,web-token=xxxxxxx,ro",
                                        "-oweb-token=xxx", "SRC", "MNT", "-o", "xweb-token=keep"}));
}

// A token file's content and its outcome; `token` and `message` exclude each other, so exactly one
// of them is null in each row.
struct token_file_case {
    const char* name;
    const char* content;            // none: the file does not exist
    const char* token;              // none: refused
    const char* message;            // after "RVFFS: --web-token-file=PATH: "
};

class WebTokenFile : public testing::TestWithParam<token_file_case> {};

TEST_P(WebTokenFile, GivesItsFirstLine)
{
    const token_file_case& c = GetParam();
    std::string path = testing::TempDir() + "rvffs_token_file_" + c.name;
    // A file left by an earlier run would spoil the row "missing", which needs the path not to
    // exist.
    std::remove(path.c_str());
    // The temporary stream closes at the end of the statement, so the content is on disk before it
    // is read. Binary mode keeps the "\r\n" of the row "crlf_and_more" as written.
    if (c.content)
        std::ofstream(path, std::ios::binary) << c.content;
    plain_settings plain = {};
    // On the heap, because free_plain_settings frees it at the end.
    plain.web_token_file = strdup(path.c_str());
    testing::internal::CaptureStderr();
    bool ok = read_web_token_file(plain);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.token != nullptr);
    if (c.token) {
        EXPECT_STREQ(plain.web_token, c.token);
        EXPECT_EQ(err, "");
    } else {
        // After a refusal no half-read token may remain in the record.
        EXPECT_EQ(plain.web_token, nullptr);
        EXPECT_EQ(err, "RVFFS: --web-token-file=" + path + ": " + c.message + "\n");
    }
    free_plain_settings(plain);
    std::remove(path.c_str());
}

// The line end is optional and a "\r" before it is not part of the token. Only the first line
// counts: "\nabc\n" is refused although its second line has text. The row "missing" expects the
// system's own error text after "cannot read it: ".
INSTANTIATE_TEST_SUITE_P(
    Table, WebTokenFile,
    testing::Values(token_file_case{"line", "abc123\n", "abc123", nullptr},
                    token_file_case{"no_line_end", "abc123", "abc123", nullptr},
                    token_file_case{"crlf_and_more", "abc123\r\nsecond line\n", "abc123", nullptr},
                    token_file_case{"empty", "", nullptr, "its first line holds no token"},
                    token_file_case{"empty_line", "\nabc\n", nullptr, "its first line holds no token"},
                    token_file_case{"missing", nullptr, nullptr, "cannot read it: No such file or directory"}),
    [](const testing::TestParamInfo<token_file_case>& row) { return std::string(row.param.name); });

// Giving both is refused instead of letting one override the other. /dev/null can be opened, so
// the message checked here cannot come from a file that is missing.
TEST(WebTokenFile, NotTogetherWithTheToken)
{
    plain_settings plain = {};
    plain.web_token = strdup("abc");
    plain.web_token_file = strdup("/dev/null");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_web_token_file(plain));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RVFFS: --web-token and --web-token-file both given: use one of them\n");
    free_plain_settings(plain);
}

}  // namespace
