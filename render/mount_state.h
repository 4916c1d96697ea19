// Everything one mount keeps while it runs: the settings and every cache
// shared by the file-system operations, the renderers and the web interface.
// The lifecycle code makes one, hands it to the FUSE library as its private
// data and to the web thread, and destroys it once both have stopped; the
// destructor is the only teardown. Each member has its own lock.
#pragma once

#include "base/worker_pool.h"
#include "container/recording.h"
#include "corrections/focus_pixels.h"
#include "corrections/stripes.h"
#include "dualiso/ev_tables.h"
#include "outputs/wav_layout_cache.h"
#include "render/build_share.h"
#include "render/descriptor_share.h"
#include "render/generated_file.h"
#include "render/kernel_pages.h"
#include "render/name_map.h"
#include "render/own_settings.h"
#include "render/read_ahead.h"
#include "render/proxy.h"
#include "render/render_cache.h"
#include "render/time_code_origin.h"
#include "settings/settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

// One attribute record per container, shared by the DNG names of the frames
// that have its size (those that take their RAWI record from the same
// blocks), with what tells which DNG names exist: the frame count and the display name the
// listing used (under the naming scheme it was formed with).
struct dng_attrs {
    struct stat st;
    std::weak_ptr<const recording> rec;  // the recording they were made from (not kept open)
    uint32_t frames = 0;
    uint32_t run_begin = 0;             // the frames of that size: [run_begin, run_end)
    uint32_t run_end = 0;
    std::string display;
    int32_t name_scheme = 0;
};

struct dng_attr_cache {
    std::mutex lock;
    std::unordered_map<std::string, dng_attrs> by_container;
};

// The node ids the file system hands the kernel (made and used by vfs/).
struct node_table;

// Opens of a node of settings gone by, answered ESTALE so that the kernel
// looks the name up again, by path, with the time of the answer.
struct stale_opens {
    std::mutex lock;                // taken through sys_lock_guard
    std::unordered_map<std::string, uint64_t> answered;  // path -> CLOCK_MONOTONIC ms
};

struct mount_state {
    settings_record settings;
    stale_opens stale;
    std::atomic<bool> shutdown{false};  // set once the FUSE loop has returned; the web thread polls it
    mode_t sidecar_umask = 022;         // the file-creation mask the process started with
    bool direct_io = false;             // -o direct_io: the kernel keeps no pages of any file
    unsigned max_read = 0;              // -o max_read=N: the request size the mount was given
    // How long the kernel keeps names, attributes and names that do not
    // exist, in seconds (-o entry_timeout=, attr_timeout=, negative_timeout=).
    double entry_timeout = 1.0;
    double attr_timeout = 1.0;
    double negative_timeout = 0.0;
    // The names of the files whose bytes follow the settings (DNGs, the
    // proxy) lead to the node of their settings generation, and a change
    // drops them from the kernel: kept longer unless -o entry_timeout= says.
    double bound_entry_timeout = 60.0;
    // Root serving other users (-o allow_other): operations take the caller's
    // file-system identity; own_groups are the process's, put back after.
    bool shared = false;
    bool allow_other = false;           // other users reach the mount: their work is shared out
    // Requests are answered by one thread (-s): none may wait on the kernel
    // for a page that only the answer to another request unlocks.
    bool one_request_thread = false;
    std::vector<gid_t> own_groups;
    recording_table recordings;
    build_share builds;                 // recordings being opened, per user
    descriptor_share descriptors;       // descriptors of open real files, per user
    render_cache renderings;
    dng_attr_cache dng_attrs;
    name_map names;
    wav_layout_cache wav_layouts;
    time_code_notices time_codes;       // recordings without a clock, reported once
    proxy_ahead_queue proxy_ahead;      // proxy frames being rendered ahead
    stripe_records stripes;
    focus_map_cache focus_maps;
    dual_iso_tables dual_iso;
    open_file_table open_files;         // generated files open in the kernel
    own_settings_table own_settings;    // what each recording sets for itself
    kernel_pages kernel;                // what the kernel's page cache holds of them
    std::shared_ptr<node_table> nodes;  // the kernel's names for what the mount shows
    read_ahead_table ahead;             // players followed, frames asked of the workers
    // Last, so that its threads are joined before anything they use goes.
    worker_pool workers;                // render workers: frames ahead, row bands
};
