// Operations that change the tree. In the mirrored source directory they act
// on the real files; inside a container directory they act on the
// container's sidecar directory, which the first file or directory created
// there brings into being. Generated files cannot be changed.
#pragma once

#include "vfs/caller_identity.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

struct fuse_file_info;

struct mount_state;

// `caller` is who asks; what root makes for another user
// is given to that user.
[[nodiscard]] int rvffs_create(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi,
                               const caller_ids* caller = nullptr);
[[nodiscard]] int rvffs_mkdir(mount_state& ms, const char* path, mode_t mode,
                              const caller_ids* caller = nullptr);
[[nodiscard]] int rvffs_rmdir(mount_state& ms, const char* path);
[[nodiscard]] int rvffs_unlink(mount_state& ms, const char* path);
[[nodiscard]] int rvffs_rename(mount_state& ms, const char* from, const char* to);
[[nodiscard]] int rvffs_truncate(mount_state& ms, const char* path, off_t size, struct fuse_file_info* fi = nullptr);
[[nodiscard]] int rvffs_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi);
[[nodiscard]] int rvffs_fsync(mount_state& ms, const char* path, int datasync, struct fuse_file_info* fi);
[[nodiscard]] int rvffs_statfs(mount_state& ms, const char* path, struct statvfs* st);
// Modes, owners and times of real files and sidecar files; generated files
// and container directories cannot be changed (-EPERM).
[[nodiscard]] int rvffs_chmod(mount_state& ms, const char* path, mode_t mode);
[[nodiscard]] int rvffs_chown(mount_state& ms, const char* path, uid_t uid, gid_t gid);
[[nodiscard]] int rvffs_utimens(mount_state& ms, const char* path, const struct timespec times[2]);
