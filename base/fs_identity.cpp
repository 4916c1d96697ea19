#include "base/fs_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

// The raw system calls act on the calling thread only.
int thread_setgroups(size_t count, const gid_t* groups)
{
    return static_cast<int>(syscall(SYS_setgroups, count, groups));
}

std::vector<gid_t> thread_groups()
{
    for (int attempt = 0; attempt < 4; attempt++) {
        long n = syscall(SYS_getgroups, 0, nullptr);
        if (n <= 0)
            return {};
        std::vector<gid_t> groups(static_cast<size_t>(n));
        long got = syscall(SYS_getgroups, n, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<size_t>(got));
            return groups;
        }
    }
    return {};
}

uid_t current_fsuid()
{
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t current_fsgid()
{
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// Sets groups, group and user in that order (while the user is still the
// old one the others may be changed); true when the thread now has them.
bool apply(const fs_identity& to)
{
    if (thread_setgroups(to.groups.size(), to.groups.data()) != 0)
        return false;
    setfsgid(to.gid);
    setfsuid(to.uid);
    return current_fsuid() == to.uid && current_fsgid() == to.gid;
}

constexpr int max_link_steps = 40;

// The directory part of `path` with its trailing separator ("" for a bare name).
std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Calls `act(path)` for the object at `path`, following a final symlink by
// the rule of the header. `act` returns -1 with errno on failure.
template <typename Act>
int following(std::string path, Act&& act)
{
    if (!fs_identity_is_root())
        return act(path.c_str(), true);
    for (int step = 0; step <= max_link_steps; step++) {
        // The link itself, held so that its owner and its text come from
        // the same file even if the name is swapped meanwhile.
        int link = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link < 0)
            return act(path.c_str(), false);  // whatever the error, as the object itself gives it
        struct stat ls;
        if (fstat(link, &ls) != 0) {
            int e = errno;
            close(link);
            errno = e;
            return -1;
        }
        if (!S_ISLNK(ls.st_mode)) {
            close(link);
            return act(path.c_str(), false);
        }
        if (ls.st_uid != 0) {
            close(link);
            // A user's link: the whole way on as its owner.
            fs_identity_scope owner(fs_identity_of_user(ls.st_uid, ls.st_gid));
            if (owner.failed) {
                errno = EACCES;
                return -1;
            }
            return act(path.c_str(), true);
        }
        char text[PATH_MAX];
        ssize_t n = readlinkat(link, "", text, sizeof text - 1);
        int e = errno;
        close(link);
        if (n < 0) {
            errno = e;
            return -1;
        }
        text[n] = '\0';
        path = text[0] == '/' ? std::string(text) : directory_of(path) + text;
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

fs_identity fs_identity_current()
{
    return {current_fsuid(), current_fsgid(), thread_groups()};
}

bool fs_identity_is_root()
{
    return current_fsuid() == 0;
}

bool fs_identity_can_switch()
{
    return geteuid() == 0;
}

namespace {

fs_identity groups_of_user(uid_t uid, gid_t gid)
{
    fs_identity id{uid, gid, {gid}};
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    while (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return id;
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    for (int attempt = 0; attempt < 4; attempt++) {
        int wanted = n;
        if (getgrouplist(pw.pw_name, gid, groups.data(), &wanted) >= 0) {
            groups.resize(static_cast<size_t>(wanted));
            id.groups = std::move(groups);
            return id;
        }
        n = wanted > n ? wanted : n * 2;
        groups.resize(static_cast<size_t>(n));
    }
    return id;
}

}  // namespace

fs_identity fs_identity_of_user(uid_t uid, gid_t gid)
{
    // The group database is read at most once a second per thread and user:
    // listings ask for the same owner over and over.
    struct remembered {
        bool valid = false;
        timespec when{};
        fs_identity id;
    };
    thread_local remembered last;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (last.valid && last.id.uid == uid && last.id.gid == gid && now.tv_sec - last.when.tv_sec < 1)
        return last.id;
    last.id = groups_of_user(uid, gid);
    last.when = now;
    last.valid = true;
    return last.id;
}

fs_identity fs_identity_of_process()
{
    if (!fs_identity_can_switch())
        return {geteuid(), getegid(), thread_groups()};
    return fs_identity_of_user(geteuid(), getegid());
}

fs_identity_scope::fs_identity_scope(const fs_identity& to)
{
    before = fs_identity_current();
    if (before.uid == to.uid && before.gid == to.gid && before.groups == to.groups)
        return;
    if (!fs_identity_can_switch()) {
        // Nobody else can be become: work for the own user goes on as it is.
        failed = before.uid != to.uid;
        return;
    }
    switched = true;
    if (!apply(to))
        failed = true;
}

fs_identity_scope::~fs_identity_scope()
{
    if (!switched)
        return;
    int saved = errno;
    thread_setgroups(before.groups.size(), before.groups.data());
    setfsgid(before.gid);
    setfsuid(before.uid);
    errno = saved;
}

int fs_open_following(const char* path, int flags)
{
    // Most names are no links: one call settles those.
    if (fs_identity_is_root()) {
        int fd = open(path, flags | O_NOFOLLOW);
        if (fd >= 0 || errno != ELOOP)
            return fd;
    }
    return following(path, [flags](const char* p, bool follow) {
        return open(p, follow ? flags : (flags | O_NOFOLLOW));
    });
}

int fs_stat_following(const char* path, struct stat* st)
{
    if (fs_identity_is_root()) {
        if (lstat(path, st) != 0)
            return -1;
        if (!S_ISLNK(st->st_mode))
            return 0;
    }
    return following(path, [st](const char* p, bool follow) { return follow ? stat(p, st) : lstat(p, st); });
}
