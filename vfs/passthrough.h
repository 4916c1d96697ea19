// Operations that change the tree. In the mirrored source directory they act
// on the real files; inside a container directory they act on the
// container's sidecar directory, which the first file or directory created
// there brings into being. Generated files cannot be changed.
#pragma once

#include <fuse.h>

int rvffs_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int rvffs_mkdir(const char* path, mode_t mode);
int rvffs_rmdir(const char* path);
int rvffs_unlink(const char* path);
int rvffs_rename(const char* from, const char* to);
int rvffs_truncate(const char* path, off_t size);
int rvffs_write(const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi);
int rvffs_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int rvffs_statfs(const char* path, struct statvfs* st);
