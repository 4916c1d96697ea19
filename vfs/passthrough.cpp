#include "vfs/passthrough.h"

#include "base/heap_text.h"
#include "render/mount_state.h"
#include "render/namespace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// 0, or the negated error number of the call that just failed.
int result_of(int status)
{
    return status == 0 ? 0 : -errno;
}

}  // namespace

int rvffs_create(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EPERM;
    ensure_sidecar_dir(ms, path);
    int fd = open(real.get(), O_CREAT | O_TRUNC | O_WRONLY, mode & 0600);
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

int rvffs_mkdir(mount_state& ms, const char* path, mode_t mode)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -ENOENT;
    ensure_sidecar_dir(ms, path);
    return result_of(mkdir(real.get(), mode));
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
    return result_of(rename(real_from.get(), real_to.get()));
}

int rvffs_truncate(mount_state& ms, const char* path, off_t size)
{
    heap_text real(map_real_path(ms, path));
    if (!real)
        return -EPERM;
    return result_of(truncate(real.get(), size));
}

int rvffs_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi)
{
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
    return 0;
}

int rvffs_statfs(mount_state& ms, const char* path, struct statvfs* st)
{
    st->f_bsize = 512;
    st->f_blocks = 2097152;
    st->f_bfree = 2097152;
    st->f_bavail = 2097152;
    return 0;
}
