// The file-system identity of the calling thread: fsuid, fsgid and the
// supplementary groups, which decide every permission check the kernel makes
// for the thread's file calls. A daemon that runs as root for other users
// switches it per thread (the thread-level system calls: glibc's setgroups
// would change every thread) so that work done for a user runs with that
// user's rights, and puts it back afterwards.
//
// Following a symlink is the one step where the identity matters beyond the
// file itself: the kernel follows a link with the rights of whoever opens
// it. With a root identity a link that a user made is followed with the
// rights of the link's owner (so that a user's link never reaches what she
// could not reach herself); a link root made is followed as root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

struct fs_identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The calling thread's identity as it is now.
[[nodiscard]] fs_identity fs_identity_current();

// True when the calling thread acts as root (its fsuid is 0).
[[nodiscard]] bool fs_identity_is_root();

// True when the process may take another identity (it runs as root).
[[nodiscard]] bool fs_identity_can_switch();

// The identity of user `uid`: `gid` as the group, and the user's groups from
// the group database (just `gid` when the user has no entry).
[[nodiscard]] fs_identity fs_identity_of_user(uid_t uid, gid_t gid);

// The process's own identity (its effective user and group, and that user's
// groups): what the daemon uses for files of its own.
[[nodiscard]] fs_identity fs_identity_of_process();

// Scoped: switches the calling thread to `to` while it lives and puts back
// the identity it had before. `failed` when the switch could not be made
// (the work must then not run); nothing is switched when `to` is already the
// thread's identity.
struct fs_identity_scope {
    bool switched = false;
    bool failed = false;
    fs_identity before;
    explicit fs_identity_scope(const fs_identity& to);
    ~fs_identity_scope();
    fs_identity_scope(const fs_identity_scope&) = delete;
    fs_identity_scope& operator=(const fs_identity_scope&) = delete;
};

// open(2) of `path` that follows a final symlink with the rights the rule
// above gives: as the thread's identity when it is not root; otherwise a
// user's link as its owner and root's own link as root (step by step, so a
// link behind root's link is again followed as its owner). A descriptor, or
// -1 with errno set.
[[nodiscard]] int fs_open_following(const char* path, int flags);

// stat(2) of `path` with the same rule for a final symlink. 0 or -1 with
// errno set.
[[nodiscard]] int fs_stat_following(const char* path, struct stat* st);
