// The rules that map a virtual path of the mounted tree to what it denotes:
// a file or directory of the source directory, a container shown as a
// directory, a generated file inside a container directory (a DNG frame, the
// WAV, the log, the GIF preview), or a file in the container's sidecar
// directory NAME.RVD. Only "/" separates components of a virtual path, as for
// the kernel, which checks permissions component by component: a backslash
// is an ordinary character of a name.
// Real paths are formed with "/", and no "." or ".." component of a virtual
// path ever becomes part of one, so nothing outside the source directory is
// reachable.
//
// Helpers that return char* give heap texts that the caller releases with
// std::free; nullptr is "none".
#pragma once

struct mount_state;

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

bool has_suffix(const char* text, const char* suffix);
bool is_container_path(const char* path);

char* copy_string(const char* text);
char* concat_string(const char* a, const char* b);
// a, the platform's separator, b.
char* concat_string3(const char* a, const char* b);
char* join_path(const char* base, const char* name);


// True when no component of the path is "." or "..".
bool virtual_path_is_safe(const char* path);

// Walks the virtual path from the left and stops at the first prefix that
// names a container. On success *container is its real path and *rest what
// follows it (both heap texts).
bool split_container_path(mount_state& ms, const char* virtual_path, char** container, char** rest);

// When `name` could be a chunk file NAME.Rnn of a recording NAME.RVF: true,
// with the length of "NAME.R" and the chunk number nn (00 to 98).
bool chunk_name_parts(const char* name, size_t* prefix_length, int* number);

// The rule behind is_recording_chunk, over any way of telling which names
// exist: exists(name, is_main) for each name it needs (the main file must be
// a regular file where that can be told).
bool is_chunk_of_a_recording(const std::string& name, const std::function<bool(const std::string&, bool)>& exists);

// True when the real file is a chunk of a recording beside it: NAME.RVF is a
// regular file there (its last two letters in any case) and the chunks
// before it, NAME.R00 on, all exist, as the recording's file set takes them.
bool is_recording_chunk(const char* real_path);

// The real path a virtual path stands for, or nullptr for a generated file
// (and for a path that would leave the source directory, and for a chunk
// file, which belongs to its recording's directory).
char* map_real_path(mount_state& ms, const char* virtual_path);

// The real container of a generated file's virtual path, or nullptr.
char* find_container(mount_state& ms, const char* virtual_path);

// The sidecar directory of a container path: everything from its last "."
// replaced by ".RVD".
char* sidecar_dir_of(const char* container_path);

// The display name of a directory entry that is a container; false otherwise.
bool container_display_name(mount_state& ms, const char* real_path, char** display_name);

// The frame index encoded in a generated DNG name.
int frame_number_of(const char* name);

// The base name of a container path: its file name up to its first ".".
std::string container_base_name(const char* container_path);

// Sidecars named after a generated file of their container (FRAME.dng.xmp,
// FRAME.dng.pp3, FRAME.xmp, NAME.wav.xmp, ...) follow the frame's name: they
// are kept under the name of the default scheme, whose display name is the
// base name, and shown under the current scheme's.
//
// When `name` is named after a generated file of a container shown as
// `from` (FROM_nnnnnn. or FROM. followed by more), the same name with `to`
// in place of `from`; otherwise `name` as it is.
std::string rename_after_display(const std::string& name, const std::string& from, const std::string& to);

// The name under which the entry shown as `shown` at the top of a
// container directory is kept in the sidecar directory: under the base name
// when it is named after a generated file; but where only `shown` itself
// exists (kept so by earlier versions, under another scheme's name), that
// one. `exists` tells whether a name exists in the sidecar directory.
std::string sidecar_stored_name(mount_state& ms, const char* container_path, const std::string& shown,
                                const std::function<bool(const std::string&)>& exists);
