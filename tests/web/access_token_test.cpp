// The token: made from the system's random source, compared without an
// early exit, and kept in a file that only the user can read, whatever the
// file-creation mask.
#include "web/access_token.h"

#include "settings/settings.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text.
std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// lstat reports on the path itself, so a link would show its own mode and not that of its target.
// The mask 07777 keeps the set-id and sticky bits too, so a stray one fails the comparison.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Runs with the mask the mounted process has after start-up.
struct no_umask {
    // With a mask of 0 the system removes no permission bits, so the modes checked must come from
    // write_token_file. The mask belongs to the whole process, hence the destructor puts the old
    // one back for later tests.
    mode_t old = umask(0);
    ~no_umask() { umask(old); }
};

TEST(Token, IsFreshHexOfTheRandomSource)
{
    std::string a, b;
    ASSERT_TRUE(make_token(&a));
    ASSERT_TRUE(make_token(&b));
    EXPECT_EQ(a.size(), 2 * token_random_bytes);
    // A hex digit carries 4 bits, so 128 bits take at least 32 digits, or 16 random bytes.
    EXPECT_GE(a.size() * 4, 128u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(token_text_is_valid(a));
}

TEST(Token, ComparesWholeTokensOnly)
{
    const std::string t = "0123456789abcdef0123456789abcdef";
    struct compare_case {
        std::string given;
        bool equal;
    };
    // The differences sit in the first character, the last character, the length and the case, so
    // a comparison that looks at just part of the text fails somewhere.
    for (const compare_case& c :
         {compare_case{t, true}, compare_case{"1123456789abcdef0123456789abcdef", false},
          compare_case{"0123456789abcdef0123456789abcdee", false}, compare_case{t.substr(0, 31), false},
          compare_case{t + "0", false}, compare_case{"", false}, compare_case{std::string(32, '\0'), false},
          compare_case{"0123456789ABCDEF0123456789ABCDEF", false}}) {
        EXPECT_EQ(tokens_equal(c.given, t), c.equal) << c.given;
    }
    // A NUL byte inside the given text is a difference, not an end.
    EXPECT_FALSE(tokens_equal(std::string("0123\0", 5), "0123"));
    // Two empty texts are equal, so this comparison cannot tell a caller whether a token is set.
    EXPECT_TRUE(tokens_equal("", ""));
}

TEST(Token, GivenTokensGoIntoURLsCookiesAndHeadersAsTheyAre)
{
    for (const char* ok : {"a", "script-token_1.2~x", "ABCdef0123"})
        EXPECT_TRUE(token_text_is_valid(ok)) << ok;
    // Separators, the percent sign, line breaks and bytes outside ASCII are refused because they
    // would need escaping in a URL, cookie or header.
    for (const char* bad : {"", "a b", "a;b", "a=b", "a%41", "a\r\nX: y", "\xc3\xa9", "a/b", "a?b", "a#b"})
        EXPECT_FALSE(token_text_is_valid(bad)) << bad;
    EXPECT_TRUE(token_text_is_valid(std::string(token_max_length, 'x')));
    EXPECT_FALSE(token_text_is_valid(std::string(token_max_length + 1, 'x')));
}

TEST(Token, PreparedAtStartOnceFromTheCommandLineOrTheRandomSource)
{
    settings_record made;
    testing::internal::CaptureStderr();
    // A null pointer means that no token was given, so a random one is made; an empty string below
    // means that the token is switched off.
    ASSERT_TRUE(web_access_prepare(made, nullptr));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made.web_token.size(), 2 * token_random_bytes);
    EXPECT_EQ(printed, "RVFFS: web interface at http://127.0.0.1:8000/?token=" + made.web_token + "\n");

    struct prepare_case {
        const char* port;
        const char* given;
        bool ok;
        const char* token;
        const char* printed;
    };
    for (const prepare_case& c :
         {prepare_case{"8080", "my-token", true, "my-token", "RVFFS: web interface at http://127.0.0.1:8080/?token=my-token\n"},
          prepare_case{"[::1]:8081", "t", true, "t", "RVFFS: web interface at http://[::1]:8081/?token=t\n"},
          prepare_case{"0.0.0.0:8082", "t", true, "t", "RVFFS: web interface at http://127.0.0.1:8082/?token=t\n"},
          prepare_case{"", "", true, "",
                       "RVFFS: --web-token= is empty: the web interface answers every request without a token\n"},
          prepare_case{"", "a b", false, "", "RVFFS: --web-token takes 1 to 256 letters, digits and - . _ ~\n"}}) {
        settings_record s;
        s.port = c.port;
        testing::internal::CaptureStderr();
        EXPECT_EQ(web_access_prepare(s, c.given), c.ok) << c.given;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(s.web_token, c.token);
    }
}

TEST(TokenFile, LivesInTheRuntimeDirectoryOrTheCache)
{
    EXPECT_EQ(token_file_directory("/run/user/1000", "/home/u"), "/run/user/1000/rvffs");
    EXPECT_EQ(token_file_directory(nullptr, "/home/u"), "/home/u/.cache/rvffs");
    EXPECT_EQ(token_file_directory("", "/home/u"), "/home/u/.cache/rvffs");
    EXPECT_EQ(token_file_directory("relative/dir", "/home/u"), "/home/u/.cache/rvffs");
    // Without HOME, the password database's home of the user.
    std::string fallback = token_file_directory(nullptr, nullptr);
    // The suffix /.cache/rvffs has 13 characters, and the size must exceed that so that some home
    // directory stands before it. An empty result is accepted as well, for a user whose home
    // cannot be found.
    EXPECT_TRUE(fallback.empty() || (fallback[0] == '/' && fallback.size() > 13 &&
                                     fallback.substr(fallback.size() - 13) == "/.cache/rvffs"))
        << fallback;
}

TEST(TokenFile, OnlyTheUserCanReadItWhateverTheMask)
{
    scratch_dir home;
    no_umask mask;
    std::string dir = home.file(".cache/rvffs");
    // Neither .cache nor rvffs exists yet, so this call has to create both levels.
    ASSERT_EQ(write_token_file(dir, "8000.token", "abc"), 0);
    EXPECT_EQ(read_file(dir + "/8000.token"), "abc\n");
    EXPECT_EQ(mode_of(home.file(".cache")), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/8000.token"), 0600u);

    // A later start writes the file anew and takes back any permission it had.
    ASSERT_EQ(chmod((dir + "/8000.token").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // The second token is shorter on purpose: writing the 3 bytes of "de" and a newline over the
    // old 4 without truncating would leave an extra newline. The mode given to open applies only
    // when a file is created, so the 0644 set above has to be taken back explicitly.
    ASSERT_EQ(write_token_file(dir, "8000.token", "de"), 0);
    EXPECT_EQ(read_file(dir + "/8000.token"), "de\n");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/8000.token"), 0600u);
}

TEST(TokenFile, NeverFollowsALinkOrWaitsOnAPipe)
{
    scratch_dir home;
    no_umask mask;
    std::string dir = home.file("rvffs");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string victim = home.file("victim");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the link to it is tried.
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir + "/8000.token");
    // Opening a pipe for writing normally blocks until a reader appears, and there is none here,
    // so a plain open would hang the test.
    ASSERT_EQ(mkfifo((dir + "/8001.token").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(write_token_file(dir, "8000.token", "abc"), 0);
    EXPECT_LT(write_token_file(dir, "8001.token", "abc"), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("write_token_file: " + dir + "/8000.token: "), std::string::npos) << log;
    EXPECT_EQ(read_file(victim), "keep");

    // A directory reached through a link is not used either.
    fs::create_directory_symlink(dir, home.file("linked"));
    testing::internal::CaptureStderr();
    EXPECT_LT(write_token_file(home.file("linked"), "8002.token", "abc"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir + "/8002.token"));
}

TEST(TokenFile, RefusesADirectoryOfAnotherUser)
{
    // The write is expected to fail because of the owner, and just root can hand the directory
    // over. As the test then runs as user 0, any other id serves as the other user.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    scratch_dir home;
    std::string dir = home.file("rvffs");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_token_file(dir, "8000.token", "abc"), -EPERM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "write_token_file: " + dir + ": not a directory of this user only\n");
    // The refusal has to come before the file is created, not after.
    EXPECT_FALSE(fs::exists(dir + "/8000.token"));
}

}  // namespace
