// A container's virtual directory: the listing of its generated files and
// sidecar entries, and the attributes of the generated files. Sizes follow
// from the frame metadata of the open recording; nothing is rendered here.
#pragma once

#include "vfs/mirror.h"

#include <cstdint>
#include <sys/stat.h>

struct mount_state;

// getattr of a path without a real counterpart: 0 or -ENOENT.
[[nodiscard]] int generated_getattr(mount_state& ms, const char* path, struct stat* st);

// readdir of a container directory (`container` is its real path).
[[nodiscard]] int container_readdir(mount_state& ms, const char* path, const char* container, void* buf,
                                    name_filler filler);

struct dng_attrs;

// The permission bits of a recording's directory, from those of its RVF file:
// read gives read and search, write gives write, for each class of user.
mode_t container_mode(mode_t rvf_mode);

// The frames [*begin, *end) of `rec` that take their RAWI record, and with
// it the size of their DNG, from the same blocks as `frame` (all of them in
// a recording with one RAWI block).
struct recording;
void dng_size_run(const recording& rec, uint32_t frame, uint32_t* begin, uint32_t* end);

// The DNG attribute cache: one attribute record per container, shared by
// the DNG names of the frames of its size run.
bool attr_cache_find(mount_state& ms, const char* container_path, dng_attrs* out);
void attr_cache_add(mount_state& ms, const char* container_path, const dng_attrs& attrs);
