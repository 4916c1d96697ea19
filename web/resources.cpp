/*
 * Finds a file in an ordered list of directories and reads it whole into a slot, which then serves
 * later calls without touching the disk. The slot changes only after a complete read, so a failed
 * load leaves it unloaded and the next call searches again.
 */
#include "web/resources.h"

#include "base/asset_directories.h"
#include "base/messages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

// An empty result means getcwd failed; the search list then omits this directory.
std::string startup_directory()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Taken when the program starts, before the FUSE library may change to "/".
const std::string start_dir = startup_directory();

std::vector<std::string> resource_directories()
{
    std::vector<std::string> dirs;
    if (!start_dir.empty())
        dirs.push_back(start_dir);
    for (std::string& dir : installed_asset_directories())
        dirs.push_back(std::move(dir));
    return dirs;
}

// The first regular file of that name in the resource directories; *looked_in
// lists the directories tried, separated by ":".
FILE* open_resource(const char* file_name, std::string* looked_in)
{
    for (const std::string& dir : resource_directories()) {
        if (!looked_in->empty())
            *looked_in += ':';
        *looked_in += dir;
        std::string path = dir + "/" + file_name;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f)
            continue;
        // On Linux fopen can open a directory for reading, so the type is checked on the open
        // stream, and anything but a regular file lets the search go on.
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
            return f;
        std::fclose(f);
    }
    return nullptr;
}

}  // namespace

bool load_resource(resource_slot& slot, const char* file_name)
{
    if (slot.loaded)
        return true;
    std::string looked_in;
    std::unique_ptr<FILE, file_closer> f(open_resource(file_name, &looked_in));
    if (!f) {
        msg_error("load_resource: fopen error: %s not found in %s\n", file_name, looked_in.c_str());
        return false;
    }
    long size = -1;
    if (std::fseek(f.get(), 0, SEEK_END) != 0 || (size = std::ftell(f.get())) < 0) {
        msg_error("load_resource: file error: %s\n", std::strerror(errno));
        return false;
    }
    std::string text;
    try {
        text.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        msg_error("load_resource: malloc error\n");
        return false;
    }
    // A read that merely hits the end of a shortened file sets no errno; clearing it first lets
    // the message fall back to EIO instead of showing a stale error.
    errno = 0;
    std::rewind(f.get());
    // An empty file skips the read and still counts as loaded.
    if (size > 0 && std::fread(text.data(), 1, text.size(), f.get()) != text.size()) {
        msg_error("load_resource: file error: %s\n", std::strerror(errno ? errno : EIO));
        return false;
    }
    slot.text = std::move(text);
    slot.loaded = true;
    return true;
}
