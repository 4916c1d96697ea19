#include "render/kernel_pages.h"

#include "base/sys_lock.h"

#include <new>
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

bool kernel_pages_push(kernel_pages& pages, const std::string& path, uint64_t key, uint64_t fingerprint,
                       const std::string& container, const settings_overrides& own, const uint8_t* header,
                       uint64_t header_size, const uint8_t* data, uint64_t data_size)
{
    {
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
