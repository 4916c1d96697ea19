// Opening, reading and releasing generated files: DNG and GIF files through
// the mount's rendered-file cache, the WAV and the log computed on every
// read. The open file's generated_file travels in the file handle.
#pragma once

#include <fuse.h>

struct mount_state;

[[nodiscard]] int generated_open(mount_state& ms, const char* path, struct fuse_file_info* fi);
[[nodiscard]] int generated_read(mount_state& ms, const char* path, char* buf, size_t size, off_t offset,
                                 struct fuse_file_info* fi);
int rvffs_release(mount_state& ms, const char* path, struct fuse_file_info* fi);
