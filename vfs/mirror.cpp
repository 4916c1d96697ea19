#include "vfs/mirror.h"

#include "base/fs_identity.h"
#include "base/heap_text.h"
#include "render/mount_state.h"
#include "render/name_map.h"
#include "render/namespace.h"
#include "render/request_user.h"
#include "vfs/container_dir.h"
#include "vfs/file_handle.h"
#include "render/generated_file.h"
#include "vfs/generated_read.h"
#include "vfs/sidecar_dir.h"

#include <cerrno>
#include <fuse_lowlevel.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True for a path below a container's directory (a sidecar entry, or a
// generated name).
bool inside_a_container(mount_state& ms, const char* path)
{
    char *container, *rest;
    if (!split_container_path(ms, path, &container, &rest))
        return false;
    heap_text c(container), r(rest);
    return *r != '\0';
}

}  // namespace

int rvffs_getattr(mount_state& ms, const char* path, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    heap_text real(map_real_path(ms, path));
    if (!real)
        return generated_getattr(ms, path, st);
    // Symlinks are shown as symlinks, so the kernel follows them with the
    // caller's rights; only one whose target is a regular file of a
    // recording's name shows as that recording's directory. That target is
    // looked at with the caller's rights too (for a root caller, with those
    // of the link's owner).
    struct stat rs;
    if (inside_a_container(ms, path)) {
        // A sidecar's entry, reached without following links on the way.
        real_place at;
        if (int err = locate_real(ms, path, false, &at))
            return err;
        if (at.in_sidecar) {
            if (fstatat(at.dir, at.name.c_str(), &rs, AT_SYMLINK_NOFOLLOW) != 0)
                return -errno;
            *st = rs;
            return 0;
        }
    }
    if (lstat(real.get(), &rs) != 0)
        return -errno;
    if (S_ISLNK(rs.st_mode) && is_container_path(real.get())) {
        struct stat target;
        if (fs_stat_following(real.get(), &target) == 0 && S_ISREG(target.st_mode))
            rs = target;
    }
    // Only a regular file is a recording; anything else of that name is
    // shown as what it is.
    if (is_container_path(real.get()) && S_ISREG(rs.st_mode)) {
        // The recording's directory: its owner, group and times, and the
        // permissions of its RVF file (reading gives reading and search).
        st->st_mode = S_IFDIR | container_mode(rs.st_mode);
        st->st_nlink = 3;
        st->st_uid = rs.st_uid;
        st->st_gid = rs.st_gid;
        st->st_atim = rs.st_atim;
        st->st_mtim = rs.st_mtim;
        st->st_ctim = rs.st_ctim;
        st->st_size = 0;
        return 0;
    }
    // The real file as it is: its blocks (archivers tell holes by them) and
    // its times to the nanosecond (copy tools compare them).
    *st = rs;
    return 0;
}

namespace {

int list_opened_directory(mount_state& ms, DIR* dir, const char* directory, const char* virtual_path,
                          bool fill_dots, void* buf, name_filler filler);

}  // namespace

int list_real_directory(mount_state& ms, const char* directory, const char* virtual_path, bool fill_dots,
                        void* buf, name_filler filler)
{
    DIR* dir = opendir(directory);
    if (!dir)
        return errno == EMFILE || errno == ENFILE ? -EMFILE : -ENOENT;
    return list_opened_directory(ms, dir, directory, virtual_path, fill_dots, buf, filler);
}

namespace {

// Lists `dir` (and closes it); `directory` is its real path, for the names
// of the recordings in it.
int list_opened_directory(mount_state& ms, DIR* dir, const char* directory, const char* virtual_path,
                          bool fill_dots, void* buf, name_filler filler)
{
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    std::unordered_set<std::string> present(names.begin(), names.end());
    // A chunk of a recording listed here belongs to that recording's directory.
    auto listed = [&](const std::string& name, bool) { return present.count(name) != 0; };
    auto is_chunk = [&](const std::string& name) { return is_chunk_of_a_recording(name, listed); };
    if (fill_dots) {
        filler(buf, ".");
        filler(buf, "..");
    }
    for (const std::string& entry_name : names) {
        const char* name = entry_name.c_str();
        if (has_suffix(name, ".RVD") || has_suffix(name, ".IDX") || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0 || is_chunk(entry_name))
            continue;
        if (ms.settings.name_scheme.load() != 0) {
            heap_text real(join_path(directory, name));
            char* display = nullptr;
            if (real && container_display_name(ms, real.get(), &display)) {
                heap_text shown(display);
                filler(buf, shown.get());
                heap_text shown_path(join_path(virtual_path, shown.get()));
                if (shown_path)
                    name_map_add(ms.names, real.get(), shown_path.get());
                continue;
            }
        }
        filler(buf, name);
    }
    return 0;
}

}  // namespace

int rvffs_readdir(mount_state& ms, const char* path, void* buf, name_filler filler)
{
    if (has_suffix(path, ".RVD") || !virtual_path_is_safe(path))
        return -ENOENT;
    char *container, *rest;
    if (split_container_path(ms, path, &container, &rest)) {
        heap_text c(container), r(rest);
        if (!*r)
            return container_readdir(ms, path, c.get(), buf, filler);
    }
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -ENOENT;
    if (inside_a_container(ms, path)) {
        // A directory of a sidecar, reached without following links.
        real_place at;
        if (int err = locate_real(ms, path, false, &at))
            return err;
        if (at.in_sidecar) {
            int fd = openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return errno == EMFILE || errno == ENFILE ? -EMFILE : errno == ELOOP ? -ENOTDIR : -errno;
            DIR* dir = fdopendir(fd);
            if (!dir) {
                close(fd);
                return -ENOMEM;
            }
            return list_opened_directory(ms, dir, real.get(), path, true, buf, filler);
        }
    }
    return list_real_directory(ms, real.get(), path, true, buf, filler);
}

int rvffs_open(mount_state& ms, const char* path, struct fuse_file_info* fi, uint64_t settings_generation)
{
    fi->fh = 0;
    real_place at;
    if (int err = locate_real(ms, path, false, &at))
        return err;
    if (at.generated) {
        if (!virtual_path_is_safe(path))
            return -ENOENT;
        return generated_open(ms, path, fi, settings_generation);
    }
    // The descriptor the caller's open asked for, kept for the handle's life.
    // Not through a symlink: the kernel resolves those itself, with the
    // caller's rights, so a name swapped for a symlink after the check is
    // refused here. Never O_APPEND: the kernel gives every write its offset,
    // also when it writes back pages of a shared mapping through this handle.
    // Counted against the caller's share of the process's descriptors.
    uid_t user = request_user();
    if (int refused = descriptor_reserve(ms.descriptors, user))
        return refused;
    int flags = (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(at.dir, at.name.c_str(), flags);
    if (fd < 0) {
        int error = errno;
        descriptor_unreserve(ms.descriptors, user);
        return -error;
    }
    descriptor_keep(ms.descriptors, fd, user);
    fi->fh = real_file_handle(fd);
    return 0;
}

int rvffs_readlink(mount_state& ms, const char* path, char* buf, size_t size)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EINVAL;
    if (size == 0)
        return -EINVAL;
    real_place at;
    if (int err = locate_real(ms, path, false, &at))
        return err;
    ssize_t n = at.in_sidecar ? readlinkat(at.dir, at.name.c_str(), buf, size - 1)
                              : readlink(real.get(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int rvffs_read(mount_state& ms, const char* path, size_t size, off_t offset, struct fuse_file_info* fi,
               read_reply* out)
{
    *out = read_reply{};
    if (fi && handle_is_real(fi->fh)) {
        char* buf = read_scratch(size);
        if (!buf)
            return -ENOMEM;
        ssize_t n = pread(handle_fd(fi->fh), buf, size, offset);
        if (n < 0)
            return -errno;
        out->parts[0] = {buf, static_cast<size_t>(n)};
        out->count = 1;
        return 0;
    }
    if ((fi && fi->fh) || !path)
        return generated_read(ms, path, size, offset, fi, out);
    heap_text real(map_real_path(ms, path));
    if (!real)
        return generated_read(ms, path, size, offset, fi, out);
    char* buf = read_scratch(size);
    if (!buf)
        return -ENOMEM;
    int fd = open(real.get(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t n = pread(fd, buf, size, offset);
    int err = errno;
    close(fd);
    if (n < 0)
        return -err;
    out->parts[0] = {buf, static_cast<size_t>(n)};
    out->count = 1;
    return 0;
}
