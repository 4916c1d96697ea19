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

#include "base/worker_pool.h"
#include "settings/settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

struct rendering;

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
    // The mount point, while mounted, when the mount's own files may be read
    // through a detached copy of the mount (see kernel_pages_push); empty
    // otherwise. Set under forget_lock as `store` is.
    std::string mount_root;
    // Threads reading the mount's own files now, by thread id (under `lock`):
    // their opens fill the kernel's cache and are no player's.
    std::vector<pid_t> filling;
    std::atomic<bool> copies_refused{false};  // the process may not copy a mount: not tried again
    std::atomic<bool> fills_made{false};      // a file was read through a copy of the mount
    // The threads that read the mount's own files; last, so that they are
    // joined before what they use goes.
    worker_pool fillers;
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

// Writes a rendering's bytes into the kernel's cache ahead of its reader;
// true when the kernel took them, and they are then recorded as served with
// that key, so that the reader's open keeps them.
//
// Where the process may make a copy of a mount (open_tree), the mount reads
// the file itself: through a detached copy of the mount it opens the file
// and reads it (pread, never a mapping: see fill_through_mount), and the
// kernel fills its cache from the mount's read replies, pages it allocates
// many at a time. A page written by `store` (notify_store) is allocated,
// zeroed and listed one at a time, which makes it the slower way; it is the
// way left where no copy can be made.
// Reading through a copy, not through the mount point itself, never keeps
// the mount busy: an unmount goes through while such a read is under way,
// and the file system ends once it is done. The open names the file, so
// the kernel need not know the node before.
//
// `may_name`: the push may be the first to name the file to the kernel. A
// push that may not goes only to a node the kernel knows, through `store`.
// `held`: the rendering the bytes are in, held by the caller; a read through
// the mount holds it too until the kernel has the pages (without it the
// push writes them itself). Such a read is made on a filler thread: the
// push returns once it is queued.
bool kernel_pages_push(kernel_pages& pages, const std::string& path, uint64_t key, uint64_t fingerprint,
                       const std::string& container, const settings_overrides& own, const uint8_t* header,
                       uint64_t header_size, const uint8_t* data, uint64_t data_size, bool may_name = true,
                       rendering* held = nullptr);

// Installs or (with an empty function) removes the way to push pages.
void kernel_pages_set_store(kernel_pages& pages, decltype(kernel_pages::store) store);

// Sets (or, with an empty path, clears) the mount point that pushes read
// the mount's own files through; the filler threads start with the first.
void kernel_pages_set_mount_root(kernel_pages& pages, const std::string& mount_root);

// Lets the reads through the mount under way finish (once nothing answers
// the mount's requests, only after its connection is closed), drops those
// queued and joins the filler threads.
void kernel_pages_stop_fills(kernel_pages& pages);

// True once the mount has read one of its own files through a copy of it.
// Such a read still under way when the mount stops serving waits for a
// reply that never comes, until the mount's connection is closed: the end
// of the mount closes it (fuse_session_unmount) before it waits for the
// threads that read.
[[nodiscard]] bool kernel_pages_fills_made(kernel_pages& pages);

// True when thread `tid` of this process is reading the mount's own file to
// fill the kernel's cache (kernel_pages_push).
[[nodiscard]] bool kernel_pages_filling(kernel_pages& pages, pid_t tid);
