#include "render/render_cache.h"

#include "base/sys_lock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int idle_limit = 4;
constexpr int hard_limit = 16;

std::mutex cache_lock;
image_buffer* cache_head = nullptr;
int cache_entries = 0;

void free_entry(image_buffer* e)
{
    std::free(e->path);
    std::free(e->header);
    std::free(e->data);
    delete e;
}

// Takes `e` out of the list (the caller holds the cache lock); its memory
// goes now or with its last holder.
void unlink_entry(image_buffer* e, image_buffer* prev)
{
    if (prev)
        prev->next = e->next;
    else
        cache_head = e->next;
    e->next = nullptr;
    e->unlinked = true;
    cache_entries--;
    if (e->holders == 0)
        free_entry(e);
}

void evict()
{
    while (cache_entries > idle_limit) {
        image_buffer *prev = nullptr, *victim = nullptr, *victim_prev = nullptr;
        for (image_buffer* e = cache_head; e; prev = e, e = e->next) {
            if (e->in_use == 0) {
                victim = e;
                victim_prev = prev;
                break;
            }
        }
        if (!victim)
            break;
        unlink_entry(victim, victim_prev);
    }
    while (cache_entries > hard_limit)
        unlink_entry(cache_head, nullptr);
}

image_buffer* new_entry(const char* path)
{
    evict();
    auto* e = new (std::nothrow) image_buffer();
    if (!e)
        return nullptr;
    e->path = strdup(path);
    if (!e->path) {
        delete e;
        return nullptr;
    }
    if (!cache_head) {
        cache_head = e;
    } else {
        image_buffer* last = cache_head;
        while (last->next)
            last = last->next;
        last->next = e;
    }
    cache_entries++;
    return e;
}

}  // namespace

image_buffer* cache_get(const char* path, image_producer producer, int* created)
{
    image_buffer* entry = nullptr;
    *created = 0;
    {
        sys_lock_guard guard(cache_lock);
        for (image_buffer* e = cache_head; e; e = e->next) {
            if (std::strcmp(e->path, path) == 0) {
                entry = e;
                break;
            }
        }
        if (!entry) {
            entry = new_entry(path);
            if (!entry)
                return nullptr;
            entry->in_use = 1;
            *created = 1;
        }
        entry->holders++;
    }
    if (!entry->ready.load(std::memory_order_acquire)) {
        sys_lock_guard guard(entry->lock);
        if (!entry->ready.load(std::memory_order_relaxed)) {
            // Whatever an abandoned earlier attempt left behind is redone.
            std::free(entry->header);
            std::free(entry->data);
            entry->header = nullptr;
            entry->data = nullptr;
            entry->header_size = 0;
            entry->data_size = 0;
            producer(entry);
            if (entry->data)
                entry->ready.store(true, std::memory_order_release);
        }
    }
    return entry;
}

void cache_unhold(image_buffer* entry)
{
    sys_lock_guard guard(cache_lock);
    entry->holders--;
    if (entry->holders == 0 && entry->unlinked)
        free_entry(entry);
}

void cache_release(const char* path)
{
    sys_lock_guard guard(cache_lock);
    for (image_buffer* e = cache_head; e; e = e->next) {
        if (std::strcmp(e->path, path) == 0) {
            e->in_use = 0;
            return;
        }
    }
}

int cache_count()
{
    sys_lock_guard guard(cache_lock);
    return cache_entries;
}

void cache_release_all()
{
    sys_lock_guard guard(cache_lock);
    while (cache_head) {
        image_buffer* next = cache_head->next;
        cache_head->next = nullptr;
        cache_head->unlinked = true;
        if (cache_head->holders == 0)
            free_entry(cache_head);
        cache_head = next;
    }
    cache_entries = 0;
}
