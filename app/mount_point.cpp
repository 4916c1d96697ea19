#include "app/mount_point.h"

#include "base/messages.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A field of /proc/self/mountinfo with its octal escapes (\040 for a space,
// \011, \012, \134) undone.
std::string unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The type of the last file system mounted on `path` ("fuse.rvffs"), or
// empty when none is.
std::string mounted_type(const std::string& path)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line, type;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point) || unescaped(point) != path)
            continue;
        // The optional fields end with "-"; the type follows.
        while (fields >> field && field != "-") {
        }
        if (fields >> field)
            type = field;
    }
    return type;
}

bool is_fuse_type(const std::string& type)
{
    return type == "fuse" || type.rfind("fuse.", 0) == 0 || type == "fuseblk";
}

// The absolute path of `path` with every directory above it resolved but
// the last component as given: a stale mount point cannot be resolved.
std::string absolute_unresolved(const char* path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t cut = p.rfind('/');
    std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
    std::string last = cut == std::string::npos ? p : p.substr(cut + 1);
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved))
        return {};
    std::string out(resolved);
    return out == "/" ? "/" + last : out + "/" + last;
}

// fusermount3 -u -z PATH; true when it succeeded.
bool lazy_unmount(const std::string& path)
{
    if (geteuid() == 0)
        return umount2(path.c_str(), MNT_DETACH) == 0;
    const char* argv[] = {"fusermount3", "-u", "-z", path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const char* mount_point_argument(const struct fuse_args& args)
{
    for (int i = 1; i < args.argc; i++) {
        const char* a = args.argv[i];
        if (std::strcmp(a, "-o") == 0) {
            i++;
            continue;
        }
        if (a[0] != '-')
            return a;
    }
    return nullptr;
}

bool prepare_mount_point(const char* path)
{
    std::string absolute = absolute_unresolved(path);
    if (absolute.empty())
        return true;
    // A live mount point named through a symbolic link is found under its own path.
    char resolved[PATH_MAX];
    if (realpath(absolute.c_str(), resolved))
        absolute = resolved;
    std::string type = mounted_type(absolute);
    if (!is_fuse_type(type))
        return true;
    struct stat st;
    if (stat(absolute.c_str(), &st) == 0 || errno != ENOTCONN) {
        msg_error("RVFFS: %s is already mounted (%s): unmount it first, or choose another mount point\n",
                  path, type.c_str());
        return false;
    }
    if (!lazy_unmount(absolute) || stat(absolute.c_str(), &st) != 0) {
        msg_error("RVFFS: %s is left over from a mount that ended without unmounting, and cannot be unmounted: "
                  "run fusermount3 -u %s\n", path, path);
        return false;
    }
    msg_error("RVFFS: %s was left over from a mount that ended without unmounting: unmounted it\n", path);
    return true;
}
