// Where the real counterpart of a virtual path lies, as a directory
// descriptor and a name in it, for the operations that change the tree.
//
// Files of a container's sidecar directory NAME.RVD are reached from the
// source directory one component at a time, each opened with O_NOFOLLOW,
// the sidecar directory and every directory below it included: a symlink
// planted as NAME.RVD (or anywhere on the way) by someone who may write
// beside the recording never leads another user's sidecar writes into her
// own directory. Files of the mirrored source directory keep their real
// paths (the kernel has resolved every symlink of the mirror with the
// caller's rights before the path reaches us).
//
// A sidecar directory that does not exist yet is made by the first write
// into the container directory, with the rights of the caller, and then
// handed to the recording: owned by the recording's owner, in the group the
// directory rules give (a setgid directory's group, else the recording's),
// with the recording's group-write bit, so that whoever the recording lets
// add sidecars can add them, the owner first of all.
#pragma once

#include <fcntl.h>
#include <string>

struct mount_state;

struct real_place {
    int dir = AT_FDCWD;      // the directory it lies in (owned unless AT_FDCWD)
    std::string name;        // its name there, or its real path with AT_FDCWD
    bool in_sidecar = false;
    bool generated = false;  // the path names a generated file: no real counterpart

    real_place() = default;
    real_place(const real_place&) = delete;
    real_place& operator=(const real_place&) = delete;
    ~real_place();
};

// Fills `out` for the virtual path: 0, or a negated error number when the
// directory that holds it cannot be reached (-ENOENT for one that does not
// exist, -ELOOP for a symlink on the way). With `make`, a missing sidecar
// directory is made first (-EROFS on a read-only source, -EACCES when the
// caller may not write beside the recording).
[[nodiscard]] int locate_real(mount_state& ms, const char* virtual_path, bool make, real_place* out);

// The sidecar directory of a container opened for listing (a descriptor the
// caller closes), reached as above; a negated error number when it is
// missing or not a directory of its own.
[[nodiscard]] int open_sidecar_dir(mount_state& ms, const char* container_path);
