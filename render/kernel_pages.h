// What the kernel keeps of the generated files between opens. A rendered
// file is served from the kernel's page cache on a second read as long as
// the bytes it holds are still the file's: the same rendering key of its
// settings (for a DNG) and the same recording. An open keeps the kernel's pages only then;
// after a settings change the pages of every file that got other bytes are
// dropped at once, so that no open file keeps serving a stale frame.
#pragma once

#include "settings/settings.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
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
    // Drops what the kernel holds of a path; set while the file system is
    // mounted, under forget_lock (taken shared to call it).
    std::shared_mutex forget_lock;
    std::function<void(const char* path)> forget;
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

// After a settings change: drops the kernel's pages of every file whose
// rendering key is no longer the one `key_now` gives for its container and
// the recording's own settings it was served with; the files of recordings
// whose settings stayed as they were keep theirs.
void kernel_pages_forget_stale(
    kernel_pages& pages,
    const std::function<uint64_t(const std::string& container, const settings_overrides& own)>& key_now);

// Writes a rendering's bytes into the kernel's cache ahead of its reader
// (see `store`); true when the kernel took them, and they are then recorded
// as served with that key, so that the reader's open keeps them.
bool kernel_pages_push(kernel_pages& pages, const std::string& path, uint64_t key, uint64_t fingerprint,
                       const std::string& container, const settings_overrides& own, const uint8_t* header,
                       uint64_t header_size, const uint8_t* data, uint64_t data_size);

// Installs or (with an empty function) removes the way to push pages.
void kernel_pages_set_store(kernel_pages& pages, decltype(kernel_pages::store) store);

// Installs or (with an empty function) removes the way to drop pages.
void kernel_pages_set_forget(kernel_pages& pages, std::function<void(const char* path)> forget);
