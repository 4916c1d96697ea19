/*
 * Lists the directories to search, starting from where the running executable lies; when that
 * cannot be found out, only the configured one remains.
 */
#include "base/asset_directories.h"

#include <climits>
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
    // readlink writes no terminating null, so the text is built from the returned length.
    std::string exe(buf, static_cast<size_t>(n));
    size_t cut = exe.rfind('/');
    return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

}  // namespace

std::vector<std::string> installed_asset_directories()
{
    std::vector<std::string> dirs;
    std::string exe_dir = executable_directory();
    if (!exe_dir.empty()) {
        dirs.push_back(exe_dir + "/share/rvffs");
        dirs.push_back(exe_dir + "/../share/rvffs");
    }
    dirs.push_back(RVFFS_ASSET_INSTALL_DIR);
    return dirs;
}
