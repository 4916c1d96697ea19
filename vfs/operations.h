// The file-system operations. Each one is a row of RVFFS_OPERATIONS: its
// name, the fixed number its fault guard prints, whether it runs with the
// caller's identity or on an open file's handle, whether its path is checked
// first, the function that does the work, and its parameters. From the rows
// come the guarded entry points rvffs_wrap_NAME(ms, path, ...) (declared
// here, defined in operations.cpp), which the FUSE low-level slots call
// once they have turned a node id into a path, and which tests drive like
// the library's worker threads.
//
// The number beside each guard's name is part of the message a caught fault
// prints ("rvffs_wrap_read(1761): caught exception ..."): a fixed number per
// operation, so that a report names the operation that faulted whatever the
// build. They are spaced by five in the order of the table.
#pragma once

#include "vfs/caller_identity.h"
#include "vfs/mirror.h"
#include "vfs/read_reply.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

struct mount_state;
struct fuse_file_info;
struct fuse_lowlevel_ops;

// Whose rights an operation runs with: the caller's (when the mount serves
// other users), or none of its own when it acts on an open file's handle,
// which open checked with the caller's rights.
enum class op_identity { caller, handle };

#define RVFFS_PARAMS(...) __VA_OPT__(, __VA_ARGS__)

// X(name, number, identity, checks_path, function, (parameters), (arguments))
#define RVFFS_OPERATIONS(X)                                                                                          \
    X(getattr, 1746, caller, true, rvffs_getattr, (struct stat * st), (st))                                          \
    X(open, 1751, caller, true, rvffs_open, (struct fuse_file_info * fi, uint64_t settings_generation),              \
      (fi, settings_generation))                                                                                     \
    X(readdir, 1756, caller, true, rvffs_readdir, (void* buf, name_filler filler), (buf, filler))                    \
    X(read, 1761, handle, false, rvffs_read, (size_t size, off_t offset, struct fuse_file_info* fi, read_reply* out), \
      (size, offset, fi, out))                                                                                       \
    X(create, 1766, caller, true, rvffs_create, (mode_t mode, struct fuse_file_info * fi, const caller_ids* caller), \
      (mode, fi, caller))                                                                                            \
    X(fsync, 1771, handle, false, rvffs_fsync, (int datasync, struct fuse_file_info* fi), (datasync, fi))            \
    X(mkdir, 1776, caller, true, rvffs_mkdir, (mode_t mode, const caller_ids* caller), (mode, caller))               \
    X(release, 1781, handle, false, rvffs_release, (struct fuse_file_info * fi), (fi))                               \
    X(rename, 1786, caller, true, rename_checked, (const char* to, unsigned int flags), (to, flags))                 \
    X(rmdir, 1791, caller, true, rvffs_rmdir, (), ())                                                                \
    X(truncate, 1796, caller, true, rvffs_truncate, (off_t size, struct fuse_file_info* fi), (size, fi))             \
    X(write, 1801, handle, false, rvffs_write,                                                                       \
      (const char* buf, size_t size, off_t offset, struct fuse_file_info* fi), (buf, size, offset, fi))              \
    X(statfs, 1806, caller, false, rvffs_statfs, (struct statvfs * st), (st))                                        \
    X(unlink, 1811, caller, true, rvffs_unlink, (), ())                                                              \
    X(chmod, 1816, caller, true, rvffs_chmod, (mode_t mode), (mode))                                                 \
    X(chown, 1821, caller, true, rvffs_chown, (uid_t uid, gid_t gid), (uid, gid))                                    \
    X(utimens, 1826, caller, true, rvffs_utimens, (const struct timespec* times), (times))                           \
    X(readlink, 1831, caller, true, rvffs_readlink, (char* buf, size_t size), (buf, size))                           \
    X(lookup, 1836, caller, true, rvffs_getattr, (struct stat * st), (st))

#define RVFFS_DECLARE_WRAP(name, number, identity, checks_path, function, params, args) \
    [[nodiscard]] int rvffs_wrap_##name(mount_state& ms, const char* path RVFFS_PARAMS params);
RVFFS_OPERATIONS(RVFFS_DECLARE_WRAP)
#undef RVFFS_DECLARE_WRAP

// One row's description, for the slots that serve it.
struct operation_row {
    const char* name;
    int number;
    op_identity identity;
    bool checks_path;
};

enum class operation_id {
#define RVFFS_OPERATION_ID(name, number, identity, checks_path, function, params, args) name,
    RVFFS_OPERATIONS(RVFFS_OPERATION_ID)
#undef RVFFS_OPERATION_ID
};

inline constexpr operation_row operation_rows[] = {
#define RVFFS_OPERATION_ROW(name, number, identity, checks_path, function, params, args) \
    {"rvffs_wrap_" #name, number, op_identity::identity, checks_path},
    RVFFS_OPERATIONS(RVFFS_OPERATION_ROW)
#undef RVFFS_OPERATION_ROW
};

inline constexpr const operation_row& row_of(operation_id id)
{
    return operation_rows[static_cast<int>(id)];
}

// The low-level slots: each turns the node ids of its request into paths,
// runs the row's guarded operation with the row's identity and replies.
extern const struct fuse_lowlevel_ops rvffs_lowlevel_ops;

// Makes the mount's node table (before the session starts).
void vfs_prepare(mount_state& ms);

// The session the kernel's notices go to while the loop serves it (nullptr
// once it stopped).
void vfs_attach_session(mount_state& ms, struct fuse_session* se);

// After a settings change, through session `se`, what the kernel keeps of
// the nodes whose bytes follow settings that are no longer those of now.
// `at_once` (before the change is answered): the entries that lead to them,
// so that the next open looks the name up and reaches the node of now (an
// open through an old node is refused once and looked up again), and the
// pages and attributes of the proxy movies, whose open files read with the
// settings of now. `after` (in the background, once for one or more
// changes): the pages and attributes of the old DNG nodes, whose open files
// keep reading the rendering they opened, what was recorded as served with
// the old settings, and every entry when the naming scheme changed.
enum class stale_nodes { at_once, after };
void vfs_drop_stale(struct fuse_session* se, mount_state& ms, stale_nodes which);

// Writes a DNG's bytes (its header, then its samples) into the kernel's
// cache of the node that `path` names with the settings of rendering key
// `settings_key`, when the kernel holds that node; true when it took them.
bool vfs_store_pages(struct fuse_session* se, mount_state& ms, const std::string& path, uint64_t settings_key,
                     const uint8_t* header, uint64_t header_size, const uint8_t* data, uint64_t data_size);
