#include "vfs/operations.h"

#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/request_user.h"
#include "vfs/caller_identity.h"
#include "vfs/fault_guard.h"
#include "vfs/generated_read.h"
#include "vfs/mirror.h"
#include "vfs/passthrough.h"

#include <cerrno>
#include <climits>
#include <cstring>

// Every wrapper refuses a path with a "." or ".." component before anything
// maps it, so no operation can reach outside the source directory, and a
// path whose real counterpart could not be named (longer than PATH_MAX).
//
// The number beside each guard's name is part of the message a caught fault
// prints ("rvffs_wrap_read(1761): caught exception ..."): a fixed number per
// operation, so that a report names the operation that faulted whatever the
// build. They are spaced by five in the order of the table, the attribute
// changes after the rest.

namespace {

int path_refusal(const mount_state& ms, const char* path)
{
    if (std::strlen(path) + ms.settings.rvf_path.size() + 8 >= PATH_MAX)
        return -ENAMETOOLONG;
    return virtual_path_is_safe(path) ? 0 : -ENOENT;
}

}  // namespace

int rvffs_wrap_getattr(mount_state& ms, const char* path, struct stat* st, struct fuse_file_info*)
{
    return run_guarded("rvffs_wrap_getattr", 1746, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_getattr(ms, path, st);
    });
}

int rvffs_wrap_open(mount_state& ms, const char* path, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_open", 1751, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_open(ms, path, fi);
    });
}

int rvffs_wrap_readdir(mount_state& ms, const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                       struct fuse_file_info*, enum fuse_readdir_flags)
{
    return run_guarded("rvffs_wrap_readdir", 1756, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_readdir(ms, path, buf, filler);
    });
}

int rvffs_wrap_read(mount_state& ms, const char* path, char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_read", 1761, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_read(ms, path, buf, size, offset, fi);
    });
}

int rvffs_wrap_create(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi,
                      const struct fuse_context* caller)
{
    return run_guarded("rvffs_wrap_create", 1766, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_create(ms, path, mode, fi, caller);
    });
}

int rvffs_wrap_fsync(mount_state& ms, const char* path, int datasync, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_fsync", 1771, [&] { return rvffs_fsync(ms, path, datasync, fi); });
}

int rvffs_wrap_mkdir(mount_state& ms, const char* path, mode_t mode, const struct fuse_context* caller)
{
    return run_guarded("rvffs_wrap_mkdir", 1776, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_mkdir(ms, path, mode, caller);
    });
}

int rvffs_wrap_release(mount_state& ms, const char* path, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_release", 1781, [&] { return rvffs_release(ms, path, fi); });
}

int rvffs_wrap_rename(mount_state& ms, const char* from, const char* to, unsigned int flags)
{
    return run_guarded("rvffs_wrap_rename", 1786, [&] {
        // Exchanging or refusing to replace are not offered.
        if (flags != 0)
            return -EINVAL;
        if (int refused = path_refusal(ms, from))
            return refused;
        if (int refused = path_refusal(ms, to))
            return refused;
        return rvffs_rename(ms, from, to);
    });
}

int rvffs_wrap_rmdir(mount_state& ms, const char* path)
{
    return run_guarded("rvffs_wrap_rmdir", 1791, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_rmdir(ms, path);
    });
}

int rvffs_wrap_truncate(mount_state& ms, const char* path, off_t size, struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_truncate", 1796, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_truncate(ms, path, size, fi);
    });
}

int rvffs_wrap_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi)
{
    return run_guarded("rvffs_wrap_write", 1801, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_write(ms, path, buf, size, offset, fi);
    });
}

int rvffs_wrap_statfs(mount_state& ms, const char* path, struct statvfs* st)
{
    return run_guarded("rvffs_wrap_statfs", 1806, [&] { return rvffs_statfs(ms, path, st); });
}

int rvffs_wrap_unlink(mount_state& ms, const char* path)
{
    return run_guarded("rvffs_wrap_unlink", 1811, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_unlink(ms, path);
    });
}

int rvffs_wrap_chmod(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info*)
{
    return run_guarded("rvffs_wrap_chmod", 1816, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_chmod(ms, path, mode);
    });
}

int rvffs_wrap_chown(mount_state& ms, const char* path, uid_t uid, gid_t gid, struct fuse_file_info*)
{
    return run_guarded("rvffs_wrap_chown", 1821, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_chown(ms, path, uid, gid);
    });
}

int rvffs_wrap_utimens(mount_state& ms, const char* path, const struct timespec times[2], struct fuse_file_info*)
{
    return run_guarded("rvffs_wrap_utimens", 1826, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_utimens(ms, path, times);
    });
}

int rvffs_wrap_readlink(mount_state& ms, const char* path, char* buf, size_t size)
{
    return run_guarded("rvffs_wrap_readlink", 1831, [&] {
        if (int refused = path_refusal(ms, path))
            return refused;
        return rvffs_readlink(ms, path, buf, size);
    });
}

namespace {

// The mount state the lifecycle handed to fuse_new.
mount_state& context_state()
{
    return *static_cast<mount_state*>(fuse_get_context()->private_data);
}

// Runs an operation on the mount state with the caller's file-system
// identity when the mount serves other users (vfs/caller_identity.h). The
// identity is put back when the operation returns, also from a fault caught
// inside it (the guard returns normally to here).
template <typename Operation>
int as_caller(Operation&& operation)
{
    mount_state& ms = context_state();
    request_user_scope user(fuse_get_context()->uid);
    if (!ms.shared)
        return operation(ms);
    caller_scope scope(caller_of(fuse_get_context(), ms.shared, ms.own_groups));
    if (scope.failed)
        return -EPERM;
    return operation(ms);
}

// Reads, writes, syncs and releases of an open handle act on what open
// checked with the caller's rights (a descriptor, a recording); they need no
// identity of their own, which spares the hot path a look at /proc per read.
template <typename Operation>
int on_handle(const struct fuse_file_info* fi, Operation&& operation)
{
    if (fi && fi->fh)
        return operation(context_state());
    return as_caller(operation);
}

// The kernel's caches as the FUSE library's defaults keep them: attributes
// and names for a second, no negative entries, inode numbers of its own.
// Requests keep the library's sizes too: it already lets the kernel send
// 1 MiB. Buffered reads come in the mount's read-ahead window, which a
// larger max_readahead cannot raise beyond the kernel's 128 KiB; the
// lifecycle widens the window itself (vfs/read_ahead_window.h).
void* rvffs_init(struct fuse_conn_info*, struct fuse_config* cfg)
{
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0.0;
    cfg->use_ino = 0;
    if (context_state().direct_io)
        cfg->direct_io = 1;
    return fuse_get_context()->private_data;
}

struct fuse_operations make_operations()
{
    struct fuse_operations ops = {};
    ops.init = rvffs_init;
    ops.getattr = [](const char* path, struct stat* st, struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_getattr(ms, path, st, fi); });
    };
    ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                     enum fuse_readdir_flags flags) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_readdir(ms, path, buf, filler, offset, fi, flags); });
    };
    ops.open = [](const char* path, struct fuse_file_info* fi) { return as_caller([&](mount_state& ms) { return rvffs_wrap_open(ms, path, fi); }); };
    ops.read = [](const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
        return on_handle(fi, [&](mount_state& ms) { return rvffs_wrap_read(ms, path, buf, size, offset, fi); });
    };
    ops.release = [](const char* path, struct fuse_file_info* fi) {
        return on_handle(fi, [&](mount_state& ms) { return rvffs_wrap_release(ms, path, fi); });
    };
    ops.mkdir = [](const char* path, mode_t mode) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_mkdir(ms, path, mode, fuse_get_context()); });
    };
    ops.unlink = [](const char* path) { return as_caller([&](mount_state& ms) { return rvffs_wrap_unlink(ms, path); }); };
    ops.rmdir = [](const char* path) { return as_caller([&](mount_state& ms) { return rvffs_wrap_rmdir(ms, path); }); };
    ops.rename = [](const char* from, const char* to, unsigned int flags) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_rename(ms, from, to, flags); });
    };
    ops.truncate = [](const char* path, off_t size, struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_truncate(ms, path, size, fi); });
    };
    ops.write = [](const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
        return on_handle(fi, [&](mount_state& ms) { return rvffs_wrap_write(ms, path, buf, size, offset, fi); });
    };
    ops.statfs = [](const char* path, struct statvfs* st) { return as_caller([&](mount_state& ms) { return rvffs_wrap_statfs(ms, path, st); }); };
    ops.fsync = [](const char* path, int datasync, struct fuse_file_info* fi) {
        return on_handle(fi, [&](mount_state& ms) { return rvffs_wrap_fsync(ms, path, datasync, fi); });
    };
    ops.create = [](const char* path, mode_t mode, struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_create(ms, path, mode, fi, fuse_get_context()); });
    };
    ops.readlink = [](const char* path, char* buf, size_t size) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_readlink(ms, path, buf, size); });
    };
    ops.chmod = [](const char* path, mode_t mode, struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_chmod(ms, path, mode, fi); });
    };
    ops.chown = [](const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_chown(ms, path, uid, gid, fi); });
    };
    ops.utimens = [](const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
        return as_caller([&](mount_state& ms) { return rvffs_wrap_utimens(ms, path, times, fi); });
    };
    return ops;
}

}  // namespace

const struct fuse_operations rvffs_operations = make_operations();
