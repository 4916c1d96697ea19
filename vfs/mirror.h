// The share of getattr, readdir, open and read for paths with a real
// counterpart: files and directories of the source directory, files in
// sidecar directories, and the container files, which show as directories.
// Other paths go to the container listing and the generated-file reads.
#pragma once

#include "vfs/read_reply.h"

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

struct fuse_file_info;

struct mount_state;

[[nodiscard]] int rvffs_getattr(mount_state& ms, const char* path, struct stat* st);
// Takes each name a directory listing shows, in order.
using name_filler = void (*)(void* buf, const char* name);

[[nodiscard]] int rvffs_readdir(mount_state& ms, const char* path, void* buf, name_filler filler);
// `settings_generation`: see generated_open.
[[nodiscard]] int rvffs_open(mount_state& ms, const char* path, struct fuse_file_info* fi,
                             uint64_t settings_generation = UINT64_MAX);
// The target of a symlink of the source directory.
[[nodiscard]] int rvffs_readlink(mount_state& ms, const char* path, char* buf, size_t size);
// Reads through the open file's handle (`path` is not looked at then).
[[nodiscard]] int rvffs_read(mount_state& ms, const char* path, size_t size, off_t offset, struct fuse_file_info* fi,
                             read_reply* out);

// Lists one real directory through `filler`, without ".IDX" and ".RVD"
// entries; containers are shown by their display names when the naming
// scheme asks for it.
[[nodiscard]] int list_real_directory(mount_state& ms, const char* directory, const char* virtual_path,
                                      bool fill_dots, void* buf, name_filler filler);
