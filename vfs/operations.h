// The FUSE operations table: every filled slot runs its operation inside the
// fault guard.
#pragma once

#include <fuse.h>

extern const struct fuse_operations rvffs_operations;

int rvffs_wrap_getattr(const char* path, struct stat* st);
int rvffs_wrap_open(const char* path, struct fuse_file_info* fi);
int rvffs_wrap_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info* fi);
int rvffs_wrap_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int rvffs_wrap_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int rvffs_wrap_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int rvffs_wrap_mkdir(const char* path, mode_t mode);
int rvffs_wrap_release(const char* path, struct fuse_file_info* fi);
int rvffs_wrap_rename(const char* from, const char* to);
int rvffs_wrap_rmdir(const char* path);
int rvffs_wrap_truncate(const char* path, off_t size);
int rvffs_wrap_write(const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi);
int rvffs_wrap_statfs(const char* path, struct statvfs* st);
int rvffs_wrap_unlink(const char* path);
