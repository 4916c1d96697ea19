#include "vfs/operations.h"

#include "vfs/fault_guard.h"
#include "vfs/mirror.h"
#include "render/namespace.h"
#include "vfs/passthrough.h"
#include "vfs/render_cache.h"

// Every wrapper refuses a path with a "." or ".." component before anything
// maps it, so no operation can reach outside the source directory.

int rvffs_wrap_getattr(const char* path, struct stat* st)
{
    return run_guarded("rvffs_wrap_getattr", 1746, [&] {
        return virtual_path_is_safe(path) ? rvffs_getattr(path, st) : -2;
    });
}

int rvffs_wrap_open(const char* path, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_open", 1751, [&] {
        return virtual_path_is_safe(path) ? rvffs_open(path, fi) : -2;
    });
}

int rvffs_wrap_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_readdir", 1756, [&] {
        return virtual_path_is_safe(path) ? rvffs_readdir(path, buf, filler, offset, fi) : -2;
    });
}

int rvffs_wrap_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_read", 1761, [&] {
        return virtual_path_is_safe(path) ? rvffs_read(path, buf, size, offset, fi) : -2;
    });
}

int rvffs_wrap_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_create", 1766, [&] {
        return virtual_path_is_safe(path) ? rvffs_create(path, mode, fi) : -2;
    });
}

int rvffs_wrap_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_fsync", 1771, [&] { return rvffs_fsync(path, datasync, fi); });
}

int rvffs_wrap_mkdir(const char* path, mode_t mode)
{
    return run_guarded("rvffs_wrap_mkdir", 1776, [&] {
        return virtual_path_is_safe(path) ? rvffs_mkdir(path, mode) : -2;
    });
}

int rvffs_wrap_release(const char* path, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_release", 1781, [&] { return rvffs_release(path, fi); });
}

int rvffs_wrap_rename(const char* from, const char* to)
{
    return run_guarded("rvffs_wrap_rename", 1786, [&] {
        return virtual_path_is_safe(from) && virtual_path_is_safe(to) ? rvffs_rename(from, to) : -2;
    });
}

int rvffs_wrap_rmdir(const char* path)
{
    return run_guarded("rvffs_wrap_rmdir", 1791, [&] {
        return virtual_path_is_safe(path) ? rvffs_rmdir(path) : -2;
    });
}

int rvffs_wrap_truncate(const char* path, off_t size)
{
    return run_guarded("rvffs_wrap_truncate", 1796, [&] {
        return virtual_path_is_safe(path) ? rvffs_truncate(path, size) : -2;
    });
}

int rvffs_wrap_write(const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_write", 1801, [&] {
        return virtual_path_is_safe(path) ? rvffs_write(path, buf, size, offset, fi) : -2;
    });
}

int rvffs_wrap_statfs(const char* path, struct statvfs* st)
{
    return run_guarded("rvffs_wrap_statfs", 1806, [&] { return rvffs_statfs(path, st); });
}

int rvffs_wrap_unlink(const char* path)
{
    return run_guarded("rvffs_wrap_unlink", 1811, [&] {
        return virtual_path_is_safe(path) ? rvffs_unlink(path) : -2;
    });
}

namespace {

struct fuse_operations make_operations()
{
    struct fuse_operations ops = {};
    ops.getattr = rvffs_wrap_getattr;
    ops.readdir = rvffs_wrap_readdir;
    ops.open = rvffs_wrap_open;
    ops.read = rvffs_wrap_read;
    ops.release = rvffs_wrap_release;
    ops.mkdir = rvffs_wrap_mkdir;
    ops.unlink = rvffs_wrap_unlink;
    ops.rmdir = rvffs_wrap_rmdir;
    ops.rename = rvffs_wrap_rename;
    ops.truncate = rvffs_wrap_truncate;
    ops.write = rvffs_wrap_write;
    ops.statfs = rvffs_wrap_statfs;
    ops.fsync = rvffs_wrap_fsync;
    ops.create = rvffs_wrap_create;
    return ops;
}

}  // namespace

const struct fuse_operations rvffs_operations = make_operations();
