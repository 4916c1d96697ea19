// Opening the file set of a recording. The chunk names come from the
// container path by replacing its last two characters with the chunk number,
// whatever those characters are (clip.rvf gives clip.r00, clip.r01, ...);
// the first chunk that cannot be opened ends the set.
#include "container/chunks.h"

#include "base/fs_identity.h"
#include "base/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <new>

namespace {

void close_all(std::vector<byte_source>& files)
{
    for (const byte_source& f : files)
        if (f.fd >= 0)
            close(f.fd);
    files.clear();
}

}  // namespace

rvf_file_set::rvf_file_set(rvf_file_set&& other) noexcept
    : paths(std::move(other.paths)), files(std::move(other.files))
{
    other.paths.clear();
    other.files.clear();
}

rvf_file_set& rvf_file_set::operator=(rvf_file_set&& other) noexcept
{
    if (this != &other) {
        close_all(files);
        paths = std::move(other.paths);
        files = std::move(other.files);
        other.paths.clear();
        other.files.clear();
    }
    return *this;
}

rvf_file_set::~rvf_file_set()
{
    close_all(files);
}

std::string rvf_chunk_name(const std::string& container_path, int position)
{
    // A path shorter than two characters has no chunk names.
    if (container_path.size() < 2 || position < 1 || position >= RVF_MAX_FILES)
        return {};
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02d", position - 1);
    std::string path = container_path;
    path[path.size() - 2] = digits[0];
    path[path.size() - 1] = digits[1];
    return path;
}

namespace {

// Only regular files are members of a file set: a FIFO, socket or device
// with a recording's name is never read (opened without blocking, checked,
// then read as usual). A symlink is followed with the rights the thread's
// identity gives (base/fs_identity.h). A descriptor, or a negated errno.
int open_regular(const char* path)
{
    int fd = fs_open_following(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool load_chunks(const char* container_path, rvf_file_set* set)
{
    *set = rvf_file_set();
    try {
        set->paths.reserve(RVF_MAX_FILES);
        set->files.reserve(RVF_MAX_FILES);
        std::string main = container_path;
        int fd = open_regular(container_path);
        if (fd < 0) {
            msg_error("load_chunks: fopen('%s') error: %s\n", container_path, std::strerror(-fd));
            return false;
        }
        set->files.push_back(byte_source_of_fd(fd));
        set->paths.push_back(std::move(main));
        for (int position = 1; position < RVF_MAX_FILES; position++) {
            std::string chunk = rvf_chunk_name(set->paths[0], position);
            if (chunk.empty())
                break;
            int chunk_fd = open_regular(chunk.c_str());
            if (chunk_fd < 0)
                break;
            set->files.push_back(byte_source_of_fd(chunk_fd));
            set->paths.push_back(std::move(chunk));
        }
    } catch (const std::bad_alloc&) {
        msg_error("load_chunks: malloc error (requested size %zu)\n", std::strlen(container_path) + 1);
        *set = rvf_file_set();
        return false;
    }
    return true;
}
