// A generated file of a container directory as an open file: what its name
// denotes (the kind, the recording, the frame), resolved once in `open` and
// kept in the file handle, so that reads go straight to the rendering. The
// mount keeps every open one in a table, so that those whose release never
// comes (the mount was detached with files open) go with the mount.
#pragma once

#include "container/recording.h"
#include "render/render_cache.h"
#include "settings/settings.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct mount_state;

enum class generated_kind { dng, wav, log, gif, proxy };

struct generated_file {
    generated_kind kind = generated_kind::dng;
    std::string path;               // the virtual path: the key of its rendering
    std::string reel;               // the virtual directory path (the DNG's reel name)
    recording_ref rec;              // nullptr when the recording cannot be opened
    int open_error = 0;             // then why: -EMFILE, -EAGAIN or -ENOENT (recording_for_request)
    uint32_t frame = 0;
    uint64_t fingerprint = 0;       // of the recording, part of its renderings' keys
    std::string container;          // the container's real path, as named
    settings_overrides own;         // what the recording set for itself when the file was opened
    // The settings a DNG was opened with, and their rendering key: every read
    // of the open file is served from one rendering made with them, so that
    // a change of the settings while it is open never mixes two renderings.
    bool opened = false;
    settings_snapshot opened_settings;
    uint64_t opened_key = 0;
    // An open file holds its recording's descriptors, counted for this user.
    uid_t holder = 0;
    size_t held_descriptors = 0;
    // The rendering this open file pinned, and the rendering key of the
    // settings it was made with (no_generation for the preview); later reads
    // with those settings take it without building its key or looking it up.
    mutable std::mutex pin_lock;
    mutable rendering* pinned = nullptr;
    mutable uint64_t pinned_generation = 0;
    // Opened by the mount itself, to fill the kernel's cache ahead of a
    // player (kernel_pages_push): no player follows it.
    bool fills_kernel = false;
};

struct open_file_table {
    std::mutex lock;
    std::unordered_map<const generated_file*, std::unique_ptr<generated_file>> files;
};

// Keeps `file` in the table; the returned pointer identifies it until
// open_file_take. nullptr when the table cannot grow.
[[nodiscard]] const generated_file* open_file_keep(open_file_table& table, std::unique_ptr<generated_file> file);

// Takes the file out of the table (its release); nullptr when it is not there.
std::unique_ptr<generated_file> open_file_take(open_file_table& table, const generated_file* file);

// The kind of a generated name by its suffix; false for any other name.
bool generated_kind_of(const char* name, generated_kind* kind);

// True when the recording offers a WAV file (its main header says so); from
// the main file's header when there is no open recording.
bool recording_offers_wav(const recording* rec, const char* container_path);

// The frame of a DNG name as the listing forms it: DISPLAY_nnnnnn.dng, six
// digits; false for any other name.
bool dng_name_frame(const char* name, const std::string& display, uint32_t* frame);

// True when `name` is a name the listing of the container shows: the WAV
// (only with audio), the log, the preview, or a DNG of a frame the recording
// has. Fills the kind, the frame, and the display name the listing uses.
[[nodiscard]] bool listed_generated_name(mount_state& ms, const char* container_path, const recording* rec,
                                         const char* name, generated_kind* kind, uint32_t* frame,
                                         std::string* display);

// What the virtual path of a generated file denotes; false when the path is
// not a name that the listing of its container directory shows, or when its
// recording could not be opened for want of descriptors or of the user's
// share of opens (`open_error` then tells which).
[[nodiscard]] bool resolve_generated(mount_state& ms, const char* path, generated_file* out);
