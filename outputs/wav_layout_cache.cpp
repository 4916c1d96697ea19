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

#include "container/frame_index.h"
#include "base/sys_lock.h"
#include "outputs/wav.h"

#include <sys/stat.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t max_entries = 1024;
constexpr size_t max_layout_bytes = size_t{64} << 20;

struct file_stamp {
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool operator==(const file_stamp&) const = default;
};

struct wav_cache_entry {
    std::string path;
    int random_number;
    std::vector<file_stamp> stamps;             // of the file set, in its order
    std::shared_ptr<const wav_layout> layout;   // none once dropped for space
};

std::mutex cache_lock;
std::list<wav_cache_entry> cache;

file_stamp stamp_of(const struct stat& st)
{
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::vector<file_stamp> set_stamps(FILE** files, int count)
{
    std::vector<file_stamp> stamps;
    for (int i = 0; i < count; i++) {
        struct stat st;
        stamps.push_back(fstat(fileno(files[i]), &st) == 0 ? stamp_of(st) : file_stamp{});
    }
    return stamps;
}

size_t layout_bytes(const wav_layout& layout)
{
    return sizeof layout + layout.pieces.capacity() * sizeof(audf_piece);
}

// With the lock held: the entry of `path`, moved to the front; nullptr if none.
wav_cache_entry* find_entry(const std::string& path)
{
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->path == path) {
            cache.splice(cache.begin(), cache, it);
            return &cache.front();
        }
    }
    return nullptr;
}

// With the lock held: a new entry at the front, the oldest dropped beyond the
// limit.
wav_cache_entry* add_entry(const std::string& path, int random_number)
{
    cache.push_front({path, random_number, {}, nullptr});
    while (cache.size() > max_entries)
        cache.pop_back();
    return &cache.front();
}

// With the lock held: drops the layouts of the oldest entries until the rest
// fit the budget.
void trim_layouts()
{
    size_t total = 0;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!it->layout)
            continue;
        size_t bytes = layout_bytes(*it->layout);
        if (it != cache.begin() && total + bytes > max_layout_bytes)
            it->layout.reset();
        else
            total += bytes;
    }
}

}  // namespace

std::shared_ptr<const wav_layout> wav_layout_get(const char* container_path, FILE** files, int count)
{
    std::string path = container_path;
    std::vector<file_stamp> stamps = set_stamps(files, count);
    int random_number;
    {
        sys_lock_guard guard(cache_lock);
        wav_cache_entry* entry = find_entry(path);
        if (entry && entry->layout && entry->stamps == stamps)
            return entry->layout;
        random_number = entry ? entry->random_number : add_entry(path, std::rand() % 32768)->random_number;
    }

    auto layout = std::make_shared<wav_layout>();
    if (!build_wav_layout(container_path, files, count, count_frames(container_path), random_number,
                          layout.get()))
        return nullptr;
    {
        sys_lock_guard guard(cache_lock);
        wav_cache_entry* entry = find_entry(path);
        if (!entry)
            entry = add_entry(path, random_number);
        // An entry made anew meanwhile by another thread keeps its own number.
        if (entry->random_number == random_number) {
            entry->stamps = std::move(stamps);
            entry->layout = layout;
            trim_layouts();
        }
    }
    return layout;
}

void release_wav_layouts()
{
    sys_lock_guard guard(cache_lock);
    cache.clear();
}
