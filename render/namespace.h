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

// Creates the sidecar directory of the container that a virtual path lies
// in, if it is missing.
void ensure_sidecar_dir(mount_state& ms, const char* virtual_path);
