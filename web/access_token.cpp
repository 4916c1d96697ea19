/*
 * Makes, checks, compares and stores the web interface's token. web_access_prepare puts a given or
 * a random token into the settings and prints the address with it; token_file_directory names a
 * directory for it, and write_token_file writes it there after checking the directory and the file
 * through their open descriptors. Failures are reported as false or a negated errno.
 */
#include "web/access_token.h"

#include "base/messages.h"
#include "settings/settings.h"
#include "web/listen_address.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes its descriptor on every way out of a scope. Negative values are left alone, so it can
// also hold the negated errno of open_private_directory. A copy would close the same descriptor
// twice.
struct fd_owner {
    int fd = -1;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool is_token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string home_directory(const char* home)
{
    if (home && home[0] == '/')
        return home;
    // The effective user counts here, as in the ownership checks below. The entry lies in storage
    // that getpwuid reuses, so the path is returned as a string of its own.
    const struct passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

// A directory of this user only: made with mode 0700 when missing; an
// existing one must be a real directory (not a symbolic link) owned by the
// user, and loses any group or other permission. Its descriptor, or a
// negated errno.
int open_private_directory(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    // The checks below look at this descriptor, not the path, so the directory checked is the one
    // later used even if the name changes meanwhile.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    // Ownership is tested before the mode is changed. With mode 0755, 0755 & 077 is 055, so fchmod
    // takes the extra permissions away; a failure there refuses the directory.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
        close(fd);
        return -EPERM;
    }
    return fd;
}

}  // namespace

bool make_token(std::string* out)
{
    uint8_t bytes[token_random_bytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // A signal may interrupt the call, and a call may return fewer bytes than asked, so the
        // loop goes on until the array is full.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    out->clear();
    for (uint8_t b : bytes) {
        // High half first: 0xa7 becomes "a7", and 32 bytes give 64 characters.
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 15]);
    }
    return true;
}

bool token_text_is_valid(std::string_view token)
{
    if (token.empty() || token.size() > token_max_length)
        return false;
    for (char c : token) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

bool tokens_equal(std::string_view given, std::string_view expected)
{
    // Every byte of the expected token is looked at, whatever matched before.
    unsigned diff = given.size() != expected.size() ? 1u : 0u;
    // Differences only add bits to diff. For "abcd" against "abc" all compared bytes match, but
    // the length has already set diff to 1; a shorter token is filled up with zeros to stay in
    // bounds.
    for (size_t i = 0; i < expected.size(); i++)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return diff == 0;
}

bool web_access_prepare(settings_record& settings, const char* given)
{
    // Must come before the validity test, which would reject the empty text as unusable.
    if (given && !*given) {
        settings.web_token.clear();
        msg_error("RVFFS: --web-token= is empty: the web interface answers every request without a token\n");
        return true;
    }
    if (given && !token_text_is_valid(given)) {
        msg_error("RVFFS: --web-token takes 1 to %zu letters, digits and - . _ ~\n", token_max_length);
        return false;
    }
    if (given) {
        settings.web_token = given;
    } else if (!make_token(&settings.web_token)) {
        msg_error("RVFFS: cannot make the web interface's token: %s\n", std::strerror(errno));
        return false;
    }
    listen_address address;
    std::string error;
    // An address that does not parse only leaves this message out; the token stays set and the
    // result is still true.
    if (parse_listen_address(settings.port, &address, &error))
        msg_error("RVFFS: web interface at %s/?token=%s\n", browser_address(address).c_str(),
                  settings.web_token.c_str());
    return true;
}

std::string token_file_directory(const char* runtime_dir, const char* home)
{
    if (runtime_dir && runtime_dir[0] == '/')
        return std::string(runtime_dir) + "/rvffs";
    std::string h = home_directory(home);
    return h.empty() ? std::string() : h + "/.cache/rvffs";
}

int write_token_file(const std::string& dir, const std::string& name, const std::string& token)
{
    std::string path = dir + "/" + name;
    // Only the direct parent is made: for "/home/u/.cache/rvffs" that is "/home/u/.cache", and
    // "/home/u" must exist. A parent that is the root is skipped.
    size_t cut = dir.rfind('/');
    if (cut != std::string::npos && cut > 0 && mkdir(dir.substr(0, cut).c_str(), 0700) != 0 && errno != EEXIST) {
        int rc = -errno;
        msg_error("write_token_file: %s: %s\n", path.c_str(), std::strerror(-rc));
        return rc;
    }
    fd_owner d{open_private_directory(dir)};
    if (d.fd < 0) {
        msg_error("write_token_file: %s: %s\n", dir.c_str(),
                  d.fd == -EPERM ? "not a directory of this user only" : std::strerror(-d.fd));
        return d.fd;
    }
    // Opening relative to the checked directory keeps a renamed path from leading elsewhere.
    // O_NONBLOCK keeps a FIFO of this name from blocking the open.
    fd_owner f{openat(d.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    int rc = 0;
    struct stat st;
    // The mode given to openat applies only to a new file, so a file that was there already gets
    // 0600 by fchmod before the token is written.
    if (f.fd < 0)
        rc = -errno;
    else if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        rc = -EPERM;
    else if (fchmod(f.fd, 0600) != 0)
        rc = -errno;
    std::string text = token + "\n";
    // A short write counts as failure too; it sets no errno, hence the fixed -EIO.
    if (rc == 0 && write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        rc = -EIO;
    if (rc != 0)
        msg_error("write_token_file: %s: %s\n", path.c_str(), std::strerror(-rc));
    return rc;
}
