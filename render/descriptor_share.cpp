/*
 * Counts, per user, the descriptors behind that user's open files and answers -EMFILE once the
 * user's share is full. A real file goes through descriptor_reserve before it is opened, then
 * through descriptor_keep or descriptor_unreserve depending on the outcome, and through
 * descriptor_forget on release. A generated file pairs descriptor_hold_recording with
 * descriptor_drop_recording. Both routes add to the same total in `held`, which changes only under
 * the share's lock.
 */
#include "render/descriptor_share.h"

#include "base/sys_lock.h"

#include <cerrno>
#include <new>

size_t descriptor_share_of_limit(size_t limit)
{
    // At least 1, because a per_user of 0 would mean no bound: a limit of 3 gives 1, a limit of
    // 1024 gives 256.
    return limit / 4 > 0 ? limit / 4 : 1;
}

int descriptor_reserve(descriptor_share& share, uid_t user)
{
    sys_lock_guard guard(share.lock);
    try {
        size_t& held = share.held[user];
        if (share.per_user != 0 && held >= share.per_user)
            return -EMFILE;
        held++;
        return 0;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

namespace {

// With the lock held.
void give_back(descriptor_share& share, uid_t user, size_t count = 1)
{
    auto found = share.held.find(user);
    if (found == share.held.end())
        return;
    // Giving back as many as are held, or more, removes the entry, so the unsigned total cannot
    // wrap.
    if (found->second > count)
        found->second -= count;
    else
        share.held.erase(found);
}

}  // namespace

void descriptor_keep(descriptor_share& share, int fd, uid_t user)
{
    sys_lock_guard guard(share.lock);
    try {
        share.owners[fd] = user;
    } catch (const std::bad_alloc&) {
        give_back(share, user);  // not counted, then
    }
}

void descriptor_unreserve(descriptor_share& share, uid_t user)
{
    sys_lock_guard guard(share.lock);
    give_back(share, user);
}

void descriptor_forget(descriptor_share& share, int fd)
{
    sys_lock_guard guard(share.lock);
    auto found = share.owners.find(fd);
    if (found == share.owners.end())
        return;
    give_back(share, found->second);
    share.owners.erase(found);
}

int descriptor_hold_recording(descriptor_share& share, uid_t user, const void* rec, size_t count)
{
    sys_lock_guard guard(share.lock);
    try {
        auto& mine = share.holders[user];
        auto found = mine.find(rec);
        if (found != mine.end()) {
            found->second++;
            return 0;
        }
        size_t& held = share.held[user];
        if (share.per_user != 0 && held + count > share.per_user) {
            // The lookups above may have created empty entries; a refused user must not leave them
            // behind.
            if (mine.empty())
                share.holders.erase(user);
            if (held == 0)
                share.held.erase(user);
            return -EMFILE;
        }
        mine.emplace(rec, 1);
        held += count;
        return 0;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

void descriptor_drop_recording(descriptor_share& share, uid_t user, const void* rec, size_t count)
{
    sys_lock_guard guard(share.lock);
    auto mine = share.holders.find(user);
    if (mine == share.holders.end())
        return;
    auto found = mine->second.find(rec);
    if (found == mine->second.end())
        return;
    // Only the last handle returns the descriptors, so `count` must equal what the first handle
    // was charged.
    if (--found->second > 0)
        return;
    mine->second.erase(found);
    if (mine->second.empty())
        share.holders.erase(mine);
    give_back(share, user, count);
}

size_t descriptors_held(descriptor_share& share, uid_t user)
{
    sys_lock_guard guard(share.lock);
    auto found = share.held.find(user);
    return found == share.held.end() ? 0 : found->second;
}
