#include "render/build_share.h"

#include "base/sys_lock.h"
#include "render/mount_state.h"
#include "render/request_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

namespace {

// Why the last open on this thread gave no recording, when the share knows
// better than "no such entry" (0 otherwise).
thread_local int last_refusal = 0;

// What one open holds of the share.
struct ticket {
    build_share* share;
    uid_t user;
    bool counted = false;  // counted among the user's opens inside
    bool running = false;  // one of the user's turns
    bool has_file = false;
    std::pair<dev_t, ino_t> file{};
};

// With the lock held: gives back what the ticket holds.
void give_back(build_share& share, ticket& t)
{
    auto found = t.counted ? share.users.find(t.user) : share.users.end();
    if (found != share.users.end()) {
        if (t.running)
            found->second.running--;
        if (--found->second.inside <= 0)
            share.users.erase(found);
    }
    t.counted = false;
    if (t.has_file) {
        auto it = std::find(share.opening.begin(), share.opening.end(), t.file);
        if (it != share.opening.end())
            share.opening.erase(it);
    }
    t.running = false;
    t.has_file = false;
    share.changed.notify_all();
}

// The fault guard's undo step: the operation was abandoned inside an open.
// It is registered before the share's lock is taken, so that the guard
// releases that lock first.
void abandon(void* arg)
{
    auto* t = static_cast<ticket*>(arg);
    {
        sys_lock_guard guard(t->share->lock);
        give_back(*t->share, *t);
    }
    delete t;
}

// With the lock held (taken with sys_lock): waits for a change.
void wait_for_change(build_share& share)
{
    sys_wait(share.changed, share.lock);
}

// True when an open failed for want of descriptors: its error says so, or
// the process cannot open one now.
bool out_of_descriptors(int error)
{
    if (error == EMFILE || error == ENFILE)
        return true;
    int probe = open("/", O_PATH | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

recording_ref open_shared(void* context, const char* container_path)
{
    auto& ms = *static_cast<mount_state*>(context);
    build_share& share = ms.builds;
    last_refusal = 0;
    std::unique_ptr<ticket> t(new (std::nothrow) ticket{&share, request_user()});
    if (!t) {
        last_refusal = -ENOMEM;
        return nullptr;
    }
    struct stat st;
    bool known_file = stat(container_path, &st) == 0;

    sys_undo_push(abandon, t.get());
    sys_lock(share.lock);
    build_share::user_count* user;
    try {
        user = &share.users[t->user];
    } catch (const std::bad_alloc&) {
        sys_unlock(share.lock);
        sys_undo_pop();
        last_refusal = -ENOMEM;
        return nullptr;
    }
    if (user->inside >= share.per_user_inside) {
        sys_unlock(share.lock);
        sys_undo_pop();
        last_refusal = -EAGAIN;
        return nullptr;
    }
    user->inside++;
    t->counted = true;
    while (user->running >= share.per_user_running)
        wait_for_change(share);
    user->running++;
    t->running = true;
    if (known_file) {
        std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
        bool waited = false;
        while (std::find(share.opening.begin(), share.opening.end(), file) != share.opening.end()) {
            waited = true;
            wait_for_change(share);
        }
        if (waited) {
            // Another request has just opened this file: what it opened is
            // in the table now (unless the file changed once more).
            give_back(share, *t);
            sys_unlock(share.lock);
            sys_undo_pop();
            return recording_get(ms.recordings, container_path);
        }
        try {
            share.opening.push_back(file);
            t->file = file;
            t->has_file = true;
        } catch (const std::bad_alloc&) {
        }
    }
    sys_unlock(share.lock);

    recording_ref rec = share.opener(container_path);
    int error = errno;
    if (!rec && out_of_descriptors(error))
        last_refusal = -EMFILE;

    sys_lock(share.lock);
    give_back(share, *t);
    sys_unlock(share.lock);
    sys_undo_pop();
    return rec;
}

}  // namespace

void build_share_install(mount_state& ms)
{
    ms.recordings.open_context = &ms;
    ms.recordings.open = open_shared;
}

void build_share_for_one_user(build_share& share)
{
    share.per_user_running = INT_MAX;
    share.per_user_inside = INT_MAX;
}

recording_ref recording_for_request(mount_state& ms, const char* container_path, int* error)
{
    last_refusal = 0;
    recording_ref rec = recording_get(ms.recordings, container_path);
    int failure = errno;
    if (error) {
        *error = 0;
        if (!rec)
            *error = last_refusal ? last_refusal : out_of_descriptors(failure) ? -EMFILE : -ENOENT;
    }
    return rec;
}
