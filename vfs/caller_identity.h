// Acting with the caller's rights. When the process runs as root for other
// users (-o allow_other), every operation on real files runs with the file-
// system identity of the user who asked: fsuid, fsgid and supplementary
// groups of the worker thread, set for the operation and put back after it.
// The kernel's own permission checks on the real files then hold for every
// caller, and what a user creates belongs to that user. The thread-level
// system calls are used (base/fs_identity.h).
#pragma once

#include "base/fs_identity.h"

#include <sys/types.h>

#include <optional>
#include <vector>

struct fuse_req;

// Who sent a request: the calling thread's user and group.
struct caller_ids {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The identity to switch to, or none.
struct caller_identity {
    bool active = false;            // the mount is shared and the caller is not root
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    const std::vector<gid_t>* own_groups = nullptr;  // the process's, put back after
};

// Scoped: switches the calling thread to `caller` while it lives. `failed`
// when the switch could not be made: the operation must then not run.
struct caller_scope {
    bool switched = false;
    bool failed = false;
    const std::vector<gid_t>* own_groups = nullptr;
    std::optional<fs_identity_scope> scope;  // puts back the thread's identity as it was
    explicit caller_scope(const caller_identity& caller);
    ~caller_scope();
    caller_scope(const caller_scope&) = delete;
    caller_scope& operator=(const caller_scope&) = delete;
};

// Who asks, from the request (its supplementary groups from the kernel's
// record of the calling thread); inactive unless `shared`.
[[nodiscard]] caller_identity caller_of(struct fuse_req* req, const caller_ids& ids, bool shared,
                                        const std::vector<gid_t>& own_groups);
