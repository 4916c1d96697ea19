// The container name map: under which virtual directory path each container
// was listed while containers are shown by display names, so that the
// producers of generated files find the container again. Entries live as
// long as the mount.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

struct mount_state;

struct name_map {
    std::mutex lock;
    std::unordered_map<std::string, std::string> containers;  // virtual directory key -> real path
};

// The "resolve" name of a container, formed from its base name and the
// recording date of frame 0; nullptr when frame 0 cannot be read.
char* resolve_display_name(mount_state& ms, const char* container_path, const char* base_name);

void name_map_add(name_map& map, const char* container_path, const char* virtual_dir_path);

// A heap copy of the container recorded for the virtual path, or nullptr.
char* name_map_find(name_map& map, const char* virtual_dir_path);

// The container shown as `component` in the virtual directory `parent_key`,
// whose real directory is `parent_real`: from the map, or else found by
// listing that directory (so display paths work without a prior listing,
// for example right after a fresh mount). A heap copy, or nullptr.
char* name_map_resolve(mount_state& ms, const char* parent_key, const char* parent_real, const char* component);
