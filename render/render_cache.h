// The rendered-file cache. Generated DNG and GIF files are rendered once,
// on their first read (or ahead of it, by a render worker), and kept so that
// the many small reads of one file are memory copies. One cache belongs to
// each mount.
//
// What is kept is bounded three ways: by bytes (`budget`: every rendering
// reserves its size, and the working memory its producer holds while it
// runs, before it allocates, and waits for room, or fails with -ENOMEM after
// a bounded wait, when the budget is full; the working part is given back
// when the producer is done), by the number of
// entries nobody reads (`idle_limit`, beyond which the oldest idle ones go)
// and by the number of renderings at once (`render_slots`). An entry that a
// client is reading is never evicted: `in_use` counts the open files that
// pinned it and `holders` the reads in progress.
//
// Locks: the cache lock guards the list, the counts, and every entry's
// `in_use`, `holders`, `unlinked` and `ahead`; an entry's own lock is held
// while its producer runs, and nothing waits on it while holding the cache
// lock. `header` and `data` never change once `ready` is set, so copying out
// of them needs no lock. An entry's memory lives while anyone holds or pins
// it, even after it left the list; its buffers are its own and go with it.
//
// A rendering abandoned by the fault guard half-way (base/fault_guard.h)
// leaves the cache as a failed one would: its slot, its reservation, the
// bytes made so far and the caller's hold and pin are given back by undo
// steps, and the entry is rendered again by its next reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

struct render_cache;

// Bytes a rendering owns: one block of `size` bytes, or none.
struct rendering_bytes {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size = 0;
    [[nodiscard]] uint8_t* get() const { return bytes.get(); }
    explicit operator bool() const { return bytes != nullptr; }
    void reset()
    {
        bytes.reset();
        size = 0;
    }
};

// Gives `out` a block of `size` bytes (room for at least one, so that an
// empty file still has data), zero-filled when `zeroed`; 0, or -ENOMEM with
// `out` left empty.
[[nodiscard]] int rendering_bytes_allocate(rendering_bytes& out, uint64_t size, bool zeroed = false);

struct rendering {
    rendering* next = nullptr;
    std::string key;                // the cache key
    rendering_bytes header;
    rendering_bytes data;
    std::mutex lock;
    render_cache* owner = nullptr;
    int32_t in_use = 0;             // open files that pinned it
    int32_t holders = 0;            // reads (and the rendering) in progress
    uint64_t charged = 0;           // bytes reserved against the budget
    uint64_t last_use = 0;          // the cache's clock at the last hold
    bool unlinked = false;
    bool ahead = false;             // rendered ahead and not read since
    int error = 0;                  // the last rendering's failure (a negated errno), 0 when none
    std::atomic<bool> ready{false}; // the producer finished; header and data are final
};

struct render_cache {
    std::mutex lock;
    std::condition_variable room;   // an entry or its bytes can go, or a rendering ended
    rendering* head = nullptr;
    int entries = 0;
    uint64_t bytes = 0;             // reserved by every entry in or out of the list
    uint64_t peak_bytes = 0;
    uint64_t clock = 0;
    int rendering_now = 0;          // producers running now
    uint64_t renders = 0;           // producers started, ever (diagnostics)
    // Limits, set before the mount serves anything.
    uint64_t budget = uint64_t(1) << 30;
    int idle_limit = 4;
    int entry_limit = 64;           // entries nobody reads beyond this go, oldest first
    int render_slots = 0;           // renderings at once; 0 for no bound
    int wait_ms = 10000;            // how long a rendering waits for room or a slot
    std::atomic<bool> named_too_small{false};  // a frame larger than the budget was named
    ~render_cache();
};

// What renders an entry: fills its header and data, after reserving their
// size with cache_reserve; 0 on success, else a negated errno. An entry is
// ready only when its producer succeeded and left data. A producer that
// throws std::bad_alloc (or std::length_error) has failed with -ENOMEM, one
// that throws anything else with -EIO.
//
// The producer is the caller's callable (a producer bound to its job, e.g.
// `[&](rendering& r) { return process_frame(r, job); }`), referred to, not
// copied: it must outlive the call it is given to.
class rendering_producer {
public:
    template <typename Producer>
        requires(!std::is_same_v<std::remove_cvref_t<Producer>, rendering_producer> &&
                 std::is_invocable_r_v<int, Producer&, rendering&>)
    rendering_producer(Producer&& producer)
        : object_(&producer), call_([](const void* object, rendering& entry) -> int {
              using callable = std::remove_reference_t<Producer>;
              return (*static_cast<callable*>(const_cast<void*>(object)))(entry);
          })
    {
    }
    int operator()(rendering& entry) const { return call_(object_, entry); }

private:
    const void* object_;
    int (*call_)(const void*, rendering&);
};

// Reserves `bytes` of the budget for the entry being rendered, evicting
// entries nobody reads; waits for room (not for a rendering ahead) and gives
// -ENOMEM when none comes, or at once when `bytes` alone exceed the budget.
[[nodiscard]] int cache_reserve(rendering& entry, uint64_t bytes);

// Gives back `bytes` of what the entry reserved (working memory its
// producer no longer holds).
void cache_return(rendering& entry, uint64_t bytes);

// The entry for `key`, rendered by `produce` if it has no data yet, and
// held for the caller until cache_unhold; `pin` also pins it for an open file
// until cache_unpin. nullptr when there is no memory for the entry (the
// caller answers -ENOMEM). A rendering waits for a slot, and two callers of
// one entry share one rendering.
[[nodiscard]] rendering* cache_get(render_cache& cache, const std::string& key, rendering_producer produce,
                                   int* created, bool pin = true);
void cache_unhold(render_cache& cache, rendering* entry);

// The entry for `key` when it is ready, held for the caller until
// cache_unhold; nullptr when there is none, or it is still being rendered,
// or its rendering failed.
[[nodiscard]] rendering* cache_hold_ready(render_cache& cache, const std::string& key);

// The entry's bytes were handed on whole (written into the kernel's cache
// ahead of its reader): it is no longer kept as a rendering about to be
// read, and goes as any idle entry does.
void cache_delivered(render_cache& cache, rendering* entry);

// Holds an entry the caller has pinned (a read through an open file).
void cache_hold(render_cache& cache, rendering* entry);
void cache_unpin(render_cache& cache, rendering* entry);

// Renders `key` ahead of its reader when it is not in the cache, there is a
// free slot and room in the budget without waiting; true when it rendered.
bool cache_render_ahead(render_cache& cache, const std::string& key, rendering_producer produce);

// True when the cache has an entry for `key` (ready or being rendered).
bool cache_has(render_cache& cache, const std::string& key);

// Number of entries in the list (for tests and diagnostics).
int cache_count(render_cache& cache);

// Takes every entry out of the list; held ones go with their last holder.
void cache_release_all(render_cache& cache);
