#include "vfs/passthrough.h"

#include "base/heap_text.h"
#include "container/chunks.h"
#include "container/index_file.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "vfs/container_dir.h"
#include "render/request_user.h"
#include "vfs/file_handle.h"
#include "vfs/sidecar_dir.h"

#include <cerrno>
#include <fuse_lowlevel.h>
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

// The real place of `path` for an operation that changes it (its directory
// made first when `create`); `if_generated` when the name is a generated file.
int locate_for_change(mount_state& ms, const char* path, bool create, int if_generated, real_place* at)
{
    if (int err = locate_real(ms, path, create, at))
        return err;
    return at->generated ? if_generated : 0;
}

// `use(fd)` on the real file opened with `flags` beside its directory: what
// it returns (taken before the descriptor is closed), or −errno of the open.
template <typename Use>
int on_opened(const real_place& at, int flags, Use use)
{
    int fd = openat(at.dir, at.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int result = use(fd);
    close(fd);
    return result;
}

// A file or directory made for another user belongs to that user, as if
// they had made it themselves (the process may run as root for many users).
void give_to_caller(const caller_ids* caller, int fd, const real_place& at)
{
    if (geteuid() != 0 || !caller || caller->uid == 0)
        return;
    int status = fd >= 0 ? fchown(fd, caller->uid, caller->gid)
                         : fchownat(at.dir, at.name.c_str(), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
    (void)status;  // the object exists either way; it stays root's when this fails
}

// True when the path is a recording's own directory.
bool is_container_dir(mount_state& ms, const char* path)
{
    char *container, *rest;
    if (!split_container_path(ms, path, &container, &rest))
        return false;
    bool whole = *rest == 0;
    std::free(container);
    std::free(rest);
    return whole;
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
                 const caller_ids* caller)
{
    real_place at;
    if (int err = locate_for_change(ms, path, true, -EPERM, &at))
        return err;
    // The mode the caller asked for; the kernel has applied the caller's
    // umask. Never O_APPEND: the kernel gives every write its offset, also
    // when it writes back pages of a shared mapping through this handle.
    // Counted against the caller's share of the process's descriptors.
    uid_t user = request_user();
    if (int refused = descriptor_reserve(ms.descriptors, user))
        return refused;
    int flags = (fi->flags & ~(O_NOCTTY | O_APPEND)) | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(at.dir, at.name.c_str(), flags, mode & 07777);
    if (fd < 0) {
        int error = errno;
        descriptor_unreserve(ms.descriptors, user);
        return -error;
    }
    descriptor_keep(ms.descriptors, fd, user);
    give_to_caller(caller, fd, at);
    fi->fh = real_file_handle(fd);
    return 0;
}

int rvffs_mkdir(mount_state& ms, const char* path, mode_t mode, const caller_ids* caller)
{
    real_place at;
    if (int err = locate_for_change(ms, path, true, -ENOENT, &at))
        return err;
    if (mkdirat(at.dir, at.name.c_str(), mode) != 0)
        return -errno;
    give_to_caller(caller, -1, at);
    return 0;
}

int rvffs_rmdir(mount_state& ms, const char* path)
{
    // A recording's directory always holds its generated files.
    if (is_container_dir(ms, path))
        return -ENOTEMPTY;
    real_place at;
    if (int err = locate_for_change(ms, path, false, -ENOENT, &at))
        return err;
    return result_of(unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR));
}

int rvffs_unlink(mount_state& ms, const char* path)
{
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EPERM, &at))
        return err;
    return result_of(unlinkat(at.dir, at.name.c_str(), 0));
}

int rvffs_rename(mount_state& ms, const char* from, const char* to)
{
    real_place source;
    if (int err = locate_real(ms, from, false, &source))
        return err;
    struct stat st;
    if (source.generated) {
        // Generated files stay where they are, as read-only files would.
        return generated_getattr(ms, from, &st) == 0 ? -EPERM : -ENOENT;
    }
    if (fstatat(source.dir, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // Into a container directory: its sidecar directory is made first, as
    // creating a file there does.
    real_place target;
    if (int err = locate_for_change(ms, to, true, -EPERM, &target))
        return err;
    bool recording = (!source.in_sidecar && is_container_path(source.name.c_str())) ||
                     (!target.in_sidecar && is_container_path(target.name.c_str()));
    if (recording) {
        // A recording moves with its chunks, sidecars and index, beside them.
        if (source.in_sidecar || target.in_sidecar)
            return -EPERM;
        return rename_recording(source.name.c_str(), target.name.c_str());
    }
    return result_of(renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()));
}

int rvffs_truncate(mount_state& ms, const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh))
        return result_of(ftruncate(handle_fd(fi->fh), size));
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EPERM, &at))
        return err;
    return on_opened(at, O_WRONLY, [&](int fd) { return result_of(ftruncate(fd, size)); });
}

int rvffs_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh)) {
        ssize_t n = pwrite(handle_fd(fi->fh), buf, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EACCES, &at))
        return err;
    return on_opened(at, O_WRONLY, [&](int fd) {
        ssize_t n = pwrite(fd, buf, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    });
}

int rvffs_fsync(mount_state& ms, const char* path, int datasync, struct fuse_file_info* fi)
{
    if (fi && handle_is_real(fi->fh))
        return result_of(datasync ? fdatasync(handle_fd(fi->fh)) : fsync(handle_fd(fi->fh)));
    real_place at;
    if (int err = locate_real(ms, path, false, &at))
        return err;
    if (at.generated)
        return 0;  // generated files hold nothing to write back
    return on_opened(at, O_RDONLY, [&](int fd) { return result_of(datasync ? fdatasync(fd) : fsync(fd)); });
}

int rvffs_statfs(mount_state& ms, const char* path, struct statvfs* st)
{
    // The file system the source directory lies on.
    return result_of(statvfs(ms.settings.rvf_path.c_str(), st));
}

int rvffs_chmod(mount_state& ms, const char* path, mode_t mode)
{
    if (is_container_dir(ms, path))
        return -EPERM;
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EPERM, &at))
        return err;
    return result_of(fchmodat(at.dir, at.name.c_str(), mode & 07777, at.in_sidecar ? AT_SYMLINK_NOFOLLOW : 0));
}

int rvffs_chown(mount_state& ms, const char* path, uid_t uid, gid_t gid)
{
    if (is_container_dir(ms, path))
        return -EPERM;
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EPERM, &at))
        return err;
    return result_of(fchownat(at.dir, at.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int rvffs_utimens(mount_state& ms, const char* path, const struct timespec times[2])
{
    real_place at;
    if (int err = locate_for_change(ms, path, false, -EPERM, &at))
        return err;
    // A recording's directory shows its RVF file's times, and setting them
    // sets that file's (copy tools set a directory's times after filling it).
    if (!at.in_sidecar && is_container_dir(ms, path))
        return result_of(utimensat(AT_FDCWD, at.name.c_str(), times, 0));
    return result_of(utimensat(at.dir, at.name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}
