// What each recording sets for itself in its sidecar directory's rvffs.conf
// (settings/recording_conf.h), kept per recording with the identity of the
// file it was read from. A look at an open reads the file again only when
// it changed (another inode, size, modification or change time), so a hand
// edit, a write through the mount or a write of the web interface is seen
// at the next open, without a remount. The lines a version of the file does
// not take are told once, when that version is first read.
#pragma once

#include "settings/recording_conf.h"
#include "settings/settings.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>

struct mount_state;

inline constexpr const char* own_settings_name = "rvffs.conf";

struct own_settings_table {
    struct entry {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{}, ctime{};
        settings_overrides own;
    };
    std::mutex lock;
    std::unordered_map<std::string, entry> by_container;  // by the container's real path
};

// The real path of a container's settings file: NAME.RVD/rvffs.conf.
[[nodiscard]] std::string own_settings_path(const std::string& container_path);

// The recording's own settings as its file holds them now, read with the
// calling thread's identity (a caller who may not read the file gets the
// mount's settings). No file, or none readable: nothing set.
[[nodiscard]] settings_overrides own_settings_now(mount_state& ms, const std::string& container_path);

// The values a rendering of the recording uses: the mount's now, with the
// recording's own in their place; and their rendering key.
[[nodiscard]] settings_values effective_settings(const mount_state& ms, const settings_overrides& own);
[[nodiscard]] uint64_t effective_settings_key(const mount_state& ms, const settings_overrides& own);

// Writes `own` as the recording's settings file, with the calling thread's
// identity: into a new file beside it, then renamed over it, so that a
// reader sees the old file or the new one, never a part. The sidecar
// directory is made when missing (never followed when it is a link). A
// recording that sets nothing gets an empty file. 0, or a negated errno
// (-EACCES when the caller may not write there).
[[nodiscard]] int own_settings_write(mount_state& ms, const std::string& container_path, const settings_overrides& own);
