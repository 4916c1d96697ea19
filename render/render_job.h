// What a renderer needs to produce one generated file: the open recording,
// the frame, one snapshot of the settings taken when the rendering starts
// (so a frame never sees a setting change half-way), the directory name the
// DNG header records as its reel, and the mount's caches.
#pragma once

#include "container/recording.h"
#include "render/render_cache.h"
#include "settings/settings.h"

#include <cstdint>
#include <string>

struct mount_state;

// The recording and the reel are the caller's, held while the job lives; a
// job is made on every read, so it copies nothing it does not need.
struct render_job {
    mount_state* state = nullptr;
    const recording* rec = nullptr;
    uint32_t frame = 0;
    settings_snapshot settings;     // the mount's values with the recording's own in their place
    uint64_t key = 0;               // their rendering key (settings_rendering_key)
    const char* reel = "";          // the DNG's virtual directory path
};

// A job for a frame of `rec` with the settings as they are now: the mount's,
// with those the recording sets for itself (`own`) in their place.
[[nodiscard]] render_job render_job_now(mount_state& ms, const recording* rec, uint32_t frame, const char* reel,
                                        const settings_overrides& own = {});

// A job for a frame of `rec` with settings taken before (those an open file
// was opened with) and their rendering key.
[[nodiscard]] render_job render_job_with(mount_state& ms, const recording* rec, uint32_t frame, const char* reel,
                                         const settings_snapshot& settings, uint64_t key);

// The key of a rendering in the mount's cache: the file's path, the
// rendering key of the settings it was rendered with (no_generation for
// what no setting changes) and the recording's fingerprint, so that a
// rendering is never served for other settings or for a recording replaced
// under the same name, and a change that leaves a recording's settings as
// they were keeps its renderings. The path is everything before the first of the two last newlines.
std::string rendering_key(const std::string& path, uint64_t generation, uint64_t fingerprint);

// The producer of DNG entries: the 65536-byte header and the frame's samples
// with the corrections the snapshot switches on, in their fixed order.
// 0, or a negated errno when the frame could not be rendered (the entry then
// holds no data). Given to the cache bound to its job:
// `[&](rendering& r) { return process_frame(r, job); }`.
[[nodiscard]] int process_frame(rendering& entry, const render_job& job);

// The producer of _PREVIEW.gif entries.
[[nodiscard]] int produce_gif_preview(rendering& entry, const render_job& job);
