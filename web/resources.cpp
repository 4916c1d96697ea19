/*
 * Fills a resource slot from a file found by open_asset, and does nothing once the slot is loaded.
 * The descriptor passes to an owner that closes it on every return, and the bytes are gathered in
 * a local string first. A failed load leaves the slot unloaded with the reason in it, so the next
 * call tries again.
 */
#include "web/resources.h"

#include "base/asset_directories.h"
#include "base/messages.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The whole file behind fd; false with errno set.
bool read_whole(int fd, std::string* text)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // The size seen here is also the limit: bytes appended to the file later are not read.
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text->size()) {
        // One pread may return less than asked, so the loop goes on from the offset reached, until
        // the size or the end of file.
        ssize_t n = pread(fd, text->data() + done, text->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile is taken as it is now.
    text->resize(done);
    return true;
}

}  // namespace

bool load_resource(resource_slot& slot, const char* file_name, const std::string& asset_dir)
{
    if (slot.loaded)
        return true;
    std::string path, looked_in;
    fd_owner f{open_asset(asset_dir, startup_directory(), "", file_name, true, &path, &looked_in)};
    if (f.fd < 0) {
        msg_error("load_resource: fopen error: %s not found in %s\n", file_name, looked_in.c_str());
        slot.missing = std::string(file_name) + " was not found in " + looked_in;
        return false;
    }
    std::string text;
    try {
        if (!read_whole(f.fd, &text)) {
            msg_error("load_resource: file error: %s\n", std::strerror(errno));
            slot.missing = path + " could not be read: " + std::strerror(errno);
            return false;
        }
    } catch (const std::bad_alloc&) {
        msg_error("load_resource: malloc error\n");
        slot.missing = path + " does not fit in memory";
        return false;
    }
    // Reached only after a complete read, so a failure never leaves partial text in the slot.
    slot.text = std::move(text);
    slot.loaded = true;
    slot.missing.clear();
    return true;
}
