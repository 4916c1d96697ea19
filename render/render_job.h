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

struct render_job {
    mount_state* state = nullptr;
    recording_ref rec;
    uint32_t frame = 0;
    settings_snapshot settings;
    std::string reel;               // the DNG's virtual directory path
};

// The producer of DNG entries: the 65536-byte header and the frame's samples
// with the corrections the snapshot switches on, in their fixed order.
// 0, or a negated errno when the frame could not be rendered (the entry then
// holds no data).
[[nodiscard]] int process_frame(image_buffer* entry, const void* job);

// The producer of _PREVIEW.gif entries.
[[nodiscard]] int produce_gif_preview(image_buffer* entry, const void* job);
