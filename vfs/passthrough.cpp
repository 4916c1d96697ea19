#include "vfs/passthrough.h"

#include "base/heap_text.h"
#include "container/chunks.h"
#include "container/index_file.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/request_user.h"
#include "vfs/file_handle.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// 0, or the negated error number of the call that just failed.
int result_of(int status)
{
    return status == 0 ? 0 : -errno;
}

// A file or directory made for another user belongs to that user, as if
// they had made it themselves (the process may run as root for many users).
void give_to_caller(const struct fuse_context* caller, int fd, const char* path)
{
    if (geteuid() != 0 || !caller || caller->uid == 0)
        return;
    int status = fd >= 0 ? fchown(fd, caller->uid, caller->gid) : lchown(path, caller->uid, caller->gid);
    (void)status;  // the object exists either way; it stays root's when this fails
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// rename without replacing what is there (where the file system offers it).
int rename_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -errno;
    if (exists(to))
        return -EEXIST;
    return result_of(rename(from.c_str(), to.c_str()));
}

// A recording is a non-empty directory to its users: it is never renamed
// onto an existing name, and renaming it takes its chunks, its sidecar
// directory and its index along (all or nothing).
int rename_recording(const char* from, const char* to)
{
    struct stat st;
    if (lstat(from, &st) != 0)
        return -errno;
    if (exists(to))
        return -EEXIST;
    if (!S_ISREG(st.st_mode) || !is_container_path(from))
        return result_of(rename(from, to));
    if (!is_container_path(to))
        return -EINVAL;
    std::vector<std::pair<std::string, std::string>> moves = {{from, to}};
    for (int position = 1; position < RVF_MAX_FILES; position++) {
        std::string chunk = rvf_chunk_name(from, position);
        if (chunk.empty() || !exists(chunk))
            break;
        moves.emplace_back(chunk, rvf_chunk_name(to, position));
    }
    heap_text from_sidecar(sidecar_dir_of(from)), to_sidecar(sidecar_dir_of(to));
    if (!from_sidecar || !to_sidecar)
        return -ENOMEM;
    if (exists(from_sidecar.get()))
        moves.emplace_back(from_sidecar.get(), to_sidecar.get());
    std::string from_index = rvf_index_path(from), to_index = rvf_index_path(to);
    if (!from_index.empty() && exists(from_index))
        moves.emplace_back(from_index, to_index);
    for (const auto& [source, target] : moves) {
        if (target.empty() || exists(target))
            return -EEXIST;
    }
    for (size_t done = 0; done < moves.size(); done++) {
        int status = rename_no_replace(moves[done].first, moves[done].second);
        if (status != 0) {
            while (done-- > 0)
                (void)rename(moves[done].second.c_str(), moves[done].first.c_str());
            return status;
        }
    }
    return 0;
}

}  // namespace

int rvffs_create(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi,
                 const struct fuse_context* caller)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EPERM;
    ensure_sidecar_dir(ms, path);
    // Counted against the caller's share of the process's descriptors.
    uid_t user = request_user();
    if (int refused = descriptor_reserve(ms.descriptors, user))
        return refused;
    // The mode the caller asked for; the kernel has applied the caller's umask.
    int fd = open(real.get(), (fi->flags & ~O_NOCTTY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) {
        int error = errno;
        descriptor_unreserve(ms.descriptors, user);
        return -error;
    }
    descriptor_keep(ms.descriptors, fd, user);
    give_to_caller(caller, fd, nullptr);
    fi->fh = real_file_handle(fd);
    return 0;
}

int rvffs_mkdir(mount_state& ms, const char* path, mode_t mode, const struct fuse_context* caller)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -ENOENT;
    ensure_sidecar_dir(ms, path);
    if (mkdir(real.get(), mode) != 0)
        return -errno;
    give_to_caller(caller, -1, real.get());
    return 0;
}

int rvffs_rmdir(mount_state& ms, const char* path)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -ENOENT;
    return result_of(rmdir(real.get()));
}

int rvffs_unlink(mount_state& ms, const char* path)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EPERM;
    return result_of(unlink(real.get()));
}

int rvffs_rename(mount_state& ms, const char* from, const char* to)
{
    heap_text real_from(map_real_path(ms, from));
    heap_text real_to(map_real_path(ms, to));
    if (!real_from || !real_to)
        return -ENOENT;
    if (is_container_path(real_from.get()) || is_container_path(real_to.get()))
        return rename_recording(real_from.get(), real_to.get());
    // Into a container directory: its sidecar directory is made first, as
    // creating a file there does.
    ensure_sidecar_dir(ms, to);
    return result_of(rename(real_from.get(), real_to.get()));
}

int rvffs_truncate(mount_state& ms, const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh))
        return result_of(ftruncate(handle_fd(fi->fh), size));
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EPERM;
    return result_of(truncate(real.get(), size));
}

int rvffs_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh)) {
        ssize_t n = pwrite(handle_fd(fi->fh), buf, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EACCES;
    int fd = open(real.get(), O_RDWR);
    if (fd < 0)
        return -errno;
    ssize_t n = pwrite(fd, buf, size, offset);
    int err = errno;
    close(fd);
    return n < 0 ? -err : static_cast<int>(n);
}

int rvffs_fsync(mount_state& ms, const char* path, int datasync, struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh))
        return result_of(datasync ? fdatasync(handle_fd(fi->fh)) : fsync(handle_fd(fi->fh)));
    heap_text real(map_real_path(ms, path));
    if (!real)
        return 0;  // generated files hold nothing to write back
    int fd = open(real.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    int status = datasync ? fdatasync(fd) : fsync(fd);
    int err = errno;
    close(fd);
    return status == 0 ? 0 : -err;
}

int rvffs_statfs(mount_state& ms, const char* path, struct statvfs* st)
{
    // The file system the source directory lies on.
    return result_of(statvfs(ms.settings.rvf_path.c_str(), st));
}

int rvffs_chmod(mount_state& ms, const char* path, mode_t mode)
{
    heap_text real(map_real_path(ms, path));
    if (!real || is_container_path(real.get()))
        return -EPERM;
    return result_of(chmod(real.get(), mode & 07777));
}

int rvffs_chown(mount_state& ms, const char* path, uid_t uid, gid_t gid)
{
    heap_text real(map_real_path(ms, path));
    if (!real || is_container_path(real.get()))
        return -EPERM;
    return result_of(lchown(real.get(), uid, gid));
}

int rvffs_utimens(mount_state& ms, const char* path, const struct timespec times[2])
{
    heap_text real(map_real_path(ms, path));
    if (!real || is_container_path(real.get()))
        return -EPERM;
    return result_of(utimensat(AT_FDCWD, real.get(), times, AT_SYMLINK_NOFOLLOW));
}
