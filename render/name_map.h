// The container name map: under which virtual directory path each container
// was listed while containers are shown by display names, so that the
// producers of generated files find the container again. Entries live as
// long as the mount.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>

struct mount_state;

// The display names of the containers of one real directory, unique in it
// (see folder_display_name), and what they were formed from.
struct folder_names {
    ino_t inode = 0;
    timespec mtime{};                   // of the directory: entries came or went
    int32_t name_scheme = 0;
    struct entry {
        std::string display;
        ino_t inode = 0;                // of the container entry: replaced in place
        timespec mtime{};
        off_t size = 0;
    };
    std::unordered_map<std::string, entry> by_file;  // file name -> its display name
};

struct name_map {
    std::mutex lock;
    std::unordered_map<std::string, std::string> containers;  // virtual directory key -> real path
    std::unordered_map<std::string, folder_names> folders;   // real directory -> its display names
};

// The "resolve" name of a container, formed from its base name and the
// recording date of frame 0; nullptr when frame 0 cannot be read.
char* resolve_display_name(mount_state& ms, const char* container_path, const char* base_name);

// The display name of a container while containers are shown by display
// names: the name of its scheme (`plain`, formed from the container alone),
// made unique in its directory. Where two containers would share a name, or
// a container would take the name of another entry there, the names differ
// by a suffix: among recordings of one owner the one with the shortest
// file name (then the first in byte order) keeps the name and the others are NAME-2, NAME-3, ...; when the owners differ
// (or another entry holds the name) each recording is NAME-uUID, UID its
// owner's, so that no name ever leads to another owner's recording. False
// when the container is not an entry of its directory.
bool folder_display_name(mount_state& ms, const char* container_path,
                         std::string (*plain)(mount_state&, const char*), std::string* display);

// Records an entry, replacing an older one for the same virtual path (the
// latest listing tells which container a name shows).
void name_map_add(name_map& map, const char* container_path, const char* virtual_dir_path);

// A heap copy of the container recorded for the virtual path, or nullptr.
char* name_map_find(name_map& map, const char* virtual_dir_path);

// The container shown as `component` in the virtual directory `parent_key`,
// whose real directory is `parent_real`: from the map, or else found by
// listing that directory (so display paths work without a prior listing,
// for example right after a fresh mount). A heap copy, or nullptr.
char* name_map_resolve(mount_state& ms, const char* parent_key, const char* parent_real, const char* component);
