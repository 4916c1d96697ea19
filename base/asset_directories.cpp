/*
 * Searches a fixed sequence of directories for one of the program's files and hands back an open
 * descriptor for the first acceptable match. Each candidate is opened first and judged afterwards
 * through its descriptor, so the file that passed the checks is the file the caller reads. The
 * start-up directory takes a stricter route than the named and installed ones, with ownership and
 * write permission checked too.
 */
#include "base/asset_directories.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RVFFS_ASSET_INSTALL_DIR
#define RVFFS_ASSET_INSTALL_DIR "/usr/local/share/rvffs"
#endif

namespace {

std::string executable_directory()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string exe(buf, static_cast<size_t>(n));
    size_t cut = exe.rfind('/');
    return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

std::string working_directory()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Taken when the program starts, before the FUSE library may change to "/".
const std::string start_dir = working_directory();

// Owned by the process's user and writable by nobody else.
bool is_private(const struct stat& st)
{
    // Mode 0644 passes and 0664 fails on the group write bit; a file owned by another user fails
    // whatever its mode.
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The descriptor when it is a regular file (or, unless `regular`, any file),
// else −1 (the descriptor closed).
int keep_file(int fd, bool regular, bool must_be_private)
{
    struct stat st;
    // A failed open may be passed straight in: a negative descriptor skips the checks and the
    // close.
    if (fd >= 0 && fstat(fd, &st) == 0 && (!regular || S_ISREG(st.st_mode)) && (!must_be_private || is_private(st)))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// NAME in the start-up directory: neither the directory nor the file may be
// another user's or writable by another, and a symbolic link is not followed.
int open_in_work_dir(const std::string& work_dir, const char* name, bool regular)
{
    int dir = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st;
    int fd = -1;
    // The name is resolved against the descriptor just checked, so renaming or replacing the
    // directory meanwhile cannot redirect the open.
    if (fstat(dir, &st) == 0 && is_private(st))
        fd = keep_file(openat(dir, name, read_flags | O_NOFOLLOW), regular, true);
    close(dir);
    return fd;
}

std::string joined(const std::string& dir, const char* sub, const char* name)
{
    std::string path = dir + "/";
    if (sub && *sub)
        path = path + sub + "/";
    return path + name;
}

void note(std::string* looked_in, const std::string& dir, const char* sub)
{
    if (!looked_in->empty())
        *looked_in += ':';
    *looked_in += sub && *sub ? dir + "/" + sub : dir;
}

}  // namespace

std::vector<std::string> installed_asset_directories()
{
    std::vector<std::string> dirs;
    std::string exe_dir = executable_directory();
    if (!exe_dir.empty()) {
        dirs.push_back(exe_dir + "/share/rvffs");
        // With the program in /opt/x/bin this names /opt/x/share/rvffs; the ".." is left for the
        // kernel to resolve.
        dirs.push_back(exe_dir + "/../share/rvffs");
    }
    dirs.push_back(RVFFS_ASSET_INSTALL_DIR);
    return dirs;
}

const std::string& startup_directory()
{
    return start_dir;
}

int open_asset(const std::string& named, const std::string& work_dir, const char* sub, const char* name,
               bool regular, std::string* path, std::string* looked_in)
{
    if (!named.empty()) {
        note(looked_in, named, sub);
        *path = joined(named, sub, name);
        int fd = keep_file(open(path->c_str(), read_flags), regular, false);
        if (fd >= 0)
            return fd;
    }
    if (!work_dir.empty()) {
        // The subdirectory is left out here, because this step looks for the bare name directly in
        // the directory.
        note(looked_in, work_dir, nullptr);
        int fd = open_in_work_dir(work_dir, name, regular);
        if (fd >= 0) {
            *path = work_dir == "." ? std::string(name) : work_dir + "/" + name;
            return fd;
        }
    }
    for (const std::string& dir : installed_asset_directories()) {
        note(looked_in, dir, sub);
        *path = joined(dir, sub, name);
        int fd = keep_file(open(path->c_str(), read_flags), regular, false);
        if (fd >= 0)
            return fd;
    }
    path->clear();
    // A candidate that was refused by the checks gives the same answer as one that does not exist.
    return -ENOENT;
}
