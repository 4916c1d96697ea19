// The index file NAME.IDX on disk: its path, its reading with the header
// block that describes the file set it was built from, and the checks that
// decide whether a loaded index may be used for the file set at hand.
#pragma once

#include "base/byte_source.h"
#include "base/byte_view.h"
#include "container/rvf_format.h"

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

// The container path with its last three characters replaced by "IDX";
// empty for a path shorter than three characters.
std::string rvf_index_path(const char* container_path);

// The header block of the index of a set of `count` files: the main file's
// first 52 bytes with three fields changed (block size 52, file number
// count + 1, no frame counts), or a bare "RVFI" block when the main file is
// too short to have them.
rvf_file_header rvf_index_header(const rvf_file_header* main_header, int count);

// What the index file says besides its XREF block.
struct rvf_index_file {
    bool has_header;                // the file holds a 52-byte header block
    rvf_file_header header;         // its header block (file_number = files in the set + 1)
    timespec mtime;                 // the file's modification time
};

// Reads the index file: the last sound XREF block, and `info` about the file.
// An XREF block whose size disagrees with its entry count is left out, and a
// file larger than `max_size` bytes is not read at all.
rvf_xref_header* rvf_read_index_file(const char* container_path, rvf_index_file* info, uint64_t max_size);

// The parse of an index file's bytes that rvf_read_index_file does: fills
// `info` (its mtime left zero), and returns the last sound XREF block (a heap
// block released with std::free) or nullptr.
rvf_xref_header* rvf_parse_index_file(byte_view file, rvf_index_file* info);

// The largest index file that the open file set can have: one entry for
// every 16 bytes of its files (the smallest block), the two header blocks,
// and room for other blocks before the XREF block. A larger file (garbage,
// say) is not this set's index, and is never read into memory.
uint64_t rvf_index_size_limit(std::span<const byte_source> files);

// True when the index fits the open file set: its header block is the one
// this set's main file gives (the same recording, as many files as the set
// holds), no file is newer than the index, and every entry names a file of
// the set and a block header inside that file. A source in memory has no
// modification time and counts as older than any index.
bool rvf_index_fits_set(const rvf_xref_header* xref, const rvf_index_file& info,
                        std::span<const byte_source> files);

// Builds the index of the set and saves it; returns the index just built
// (also when it could not be saved), or nullptr when it could not be built.
rvf_xref_header* rvf_build_index_kept(const char* container_path, std::span<const byte_source> files);
