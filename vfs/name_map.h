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

void name_map_release();
