// The rendered-file cache. Generated DNG and GIF files are rendered once,
// on their first read, and kept in a small process-wide list so that the
// many small reads of one file are memory copies.
//
// Locks: the global cache lock guards the list, the count, and every entry's
// `in_use`, `holders` and `unlinked`; an entry's own lock is held while its
// producer runs, and nothing else waits on it while holding the global lock.
// `header` and `data` never change once `ready` is set, so copying out of
// them needs no lock. An entry's memory lives while anyone holds it: every
// reader between cache_get and cache_unhold counts as a holder, so eviction
// may take an entry out of the list while its memory is still being read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct image_buffer {
    image_buffer* next;
    char* path;
    uint64_t header_size;
    uint64_t data_size;
    uint8_t* header;
    uint8_t* data;
    std::mutex lock;
    int32_t in_use;
    int32_t holders;
    bool unlinked;
    std::atomic<bool> ready;   // the producer finished; header and data are final
};

using image_producer = int (*)(image_buffer* entry);

// The entry for `path`, rendered by `producer` if it has no data yet, and
// held for the caller until cache_unhold. nullptr when no entry could be had.
image_buffer* cache_get(const char* path, image_producer producer, int* created);
void cache_unhold(image_buffer* entry);

// Marks the first entry of that path as no longer in use.
void cache_release(const char* path);

// Number of entries in the list (for tests and diagnostics).
int cache_count();

void cache_release_all();
