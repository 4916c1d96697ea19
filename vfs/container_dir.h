// A container's virtual directory: the listing of its generated files and
// sidecar entries, and the attributes of the generated files. Sizes follow
// from the frame metadata; nothing is rendered here.
#pragma once

#include <fuse.h>

// getattr of a path without a real counterpart: 0 or -2.
int generated_getattr(const char* path, struct stat* st);

// readdir of a container directory (`container` is its real path).
int container_readdir(const char* path, const char* container, void* buf, fuse_fill_dir_t filler);

// The DNG attribute cache: one attribute record per container, shared by
// every DNG name in it.
bool attr_cache_find(const char* container_path, struct stat* st);
void attr_cache_add(const char* container_path, const struct stat* st);
void attr_cache_release();

// True when the recording offers a WAV file (its main header says so).
bool container_has_audio(const char* container_path);
