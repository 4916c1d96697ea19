// The rendered-file cache. Generated DNG and GIF files are rendered once,
// on their first read, and kept in a small list so that the many small
// reads of one file are memory copies. One cache belongs to each mount.
//
// Locks: the cache lock guards the list, the count, and every entry's
// `in_use`, `holders` and `unlinked`; an entry's own lock is held while its
// producer runs, and nothing else waits on it while holding the cache lock.
// `header` and `data` never change once `ready` is set, so copying out of
// them needs no lock. An entry's memory lives while anyone holds it: every
// reader between cache_get and cache_unhold counts as a holder, so eviction
// may take an entry out of the list while its memory is still being read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct image_buffer {
    image_buffer* next = nullptr;
    char* path = nullptr;           // the cache key
    uint64_t header_size = 0;
    uint64_t data_size = 0;
    uint8_t* header = nullptr;
    uint8_t* data = nullptr;
    std::mutex lock;
    int32_t in_use = 0;
    int32_t holders = 0;
    bool unlinked = false;
    int error = 0;                  // the last rendering's failure (a negated errno), 0 when none
    std::atomic<bool> ready{false}; // the producer finished; header and data are final
};

struct render_cache {
    std::mutex lock;
    image_buffer* head = nullptr;
    int entries = 0;
    ~render_cache();
};

// Fills the entry's header and data (malloc'ed; the cache frees them) from
// what `job` describes; 0 on success, else a negated errno. An entry is ready
// only when its producer succeeded and left data.
using image_producer = int (*)(image_buffer* entry, const void* job);

// The entry for `path`, rendered by `producer` if it has no data yet, and
// held for the caller until cache_unhold. nullptr when no entry could be had.
[[nodiscard]] image_buffer* cache_get(render_cache& cache, const char* path, image_producer producer,
                                      const void* job, int* created);
void cache_unhold(render_cache& cache, image_buffer* entry);

// Marks the first entry of that path as no longer in use.
void cache_release(render_cache& cache, const char* path);

// Marks every entry whose path starts with `prefix` as no longer in use.
void cache_release_prefix(render_cache& cache, const char* prefix);

// Number of entries in the list (for tests and diagnostics).
int cache_count(render_cache& cache);

// Takes every entry out of the list; held ones go with their last holder.
void cache_release_all(render_cache& cache);
