/*
 * Turns a request into the identity to act under, then holds the thread in it for the life of a
 * scope.
 */
#include "vfs/caller_identity.h"

#include <fuse_lowlevel.h>

caller_identity caller_of(struct fuse_req* req, const caller_ids& ids, bool shared,
                          const std::vector<gid_t>& own_groups)
{
    caller_identity caller;
    caller.own_groups = &own_groups;
    if (!shared || ids.uid == 0)
        return caller;
    caller.active = true;
    caller.uid = ids.uid;
    caller.gid = ids.gid;
    gid_t groups[64];
    int n = req ? fuse_req_getgroups(req, 64, groups) : 0;
    // The call returns the full group count even beyond the room given: with 70 groups, a second
    // call fetches them into a list of 70.
    if (n > 64) {
        caller.groups.resize(static_cast<size_t>(n));
        n = fuse_req_getgroups(req, n, caller.groups.data());
    } else if (n > 0) {
        caller.groups.assign(groups, groups + n);
    }
    // A negative count is an error: the caller keeps no supplementary groups.
    if (n < 0)
        caller.groups.clear();
    else
        caller.groups.resize(static_cast<size_t>(n));
    return caller;
}

caller_scope::caller_scope(const caller_identity& caller)
{
    if (!caller.active)
        return;
    own_groups = caller.own_groups;
    scope.emplace(fs_identity{caller.uid, caller.gid, caller.groups});
    switched = scope->switched;
    failed = scope->failed;
}

// For an inactive caller the scope is empty, so nothing is put back.
caller_scope::~caller_scope() = default;
