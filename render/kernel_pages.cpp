#include "render/kernel_pages.h"

#include "base/sys_lock.h"
#include "render/render_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>

bool kernel_pages_current(kernel_pages& pages, const std::string& path, uint64_t generation, uint64_t fingerprint)
{
    sys_lock_guard guard(pages.lock);
    auto it = pages.served.find(path);
    return it != pages.served.end() && it->second.generation == generation && it->second.fingerprint == fingerprint;
}

bool kernel_pages_stale(kernel_pages& pages, const std::string& path, uint64_t generation, uint64_t fingerprint)
{
    sys_lock_guard guard(pages.lock);
    auto it = pages.served.find(path);
    return it != pages.served.end() && (it->second.generation != generation || it->second.fingerprint != fingerprint);
}

void kernel_pages_served(kernel_pages& pages, const std::string& path, uint64_t generation, uint64_t fingerprint,
                         const std::string& container, const settings_overrides& own)
{
    sys_lock_guard guard(pages.lock);
    try {
        pages.served[path] = {generation, fingerprint, container, own};
    } catch (const std::bad_alloc&) {
        // Not recorded: the next open of the file drops its pages.
        pages.served.erase(path);
    }
}

void kernel_pages_forget_stale(
    kernel_pages& pages,
    const std::function<uint64_t(const std::string& container, const settings_overrides& own)>& key_now)
{
    sys_lock_guard guard(pages.lock);
    for (auto it = pages.served.begin(); it != pages.served.end();) {
        const kernel_pages::served_bytes& b = it->second;
        if (b.generation != no_generation && b.generation != key_now(b.container, b.own))
            it = pages.served.erase(it);
        else
            ++it;
    }
}

void kernel_pages_settings_changed(kernel_pages& pages)
{
    {
        sys_shared_guard guard(pages.forget_lock);
        if (pages.drops.now)
            pages.drops.now();
    }
    sys_lock_guard guard(pages.drops.lock);
    pages.drops.asked++;
    pages.drops.wake.notify_all();
}

void kernel_pages_start_drops(kernel_pages& pages, std::function<void()> later, std::function<void()> now)
{
    kernel_pages::stale_drops& d = pages.drops;
    {
        sys_exclusive_guard guard(pages.forget_lock);
        d.now = std::move(now);
    }
    {
        sys_lock_guard guard(d.lock);
        d.stop = false;
        d.done = d.asked;
    }
    d.dropper = std::thread([&d, drop = std::move(later)] {
        for (;;) {
            uint64_t asked;
            {
                sys_lock_guard guard(d.lock);
                guard.wait(d.wake, [&d] { return d.stop || d.asked != d.done; });
                if (d.asked == d.done)
                    return;
                asked = d.asked;
            }
            drop();
            sys_lock_guard guard(d.lock);
            d.done = asked;
            d.wake.notify_all();
        }
    });
}

void kernel_pages_stop_drops(kernel_pages& pages)
{
    kernel_pages::stale_drops& d = pages.drops;
    {
        sys_exclusive_guard guard(pages.forget_lock);
        d.now = {};
    }
    {
        sys_lock_guard guard(d.lock);
        d.stop = true;
        d.wake.notify_all();
    }
    if (d.dropper.joinable())
        d.dropper.join();
}

namespace {

// The descriptors of a read through a copy of the mount, closed (and the
// thread no longer counted as filling) by the fault guard should it abandon
// the push half-way.
struct fill_state {
    kernel_pages* pages = nullptr;
    int tree = -1;
    int fd = -1;
};

void set_filling(kernel_pages& pages, bool filling)
{
    pid_t self = gettid();
    sys_lock_guard guard(pages.lock);
    auto at = std::find(pages.filling.begin(), pages.filling.end(), self);
    if (!filling) {
        if (at != pages.filling.end())
            pages.filling.erase(at);
        return;
    }
    try {
        if (at == pages.filling.end())
            pages.filling.push_back(self);
    } catch (const std::bad_alloc&) {
        // Not counted: the open looks like a player's, which only renders a
        // few frames more ahead.
    }
}

void end_fill(void* arg)
{
    auto* s = static_cast<fill_state*>(arg);
    if (s->fd >= 0)
        close(s->fd);
    if (s->tree >= 0)
        close(s->tree);
    s->fd = s->tree = -1;
    if (s->pages)
        set_filling(*s->pages, false);
    s->pages = nullptr;
}

// Reads `path` (a virtual path, "/" first) of `size` bytes through a
// detached copy of the mount at `root`; false when the copy or the open
// fails (where the process may not copy a mount, it is not tried again).
// The file is read with pread into a buffer of the thread's own, reused
// from file to file, so that the kernel fills its cache from the mount's
// read replies. It is never mapped: a fault on a page of the mount's own
// file holds the process's memory map while it waits for the mount's
// reply, and a request thread that maps or unmaps memory meanwhile (any
// large allocation does) then waits for the map, and the reply never
// comes. Returns once the kernel holds the pages.
bool fill_through_mount(kernel_pages& pages, const std::string& root, const std::string& path, uint64_t size)
{
    if (pages.copies_refused.load(std::memory_order_relaxed) || path.size() < 2 || path[0] != '/')
        return false;
    thread_local fill_state state;
    constexpr size_t piece = size_t{1} << 20;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) {
        buffer.reset(new (std::nothrow) char[piece]);
        if (!buffer)
            return false;
    }
    state = fill_state{};
    pages.fills_made.store(true, std::memory_order_relaxed);
    set_filling(pages, true);
    state.pages = &pages;
    sys_undo_push(end_fill, &state);
    state.tree = open_tree(AT_FDCWD, root.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (state.tree < 0 && (errno == EPERM || errno == ENOSYS))
        pages.copies_refused.store(true, std::memory_order_relaxed);
    bool ok = false;
    if (state.tree >= 0) {
        state.fd = openat(state.tree, path.c_str() + 1, O_RDONLY | O_CLOEXEC);
        ok = state.fd >= 0;
        for (uint64_t at = 0; ok && at < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
            const ssize_t got = pread(state.fd, buffer.get(), n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            ok = got > 0;
            at += ok ? static_cast<uint64_t>(got) : 0;
        }
    }
    sys_undo_pop();
    end_fill(&state);
    return ok;
}

// A file to read through the mount, and the hold on its rendering that
// keeps it in the cache until the kernel has read it.
struct fill_job {
    kernel_pages* pages;
    std::string root;
    std::string path;
    uint64_t size;
    rendering* held;
    fill_job(kernel_pages& p, std::string r, const std::string& f, uint64_t n, rendering* e)
        : pages(&p), root(std::move(r)), path(f), size(n), held(e)
    {
        cache_hold(*held->owner, held);
    }
    ~fill_job() { cache_unhold(*held->owner, held); }
    fill_job(const fill_job&) = delete;
    fill_job& operator=(const fill_job&) = delete;
};

// Files waiting for a filler: past this, a push writes the pages itself.
constexpr size_t fills_queued_at_most = 16;
constexpr unsigned filler_threads = 6;

}  // namespace

bool kernel_pages_push(kernel_pages& pages, const std::string& path, uint64_t key, uint64_t fingerprint,
                       const std::string& container, const settings_overrides& own, const uint8_t* header,
                       uint64_t header_size, const uint8_t* data, uint64_t data_size, bool may_name,
                       rendering* held)
{
    // The mount point is taken under the lock, the file read without it: a
    // read waits for the mount's own replies, and the end of the mount
    // takes the lock whole while nothing answers them any more.
    std::string root;
    {
        sys_shared_guard guard(pages.forget_lock);
        if (may_name && !pages.mount_root.empty() && !pages.copies_refused.load(std::memory_order_relaxed)) {
            try {
                root = pages.mount_root;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    bool filled = false;
    if (!root.empty() && held && held->owner) {
        // Read on a filler thread, which waits for the mount's replies while
        // the render worker goes on; the rendering is held for it until then.
        try {
            auto job = std::make_shared<fill_job>(pages, std::move(root), path, header_size + data_size, held);
            filled = worker_pool_post(
                pages.fillers, [job] { (void)fill_through_mount(*job->pages, job->root, job->path, job->size); },
                fills_queued_at_most);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!filled) {
        sys_shared_guard guard(pages.forget_lock);
        if (!pages.store || !pages.store(path, key, header, header_size, data, data_size))
            return false;
    }
    kernel_pages_served(pages, path, key, fingerprint, container, own);
    return true;
}

void kernel_pages_set_store(kernel_pages& pages, decltype(kernel_pages::store) store)
{
    sys_exclusive_guard guard(pages.forget_lock);
    pages.store = std::move(store);
}

void kernel_pages_set_mount_root(kernel_pages& pages, const std::string& mount_root)
{
    if (!mount_root.empty() && worker_count(&pages.fillers) == 0)
        (void)worker_pool_start(pages.fillers, filler_threads);
    sys_exclusive_guard guard(pages.forget_lock);
    pages.mount_root = mount_root;
}

void kernel_pages_stop_fills(kernel_pages& pages)
{
    worker_pool_stop(pages.fillers);
}

bool kernel_pages_fills_made(kernel_pages& pages)
{
    return pages.fills_made.load(std::memory_order_relaxed);
}

bool kernel_pages_filling(kernel_pages& pages, pid_t tid)
{
    sys_lock_guard guard(pages.lock);
    return std::find(pages.filling.begin(), pages.filling.end(), tid) != pages.filling.end();
}
