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
#include <sys/stat.h>
#include <sys/types.h>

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

// Reads the index file at `path`: the last sound XREF block (read once, into
// the heap block returned), and `info` about the file. An XREF block whose
// size disagrees with its entry count is left out; a file larger than
// `max_size` bytes, a link, or a file whose owner is neither `trusted_owner`
// nor root is not read at all.
rvf_xref_header* rvf_read_index_at(const std::string& path, rvf_index_file* info, uint64_t max_size,
                                   uid_t trusted_owner);

// rvf_read_index_at for the index beside the recording, trusted when its
// owner is the recording's.
rvf_xref_header* rvf_read_index_file(const char* container_path, rvf_index_file* info, uint64_t max_size);

// The parse of an index file's bytes that rvf_read_index_file does: fills
// `info` (its mtime left zero), and returns the last sound XREF block (a heap
// block released with std::free) or nullptr.
rvf_xref_header* rvf_parse_index_file(byte_view file, rvf_index_file* info);

// The bytes of the set that blocks can lie in: each file's size, and for a
// file on disk no more than it has allocated.
uint64_t rvf_block_room(std::span<const byte_source> files);

// The largest index file that the open file set can have: one entry for
// every 16 bytes that blocks can lie in (the smallest block), the two header
// blocks, and room for other blocks before the XREF block. A larger file
// (garbage, a planted index for a sparse file) is not this set's index, and
// is never read into memory.
uint64_t rvf_index_size_limit(std::span<const byte_source> files);

enum class rvf_index_check {
    fits,       // the set's index as it is now
    foreign,    // another recording's, another set's, or older than a file
    damaged,    // this recording's, but its entries do not match the blocks
};

// Whether the index fits the open file set: its header block is the one
// this set's main file gives (the same recording, as many files as the set
// holds) and no file is newer than the index; then, with no more entries
// than blocks can lie in the set, every entry names a place inside a file of
// the set, each place once, with a known kind; and every audio entry is
// checked against the block it points to (an audio block of a sound size,
// in timestamp order, not overlapping another). Entries of the other kinds
// are checked against their blocks where those are read (frame_lookup.h).
// A source in memory has no modification time and counts as older than any
// index.
rvf_index_check rvf_check_index(const rvf_xref_header* xref, const rvf_index_file& info,
                                std::span<const byte_source> files);
bool rvf_index_fits_set(const rvf_xref_header* xref, const rvf_index_file& info,
                        std::span<const byte_source> files);

// Where an index was saved: beside the recording (as its owner, with no more
// permissions than the recording), in the daemon's own cache directory, or
// nowhere (kept in memory only).
enum class rvf_index_place { beside, cache, memory };

// The path of the recording's index in the daemon's cache directory (under
// $XDG_CACHE_HOME or ~/.cache, made 0700), named by the main file's device,
// inode, size and modification time; empty when there is no such directory.
std::string rvf_index_cache_path(const struct stat& main);

// Saves the index of the recording whose main file has the status `main`:
// beside it when its owner may write there, else (when `cache_too`) in the
// cache directory.
rvf_index_place rvf_index_saved_where(const char* container_path, const struct stat& main,
                                      const rvf_file_header* main_header, int count, const rvf_xref_header* xref,
                                      bool cache_too = true);

// Builds the index of the set and saves it; returns the index just built
// (also when it could not be saved), or nullptr when it could not be built.
// `place` (when given) tells where it went.
rvf_xref_header* rvf_build_index_kept(const char* container_path, std::span<const byte_source> files,
                                      rvf_index_place* place = nullptr);

// The index lookup of an open set: beside the recording when its owner (or
// root) made it and it fits, else the daemon's cached one, else built afresh
// and saved; a damaged one is rebuilt with one message. `place` tells where
// the index in use is kept.
rvf_xref_header* rvf_lookup_index_placed(const char* container_path, std::span<const byte_source> files,
                                         rvf_index_place* place, bool* built = nullptr);
