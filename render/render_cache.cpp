#include "render/render_cache.h"

#include "base/sys_lock.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int idle_limit = 4;
constexpr int hard_limit = 16;

void free_entry(image_buffer* e)
{
    std::free(e->path);
    std::free(e->header);
    std::free(e->data);
    delete e;
}

// Takes `e` out of the list (the caller holds the cache lock); its memory
// goes now or with its last holder.
void unlink_entry(render_cache& c, image_buffer* e, image_buffer* prev)
{
    if (prev)
        prev->next = e->next;
    else
        c.head = e->next;
    e->next = nullptr;
    e->unlinked = true;
    c.entries--;
    if (e->holders == 0)
        free_entry(e);
}

void evict(render_cache& c)
{
    while (c.entries > idle_limit) {
        image_buffer *prev = nullptr, *victim = nullptr, *victim_prev = nullptr;
        for (image_buffer* e = c.head; e; prev = e, e = e->next) {
            if (e->in_use == 0) {
                victim = e;
                victim_prev = prev;
                break;
            }
        }
        if (!victim)
            break;
        unlink_entry(c, victim, victim_prev);
    }
    while (c.entries > hard_limit)
        unlink_entry(c, c.head, nullptr);
}

image_buffer* new_entry(render_cache& c, const char* path)
{
    evict(c);
    auto* e = new (std::nothrow) image_buffer();
    if (!e)
        return nullptr;
    e->path = strdup(path);
    if (!e->path) {
        delete e;
        return nullptr;
    }
    if (!c.head) {
        c.head = e;
    } else {
        image_buffer* last = c.head;
        while (last->next)
            last = last->next;
        last->next = e;
    }
    c.entries++;
    return e;
}

}  // namespace

image_buffer* cache_get(render_cache& c, const char* path, image_producer producer, const void* job,
                        int* created)
{
    image_buffer* entry = nullptr;
    *created = 0;
    {
        sys_lock_guard guard(c.lock);
        for (image_buffer* e = c.head; e; e = e->next) {
            if (std::strcmp(e->path, path) == 0) {
                entry = e;
                break;
            }
        }
        if (!entry) {
            entry = new_entry(c, path);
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
            int status = producer(entry, job);
            entry->error = status;
            if (status == 0 && entry->data)
                entry->ready.store(true, std::memory_order_release);
        }
    }
    return entry;
}

void cache_unhold(render_cache& c, image_buffer* entry)
{
    sys_lock_guard guard(c.lock);
    entry->holders--;
    if (entry->holders == 0 && entry->unlinked)
        free_entry(entry);
}

void cache_release(render_cache& c, const char* path)
{
    sys_lock_guard guard(c.lock);
    for (image_buffer* e = c.head; e; e = e->next) {
        if (std::strcmp(e->path, path) == 0) {
            e->in_use = 0;
            return;
        }
    }
}

void cache_release_prefix(render_cache& c, const char* prefix)
{
    size_t n = std::strlen(prefix);
    sys_lock_guard guard(c.lock);
    for (image_buffer* e = c.head; e; e = e->next) {
        if (std::strncmp(e->path, prefix, n) == 0)
            e->in_use = 0;
    }
}

int cache_count(render_cache& c)
{
    sys_lock_guard guard(c.lock);
    return c.entries;
}

void cache_release_all(render_cache& c)
{
    sys_lock_guard guard(c.lock);
    while (c.head) {
        image_buffer* next = c.head->next;
        c.head->next = nullptr;
        c.head->unlinked = true;
        if (c.head->holders == 0)
            free_entry(c.head);
        c.head = next;
    }
    c.entries = 0;
}

render_cache::~render_cache()
{
    cache_release_all(*this);
}
