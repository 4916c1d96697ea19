// The file set of a recording: the main file NAME.RVF (position 0) and its
// contiguous chunks NAME.R00 .. NAME.R98 (positions 1 .. 99), all open
// read-only as descriptors that threads read with pread.
#pragma once

#include "base/byte_source.h"

#include <span>
#include <string>
#include <vector>

constexpr int RVF_MAX_FILES = 100;

// An open file set; its descriptors close when it is destroyed.
struct rvf_file_set {
    std::vector<std::string> paths;     // as opened, main file first
    std::vector<byte_source> files;     // one per path, read with pread

    rvf_file_set() = default;
    rvf_file_set(rvf_file_set&& other) noexcept;
    rvf_file_set& operator=(rvf_file_set&& other) noexcept;
    rvf_file_set(const rvf_file_set&) = delete;
    rvf_file_set& operator=(const rvf_file_set&) = delete;
    ~rvf_file_set();

    int count() const { return static_cast<int>(files.size()); }
    std::span<const byte_source> sources() const { return files; }
};

// The path of the file at position `position` (1 .. 99 for the chunks) of
// the set of `container_path`: its last two characters replaced by the chunk
// number; empty when the path is too short to have chunks.
std::string rvf_chunk_name(const std::string& container_path, int position);

// Opens the set into `set`; false (and an empty set) when the main file
// cannot be opened.
[[nodiscard]] bool load_chunks(const char* container_path, rvf_file_set* set);
