/*
 * Runs a script as a shell command, drains its standard output through a pipe and then turns the
 * exit status into the result.
 */
#include "tests/support/python_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

std::filesystem::path tools_dir()
{
    const char* src = std::getenv("RVFFS_SOURCE_DIR");
    // Without RVFFS_SOURCE_DIR the root is two levels above this source file's directory.
    std::filesystem::path root =
        src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path() / "../..";
    return root / "tools";
}

} // namespace

bool run_python_tool(const std::string& script, const std::string& args, std::string* out,
                     std::string* error)
{
    const std::string command = "/usr/bin/python3 " + (tools_dir() / script).string() + " " + args;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        *error = "cannot run " + command;
        return false;
    }
    out->clear();
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
        out->append(buf, n);
    // release() takes the stream from the unique_ptr, so its deleter cannot close it a second
    // time.
    const int status = pclose(pipe.release());
    if (status != 0) {
        *error = command + " failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}
