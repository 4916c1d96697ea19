#include "render/render_cache.h"

#include "base/sys_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

void free_entry(render_cache& c, rendering* e)
{
    c.bytes -= e->charged;
    delete e;
    c.room.notify_all();
}

bool unread(const rendering* e)
{
    return e->in_use == 0 && e->holders == 0;
}

// Takes `e` out of the list (the caller holds the cache lock); its memory
// goes now or with its last holder or pin.
void unlink_entry(render_cache& c, rendering* e)
{
    rendering* prev = nullptr;
    for (rendering* p = c.head; p && p != e; p = p->next)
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
void after_release(render_cache& c, rendering* entry)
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
rendering* eviction_victim(render_cache& c, bool ahead_too)
{
    rendering* victim = nullptr;
    for (rendering* e = c.head; e; e = e->next) {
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
    for (rendering* e = c.head; e; e = e->next)
        n += unread(e) && !e->ahead;
    return n;
}

// The bounds on entries, before one more is made.
void trim(render_cache& c)
{
    while (idle_entries(c) > c.idle_limit) {
        rendering* victim = eviction_victim(c, false);
        if (!victim)
            break;
        unlink_entry(c, victim);
    }
    while (c.entries > c.entry_limit) {
        rendering* victim = eviction_victim(c, false);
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
        rendering* victim = eviction_victim(c, false);
        if (!victim && !for_ahead)
            victim = eviction_victim(c, true);
        if (!victim)
            return false;
        unlink_entry(c, victim);
    }
    return true;
}

rendering* new_entry(render_cache& c, const std::string& key)
{
    trim(c);
    std::unique_ptr<rendering> made(new (std::nothrow) rendering());
    if (!made)
        return nullptr;
    try {
        made->key = key;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    rendering* e = made.release();
    e->owner = &c;
    if (!c.head) {
        c.head = e;
    } else {
        rendering* last = c.head;
        while (last->next)
            last = last->next;
        last->next = e;
    }
    c.entries++;
    return e;
}

rendering* find_entry(render_cache& c, const std::string& key)
{
    for (rendering* e = c.head; e; e = e->next) {
        if (e->key == key)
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
    return c.rendering_now < limit;
}

void return_charge(render_cache& c, rendering* e)
{
    c.bytes -= e->charged;
    e->charged = 0;
    c.room.notify_all();
}

// The undo steps of the fault guard (base/fault_guard.h). A producer
// abandoned half-way: its slot, its reservation and the bytes it made go
// back (with the entry's lock still held, so that the next reader renders
// it again from nothing).
void abandon_rendering(void* arg)
{
    auto* e = static_cast<rendering*>(arg);
    render_cache& c = *e->owner;
    e->header.reset();
    e->data.reset();
    e->error = -EIO;
    sys_lock_guard guard(c.lock);
    c.rendering_now--;
    return_charge(c, e);
}

// A reader abandoned while it waited for or ran the rendering: its hold, and
// with drop_pinned_hold its pin, go back.
void drop_hold(void* arg)
{
    auto* e = static_cast<rendering*>(arg);
    cache_unhold(*e->owner, e);
}

void drop_pinned_hold(void* arg)
{
    auto* e = static_cast<rendering*>(arg);
    cache_unpin(*e->owner, e);
    cache_unhold(*e->owner, e);
}

// What cache_render_ahead does after an attempt that rendered nothing: the
// entry goes unless a reader came meanwhile (and took it over: it is no
// longer ahead), and the work ahead lets go of it. The cache lock is held.
void end_ahead(render_cache& c, rendering* e, bool rendered)
{
    if (!rendered && e->ahead && !e->unlinked)
        unlink_entry(c, e);
    e->holders--;
    after_release(c, e);
}

void drop_ahead(void* arg)
{
    auto* e = static_cast<rendering*>(arg);
    render_cache& c = *e->owner;
    sys_lock_guard guard(c.lock);
    end_ahead(c, e, false);
}

// Runs `produce`, a failure that throws turned into its errno.
int run_producer(rendering_producer produce, rendering& e)
{
    try {
        return produce(e);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::length_error&) {
        return -ENOMEM;
    } catch (const std::exception&) {
        return -EIO;
    }
}

// Runs the producer of an entry whose lock the caller holds and that is not
// ready; waits for a slot unless rendering ahead.
void render_entry(render_cache& c, rendering* e, rendering_producer produce, bool ahead)
{
    {
        sys_lock_guard guard(c.lock);
        if (ahead) {
            if (!slot_free(c, true)) {
                e->error = -EBUSY;
                return;
            }
        } else {
            guard.wait(c.room, [&] { return slot_free(c, false); });
        }
        c.rendering_now++;
        c.renders++;
        // Whatever an abandoned earlier attempt left behind is redone.
        return_charge(c, e);
    }
    e->header.reset();
    e->data.reset();
    sys_undo_push(abandon_rendering, e);
    int status = run_producer(produce, *e);
    sys_undo_pop();
    bool ok = status == 0 && e->data;
    if (!ok) {
        // A failed rendering keeps nothing: its reservation goes back below.
        e->header.reset();
        e->data.reset();
    }
    {
        sys_lock_guard guard(c.lock);
        c.rendering_now--;
        if (!ok)
            return_charge(c, e);
        c.room.notify_all();
    }
    e->error = status;
    if (ok)
        e->ready.store(true, std::memory_order_release);
}

}  // namespace

int rendering_bytes_allocate(rendering_bytes& out, uint64_t size, bool zeroed)
{
    out.reset();
    uint64_t room = size ? size : 1;
    if (room > SIZE_MAX)
        return -ENOMEM;
    auto n = static_cast<size_t>(room);
    out.bytes.reset(zeroed ? new (std::nothrow) uint8_t[n]() : new (std::nothrow) uint8_t[n]);
    if (!out.bytes)
        return -ENOMEM;
    out.size = size;
    return 0;
}

int cache_reserve(rendering& entry_ref, uint64_t bytes)
{
    rendering* entry = &entry_ref;
    if (!entry->owner)
        return 0;
    render_cache& c = *entry->owner;
    sys_lock_guard guard(c.lock);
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
        if (guard.wait_until(c.room, deadline) == std::cv_status::timeout && !make_room(c, bytes, false))
            return -ENOMEM;
    }
}

void cache_return(rendering& entry_ref, uint64_t bytes)
{
    rendering* entry = &entry_ref;
    if (!entry->owner)
        return;
    render_cache& c = *entry->owner;
    sys_lock_guard guard(c.lock);
    bytes = std::min(bytes, entry->charged);
    entry->charged -= bytes;
    c.bytes -= bytes;
    c.room.notify_all();
}

rendering* cache_get(render_cache& c, const std::string& key, rendering_producer produce, int* created, bool pin)
{
    rendering* entry = nullptr;
    *created = 0;
    {
        sys_lock_guard guard(c.lock);
        entry = find_entry(c, key);
        if (!entry) {
            entry = new_entry(c, key);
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
        sys_undo_push(pin ? drop_pinned_hold : drop_hold, entry);
        {
            sys_lock_guard guard(entry->lock);
            if (!entry->ready.load(std::memory_order_relaxed))
                render_entry(c, entry, produce, false);
        }
        sys_undo_pop();
    }
    return entry;
}

bool cache_render_ahead(render_cache& c, const std::string& key, rendering_producer produce)
{
    rendering* entry = nullptr;
    {
        sys_lock_guard guard(c.lock);
        if (find_entry(c, key) || !slot_free(c, true))
            return false;
        entry = new_entry(c, key);
        if (!entry)
            return false;
        entry->ahead = true;
        entry->holders++;
        entry->last_use = ++c.clock;
    }
    bool rendered = false;
    sys_undo_push(drop_ahead, entry);
    {
        sys_lock_guard guard(entry->lock);
        if (!entry->ready.load(std::memory_order_relaxed)) {
            render_entry(c, entry, produce, true);
            rendered = entry->ready.load(std::memory_order_relaxed);
        }
    }
    sys_undo_pop();
    sys_lock_guard guard(c.lock);
    end_ahead(c, entry, rendered);
    return rendered;
}

bool cache_has(render_cache& c, const std::string& key)
{
    sys_lock_guard guard(c.lock);
    return find_entry(c, key) != nullptr;
}

void cache_hold(render_cache& c, rendering* entry)
{
    sys_lock_guard guard(c.lock);
    entry->holders++;
    entry->last_use = ++c.clock;
}

rendering* cache_hold_ready(render_cache& c, const std::string& key)
{
    sys_lock_guard guard(c.lock);
    rendering* e = find_entry(c, key);
    if (!e || !e->ready.load(std::memory_order_acquire) || !e->data)
        return nullptr;
    e->holders++;
    e->last_use = ++c.clock;
    return e;
}

void cache_delivered(render_cache& c, rendering* entry)
{
    sys_lock_guard guard(c.lock);
    entry->ahead = false;
}

void cache_unhold(render_cache& c, rendering* entry)
{
    sys_lock_guard guard(c.lock);
    entry->holders--;
    after_release(c, entry);
}

void cache_unpin(render_cache& c, rendering* entry)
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
        rendering* next = c.head->next;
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
