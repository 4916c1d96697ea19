// Entries are kept newest first. Each entry keeps the random number of its
// recording's originator reference for as long as it lives, also when its
// layout is rebuilt because the recording changed, so the bytes of NAME.wav
// stay the same from one read to the next. The list holds at most
// max_entries recordings; the layouts together take at most
// max_layout_bytes, beyond which the oldest entries drop their layout (the
// newest always keeps its own). The lock is held only to look up and store;
// layouts are built outside it, and holders keep a layout alive after it
// left the cache.
#include "outputs/wav_layout_cache.h"

#include "base/sys_lock.h"

#include <cstdlib>

namespace {

using cache_entry = wav_layout_cache::entry;

constexpr size_t max_entries = 1024;
constexpr size_t max_layout_bytes = size_t{64} << 20;

size_t layout_bytes(const wav_layout& layout)
{
    return sizeof layout + layout.pieces.capacity() * sizeof(audf_piece);
}

// With the lock held: the entry of `path`, moved to the front; nullptr if none.
cache_entry* find_entry(wav_layout_cache& cache, const std::string& path)
{
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->path == path) {
            cache.entries.splice(cache.entries.begin(), cache.entries, it);
            return &cache.entries.front();
        }
    }
    return nullptr;
}

// With the lock held: a new entry at the front, the oldest dropped beyond the
// limit.
cache_entry* add_entry(wav_layout_cache& cache, const std::string& path, int random_number)
{
    cache.entries.push_front({path, random_number, {}, nullptr});
    while (cache.entries.size() > max_entries)
        cache.entries.pop_back();
    return &cache.entries.front();
}

// With the lock held: drops the layouts of the oldest entries until the rest
// fit the budget.
void trim_layouts(wav_layout_cache& cache)
{
    size_t total = 0;
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (!it->layout)
            continue;
        size_t bytes = layout_bytes(*it->layout);
        if (it != cache.entries.begin() && total + bytes > max_layout_bytes)
            it->layout.reset();
        else
            total += bytes;
    }
}

}  // namespace

std::shared_ptr<const wav_layout> wav_layout_get(wav_layout_cache& cache, const recording& rec)
{
    int random_number;
    {
        sys_lock_guard guard(cache.lock);
        cache_entry* entry = find_entry(cache, rec.path);
        if (entry && entry->layout && entry->identities == rec.identities)
            return entry->layout;
        random_number = entry ? entry->random_number : add_entry(cache, rec.path, std::rand() % 32768)->random_number;
    }

    auto layout = std::make_shared<wav_layout>();
    if (!build_wav_layout(rec, random_number, layout.get(), cache.clock_time_reference))
        return nullptr;
    {
        sys_lock_guard guard(cache.lock);
        cache_entry* entry = find_entry(cache, rec.path);
        if (!entry)
            entry = add_entry(cache, rec.path, random_number);
        // An entry made anew meanwhile by another thread keeps its own number.
        if (entry->random_number == random_number) {
            entry->identities = rec.identities;
            entry->layout = layout;
            trim_layouts(cache);
        }
    }
    return layout;
}

void wav_layout_cache_clear(wav_layout_cache& cache)
{
    std::list<cache_entry> dropped;
    sys_lock_guard guard(cache.lock);
    dropped.swap(cache.entries);
}
