// The share of getattr, readdir, open and read for paths with a real
// counterpart: files and directories of the source directory, files in
// sidecar directories, and the container files, which show as directories.
// Other paths go to the container listing and the rendered-file reads.
#pragma once

#include <fuse.h>

int rvffs_getattr(const char* path, struct stat* st);
int rvffs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                  struct fuse_file_info* fi);
int rvffs_open(const char* path, struct fuse_file_info* fi);
int rvffs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);

// Lists one real directory through `filler`, without ".IDX" and ".RVD"
// entries; containers are shown by their display names when the naming
// scheme asks for it.
int list_real_directory(const char* directory, const char* virtual_path, bool fill_dots, void* buf,
                        fuse_fill_dir_t filler);
