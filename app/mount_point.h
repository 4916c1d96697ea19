// The mount point before the file system is mounted on it. A mount that
// ended without unmounting (its process killed) leaves its mount point
// answering "Transport endpoint is not connected" to everything, and a new
// mount on it fails until someone unmounts it; a mount point where a FUSE
// file system is still mounted would have a second one stacked on it.
#pragma once

#include <fuse_opt.h>

// The mount point among the arguments left for the FUSE library: the first
// argument that is not an option or the value of -o; nullptr when none.
const char* mount_point_argument(const struct fuse_args& args);

// True when the file system may be mounted on `path`. A FUSE mount that is
// gone stale there is unmounted lazily (fusermount3 -u -z; as root
// umount2 with MNT_DETACH), with one line on standard error, and true; a
// live FUSE mount there is refused with a message, and so is a stale one
// that cannot be unmounted (false). Anything else is left to the library.
[[nodiscard]] bool prepare_mount_point(const char* path);
