// The container name map: under which virtual directory path each container
// was listed while containers are shown by display names, so that the
// producers of generated files find the container again. Entries live until
// teardown; their strings stay valid for the life of the mount.
#pragma once

// The "resolve" name of a container, formed from its base name and the
// recording date of frame 0; nullptr when frame 0 cannot be read.
char* resolve_display_name(const char* container_path, const char* base_name);

void name_map_add(const char* container_path, const char* virtual_dir_path);

// A heap copy of the container recorded for the virtual path, or nullptr.
char* name_map_find(const char* virtual_dir_path);

// The container shown as `component` in the virtual directory `parent_key`,
// whose real directory is `parent_real`: from the map, or else found by
// listing that directory (so display paths work without a prior listing,
// for example right after a fresh mount). A heap copy, or nullptr.
char* name_map_resolve(const char* parent_key, const char* parent_real, const char* component);

void name_map_release();
