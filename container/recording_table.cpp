// The table of open recordings. The lock is held only to find, store and
// drop slots: checking whether a recording is current (a few stat calls) and
// opening one (which may build its index) happen outside it, and recordings
// that leave the table are released after the lock, so that closing their
// files never holds up another thread.
#include "container/recording.h"

#include "base/sys_lock.h"

#include <algorithm>

namespace {

recording_table::slot* find_slot(recording_table& table, const std::string& path)
{
    for (recording_table::slot& s : table.slots)
        if (s.path == path)
            return &s;
    return nullptr;
}

size_t descriptors_held(const recording_table& table)
{
    size_t n = 0;
    for (const recording_table::slot& s : table.slots)
        n += s.rec->files.size();
    return n;
}

// With the lock held: removes least recently used slots other than `keep`
// while the table is beyond its bounds, moving their recordings to `dropped`.
void evict(recording_table& table, const std::string& keep, std::vector<recording_ref>& dropped)
{
    while (table.slots.size() > 1 &&
           (table.slots.size() > table.max_recordings || descriptors_held(table) > table.max_descriptors)) {
        auto oldest = table.slots.end();
        for (auto it = table.slots.begin(); it != table.slots.end(); ++it)
            if (it->path != keep && (oldest == table.slots.end() || it->last_use < oldest->last_use))
                oldest = it;
        if (oldest == table.slots.end())
            return;
        dropped.push_back(std::move(oldest->rec));
        table.slots.erase(oldest);
    }
}

}  // namespace

recording_ref recording_get(recording_table& table, const char* container_path)
{
    const std::string path = container_path;
    recording_ref seen;
    {
        sys_lock_guard guard(table.lock);
        if (recording_table::slot* s = find_slot(table, path))
            seen = s->rec;
    }
    if (seen && recording_is_current(*seen)) {
        sys_lock_guard guard(table.lock);
        if (recording_table::slot* s = find_slot(table, path); s && s->rec == seen)
            s->last_use = ++table.clock;
        recording_save_index(*seen);
        return seen;
    }

    recording_ref fresh = table.open ? table.open(table.open_context, container_path) : recording_open(container_path);
    std::vector<recording_ref> dropped;  // released after the lock
    sys_lock_guard guard(table.lock);
    recording_table::slot* s = find_slot(table, path);
    if (!fresh) {
        // The files changed and can no longer be opened: the stale recording goes.
        if (s) {
            dropped.push_back(std::move(s->rec));
            table.slots.erase(table.slots.begin() + (s - table.slots.data()));
        }
        return nullptr;
    }
    if (s) {
        dropped.push_back(std::move(s->rec));
        s->rec = fresh;
        s->last_use = ++table.clock;
    } else {
        table.slots.push_back({path, fresh, ++table.clock});
    }
    evict(table, path, dropped);
    return fresh;
}

void recording_table_clear(recording_table& table)
{
    std::vector<recording_table::slot> dropped;
    sys_lock_guard guard(table.lock);
    dropped.swap(table.slots);
}
