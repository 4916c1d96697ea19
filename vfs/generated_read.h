// Opening, reading and releasing generated files: DNG and GIF files through
// the mount's rendered-file cache, the WAV and the log computed on every
// read. The open file's generated_file travels in the file handle.
#pragma once

#include "vfs/read_reply.h"

#include <sys/types.h>

struct fuse_file_info;

struct mount_state;

#include <cstdint>

// A DNG opened through a node that belongs to the settings of rendering key
// `settings_generation` is refused with -ESTALE once its settings have
// another key; any_settings_generation opens it with the settings of now.
inline constexpr uint64_t any_settings_generation = UINT64_MAX;

// The settings generation of a proxy movie: the rendering key of its
// recording's settings and the proxy size, which its layout follows.
struct settings_overrides;
[[nodiscard]] uint64_t proxy_settings_key(mount_state& ms, const settings_overrides& own);

[[nodiscard]] int generated_open(mount_state& ms, const char* path, struct fuse_file_info* fi,
                                 uint64_t settings_generation = any_settings_generation);
[[nodiscard]] int generated_read(mount_state& ms, const char* path, size_t size, off_t offset,
                                 struct fuse_file_info* fi, read_reply* out);
int rvffs_release(mount_state& ms, const char* path, struct fuse_file_info* fi);
