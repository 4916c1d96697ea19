#include "vfs/caller_identity.h"

#include <fuse.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The groups are those of the whole process; the raw system call changes
// only the calling thread's.
int thread_setgroups(size_t count, const gid_t* groups)
{
    return static_cast<int>(syscall(SYS_setgroups, count, groups));
}

}  // namespace

caller_identity caller_of(const struct fuse_context* context, bool shared, const std::vector<gid_t>& own_groups)
{
    caller_identity caller;
    caller.own_groups = &own_groups;
    if (!shared || !context || context->uid == 0)
        return caller;
    caller.active = true;
    caller.uid = context->uid;
    caller.gid = context->gid;
    gid_t groups[64];
    int n = fuse_getgroups(64, groups);
    if (n > 64) {
        caller.groups.resize(static_cast<size_t>(n));
        n = fuse_getgroups(n, caller.groups.data());
    } else if (n > 0) {
        caller.groups.assign(groups, groups + n);
    }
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
    // Groups first, then the group, then the user: while the fsuid is still
    // root the others may be changed.
    own_groups = caller.own_groups;
    if (thread_setgroups(caller.groups.size(), caller.groups.data()) != 0) {
        failed = true;
        return;
    }
    setfsgid(caller.gid);
    setfsuid(caller.uid);
    switched = true;
    // setfsuid answers with the previous value; asking again tells the current one.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != caller.uid ||
        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != caller.gid)
        failed = true;
}

caller_scope::~caller_scope()
{
    if (!switched)
        return;
    int saved = errno;
    setfsuid(geteuid());
    setfsgid(getegid());
    if (own_groups)
        thread_setgroups(own_groups->size(), own_groups->data());
    else
        thread_setgroups(0, nullptr);
    errno = saved;
}
