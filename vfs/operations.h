// The FUSE operations table: every filled slot runs its operation inside the
// fault guard, on the mount state that the FUSE library hands back as its
// private data. The guarded operations are also callable with a mount state
// of the caller's own (tests drive them like the library's worker threads).
#pragma once

#include <fuse.h>

struct mount_state;

extern const struct fuse_operations rvffs_operations;

int rvffs_wrap_getattr(mount_state& ms, const char* path, struct stat* st, struct fuse_file_info* fi);
int rvffs_wrap_open(mount_state& ms, const char* path, struct fuse_file_info* fi);
int rvffs_wrap_readdir(mount_state& ms, const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags);
int rvffs_wrap_read(mount_state& ms, const char* path, char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi);
int rvffs_wrap_create(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi,
                      const struct fuse_context* caller = nullptr);
int rvffs_wrap_fsync(mount_state& ms, const char* path, int datasync, struct fuse_file_info* fi);
int rvffs_wrap_mkdir(mount_state& ms, const char* path, mode_t mode, const struct fuse_context* caller = nullptr);
int rvffs_wrap_release(mount_state& ms, const char* path, struct fuse_file_info* fi);
int rvffs_wrap_rename(mount_state& ms, const char* from, const char* to, unsigned int flags);
int rvffs_wrap_rmdir(mount_state& ms, const char* path);
int rvffs_wrap_truncate(mount_state& ms, const char* path, off_t size, struct fuse_file_info* fi);
int rvffs_wrap_write(mount_state& ms, const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi);
int rvffs_wrap_statfs(mount_state& ms, const char* path, struct statvfs* st);
int rvffs_wrap_unlink(mount_state& ms, const char* path);
int rvffs_wrap_readlink(mount_state& ms, const char* path, char* buf, size_t size);
int rvffs_wrap_chmod(mount_state& ms, const char* path, mode_t mode, struct fuse_file_info* fi);
int rvffs_wrap_chown(mount_state& ms, const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
int rvffs_wrap_utimens(mount_state& ms, const char* path, const struct timespec times[2], struct fuse_file_info* fi);
