#include "render/render_cache.h"

#include "base/sys_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

void free_entry(render_cache& c, image_buffer* e)
{
    c.bytes -= e->charged;
    std::free(e->path);
    std::free(e->header);
    std::free(e->data);
    delete e;
    c.room.notify_all();
}

bool unread(const image_buffer* e)
{
    return e->in_use == 0 && e->holders == 0;
}

// Takes `e` out of the list (the caller holds the cache lock); its memory
// goes now or with its last holder or pin.
void unlink_entry(render_cache& c, image_buffer* e)
{
    image_buffer* prev = nullptr;
    for (image_buffer* p = c.head; p && p != e; p = p->next)
        prev = p;
    if (prev)
        prev->next = e->next;
    else
        c.head = e->next;
    e->next = nullptr;
    e->unlinked = true;
    c.entries--;
    if (unread(e))
        free_entry(c, e);
}

// After a hold or a pin ended (the cache lock held): an entry that left the
// list goes with its last reader; one still listed may now make room.
void after_release(render_cache& c, image_buffer* entry)
{
    if (!unread(entry))
        return;
    if (entry->unlinked)
        free_entry(c, entry);
    else
        c.room.notify_all();
}

// The least recently used entry that nobody reads: an idle one first, one
// rendered ahead only when `ahead_too` (those are about to be read).
image_buffer* eviction_victim(render_cache& c, bool ahead_too)
{
    image_buffer* victim = nullptr;
    for (image_buffer* e = c.head; e; e = e->next) {
        if (!unread(e) || (e->ahead && !ahead_too))
            continue;
        if (!victim || e->last_use < victim->last_use)
            victim = e;
    }
    return victim;
}

int idle_entries(render_cache& c)
{
    int n = 0;
    for (image_buffer* e = c.head; e; e = e->next)
        n += unread(e) && !e->ahead;
    return n;
}

// The bounds on entries, before one more is made.
void trim(render_cache& c)
{
    while (idle_entries(c) > c.idle_limit) {
        image_buffer* victim = eviction_victim(c, false);
        if (!victim)
            break;
        unlink_entry(c, victim);
    }
    while (c.entries > c.entry_limit) {
        image_buffer* victim = eviction_victim(c, false);
        if (!victim)
            victim = eviction_victim(c, true);
        if (!victim)
            break;
        unlink_entry(c, victim);
    }
}

// Evicts what nobody reads until `bytes` more fit; true when they do. Work
// ahead makes room only from entries already read: taking that of other
// frames rendered ahead would only have them rendered again.
bool make_room(render_cache& c, uint64_t bytes, bool for_ahead)
{
    while (c.bytes + bytes > c.budget) {
        image_buffer* victim = eviction_victim(c, false);
        if (!victim && !for_ahead)
            victim = eviction_victim(c, true);
        if (!victim)
            return false;
        unlink_entry(c, victim);
    }
    return true;
}

image_buffer* new_entry(render_cache& c, const char* path)
{
    trim(c);
    auto* e = new (std::nothrow) image_buffer();
    if (!e)
        return nullptr;
    e->path = strdup(path);
    if (!e->path) {
        delete e;
        return nullptr;
    }
    e->owner = &c;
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

image_buffer* find_entry(render_cache& c, const char* path)
{
    for (image_buffer* e = c.head; e; e = e->next) {
        if (std::strcmp(e->path, path) == 0)
            return e;
    }
    return nullptr;
}

bool slot_free(const render_cache& c, bool ahead)
{
    if (c.render_slots <= 0)
        return true;
    // A rendering ahead leaves a slot for a reader that is waiting.
    int limit = ahead && c.render_slots > 1 ? c.render_slots - 1 : c.render_slots;
    return c.rendering < limit;
}

void return_charge(render_cache& c, image_buffer* e)
{
    c.bytes -= e->charged;
    e->charged = 0;
    c.room.notify_all();
}

// What the fault guard puts back when a producer is abandoned half-way: its
// slot and its reservation.
void abandon_rendering(void* arg)
{
    auto* e = static_cast<image_buffer*>(arg);
    render_cache& c = *e->owner;
    sys_lock_guard guard(c.lock);
    c.rendering--;
    return_charge(c, e);
}

// Runs the producer of an entry whose lock the caller holds and that is not
// ready; waits for a slot unless rendering ahead.
void render_entry(render_cache& c, image_buffer* e, image_producer producer, const void* job, bool ahead)
{
    {
        std::unique_lock<std::mutex> guard(c.lock);
        if (ahead) {
            if (!slot_free(c, true)) {
                e->error = -EBUSY;
                return;
            }
        } else {
            c.room.wait(guard, [&] { return slot_free(c, false); });
        }
        c.rendering++;
        c.renders++;
        // Whatever an abandoned earlier attempt left behind is redone.
        return_charge(c, e);
    }
    std::free(e->header);
    std::free(e->data);
    e->header = nullptr;
    e->data = nullptr;
    e->header_size = 0;
    e->data_size = 0;
    sys_undo_push(abandon_rendering, e);
    int status = producer(e, job);
    sys_undo_pop();
    bool ok = status == 0 && e->data;
    {
        sys_lock_guard guard(c.lock);
        c.rendering--;
        if (!ok)
            return_charge(c, e);
        c.room.notify_all();
    }
    e->error = status;
    if (ok)
        e->ready.store(true, std::memory_order_release);
}

}  // namespace

int cache_reserve(image_buffer* entry, uint64_t bytes)
{
    if (!entry->owner)
        return 0;
    render_cache& c = *entry->owner;
    std::unique_lock<std::mutex> guard(c.lock);
    if (bytes > c.budget)
        return -ENOMEM;
    auto deadline = clock_type::now() + std::chrono::milliseconds(c.wait_ms);
    for (;;) {
        if (make_room(c, bytes, entry->ahead)) {
            c.bytes += bytes;
            entry->charged += bytes;
            if (c.bytes > c.peak_bytes)
                c.peak_bytes = c.bytes;
            return 0;
        }
        // Work done ahead never waits: a reader may need the room.
        if (entry->ahead)
            return -ENOMEM;
        if (c.room.wait_until(guard, deadline) == std::cv_status::timeout && !make_room(c, bytes, false))
            return -ENOMEM;
    }
}

void cache_return(image_buffer* entry, uint64_t bytes)
{
    if (!entry->owner)
        return;
    render_cache& c = *entry->owner;
    sys_lock_guard guard(c.lock);
    bytes = std::min(bytes, entry->charged);
    entry->charged -= bytes;
    c.bytes -= bytes;
    c.room.notify_all();
}

image_buffer* cache_get(render_cache& c, const char* path, image_producer producer, const void* job, int* created,
                        bool pin)
{
    image_buffer* entry = nullptr;
    *created = 0;
    {
        sys_lock_guard guard(c.lock);
        entry = find_entry(c, path);
        if (!entry) {
            entry = new_entry(c, path);
            if (!entry)
                return nullptr;
            *created = 1;
        }
        entry->ahead = false;
        entry->in_use += pin ? 1 : 0;
        entry->holders++;
        entry->last_use = ++c.clock;
    }
    if (!entry->ready.load(std::memory_order_acquire)) {
        sys_lock_guard guard(entry->lock);
        if (!entry->ready.load(std::memory_order_relaxed))
            render_entry(c, entry, producer, job, false);
    }
    return entry;
}

bool cache_render_ahead(render_cache& c, const char* path, image_producer producer, const void* job)
{
    image_buffer* entry = nullptr;
    {
        sys_lock_guard guard(c.lock);
        if (find_entry(c, path) || !slot_free(c, true))
            return false;
        entry = new_entry(c, path);
        if (!entry)
            return false;
        entry->ahead = true;
        entry->holders++;
        entry->last_use = ++c.clock;
    }
    bool rendered = false;
    {
        sys_lock_guard guard(entry->lock);
        if (!entry->ready.load(std::memory_order_relaxed)) {
            render_entry(c, entry, producer, job, true);
            rendered = entry->ready.load(std::memory_order_relaxed);
        }
    }
    sys_lock_guard guard(c.lock);
    // Nothing to keep: the entry goes unless a reader came meanwhile (and
    // took it over: it is no longer ahead).
    if (!rendered && entry->ahead && !entry->unlinked)
        unlink_entry(c, entry);
    entry->holders--;
    after_release(c, entry);
    return rendered;
}

bool cache_has(render_cache& c, const char* path)
{
    sys_lock_guard guard(c.lock);
    return find_entry(c, path) != nullptr;
}

void cache_hold(render_cache& c, image_buffer* entry)
{
    sys_lock_guard guard(c.lock);
    entry->holders++;
    entry->last_use = ++c.clock;
}

void cache_unhold(render_cache& c, image_buffer* entry)
{
    sys_lock_guard guard(c.lock);
    entry->holders--;
    after_release(c, entry);
}

void cache_unpin(render_cache& c, image_buffer* entry)
{
    sys_lock_guard guard(c.lock);
    if (entry->in_use > 0)
        entry->in_use--;
    after_release(c, entry);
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
        // The open files are gone by now; only a read in progress keeps one.
        c.head->in_use = 0;
        if (c.head->holders == 0)
            free_entry(c, c.head);
        c.head = next;
    }
    c.entries = 0;
}

render_cache::~render_cache()
{
    cache_release_all(*this);
}
