// What the kernel keeps of the generated files between opens. A rendered
// file is served from the kernel's page cache on a second read as long as
// the bytes it holds are still the file's: the same rendering key of its
// settings (for a DNG) and the same recording. An open keeps the kernel's
// pages only then. A file whose bytes follow the settings has a node for
// each settings generation, and a new open after a change reaches the new
// node (the entries that lead to the old ones go before the change is
// answered): the pages of the old nodes of DNGs, whose open files keep
// reading the rendering they opened, are dropped after the change by a
// thread of their own, off the path of the request that made the change;
// those of a proxy movie, whose open files read the pictures of the
// settings of now, before the change is answered.
#pragma once

#include "settings/settings.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

// A rendering that no setting changes (the preview) has no generation.
inline constexpr uint64_t no_generation = UINT64_MAX;

struct kernel_pages {
    struct served_bytes {
        uint64_t generation = no_generation;
        uint64_t fingerprint = 0;
        std::string container;      // the container's real path
        settings_overrides own;     // what its recording set for itself then
    };
    std::mutex lock;
    std::unordered_map<std::string, served_bytes> served;  // by virtual path
    // Guards `store` and `drops.now` (taken shared to call them).
    std::shared_mutex forget_lock;
    // Settings changes whose stale pages are still to be dropped, and the
    // thread that drops them while the file system is mounted.
    struct stale_drops {
        std::mutex lock;
        std::condition_variable wake;
        uint64_t asked = 0;     // changes made
        uint64_t done = 0;      // changes whose pages have been dropped
        bool stop = false;
        std::thread dropper;
        std::function<void()> now;  // the part of a drop done before a change is answered
    } drops;
    // Writes a generated file's bytes (a header, then its data) into the
    // kernel's cache of the node that `path` names for the settings of
    // rendering key `key`, when the kernel knows that node; true when the
    // kernel took them. Set while mounted, under forget_lock as `forget` is.
    std::function<bool(const std::string& path, uint64_t key, const uint8_t* header, uint64_t header_size,
                       const uint8_t* data, uint64_t data_size)>
        store;
};

// True when the kernel's pages of `path`, if any, hold these bytes, so that
// an open may keep them.
[[nodiscard]] bool kernel_pages_current(kernel_pages& pages, const std::string& path, uint64_t generation,
                                        uint64_t fingerprint);

// True when the kernel may hold pages of `path` with other bytes (it was
// served another generation or recording, and nothing dropped them since):
// an open must then drop them. A path never served, or whose pages were
// dropped, has none to fear.
[[nodiscard]] bool kernel_pages_stale(kernel_pages& pages, const std::string& path, uint64_t generation,
                                      uint64_t fingerprint);

// Records the bytes a read handed to the kernel, made with the settings of
// rendering key `generation`, with what the recording of `container` set
// for itself.
void kernel_pages_served(kernel_pages& pages, const std::string& path, uint64_t generation, uint64_t fingerprint,
                         const std::string& container = {}, const settings_overrides& own = {});

// Forgets what was served of every file whose rendering key is no longer
// the one `key_now` gives for its container and the recording's own
// settings it was served with (its pages are those of an older node now);
// the files of recordings whose settings stayed as they were keep theirs.
void kernel_pages_forget_stale(
    kernel_pages& pages,
    const std::function<uint64_t(const std::string& container, const settings_overrides& own)>& key_now);

// A setting changed: drops at once what must be gone before the change is
// answered (`now`), and has the dropping thread drop the rest.
void kernel_pages_settings_changed(kernel_pages& pages);

// Starts the dropping thread: after one or more changes it calls `later`
// once for them all; `now` is called for every change, by its caller.
void kernel_pages_start_drops(kernel_pages& pages, std::function<void()> later, std::function<void()> now);

// Stops it (what is still asked for is dropped first).
void kernel_pages_stop_drops(kernel_pages& pages);

// Writes a rendering's bytes into the kernel's cache ahead of its reader
// (see `store`); true when the kernel took them, and they are then recorded
// as served with that key, so that the reader's open keeps them.
bool kernel_pages_push(kernel_pages& pages, const std::string& path, uint64_t key, uint64_t fingerprint,
                       const std::string& container, const settings_overrides& own, const uint8_t* header,
                       uint64_t header_size, const uint8_t* data, uint64_t data_size);

// Installs or (with an empty function) removes the way to push pages.
void kernel_pages_set_store(kernel_pages& pages, decltype(kernel_pages::store) store);

