// A recording opened once and shared: the file set (main file and chunks)
// held open and read with pread, the checked index in memory, the frame
// count, and the metadata of frame 0 that listings need. Every consumer
// (listing, attributes, rendering, the WAV and the log, the web pages) works
// on one of these instead of reopening the files and rereading the index.
//
// A recording never changes once opened, so threads read it without locks.
// It remembers the identity of every file it read; when one of them changes
// (a chunk appears or goes, a file is replaced, grows or is touched), the
// table opens the recording afresh on its next use, and the index is checked
// (and rebuilt if needed) by the same rules as on the first open.
#pragma once

#include "base/byte_source.h"
#include "container/frame_headers.h"
#include "container/rvf_format.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

// What identifies the state of a file: a file replaced, grown, cut or
// touched has another one.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

bool operator==(const file_identity& a, const file_identity& b);

struct recording_files;  // the open descriptors and what the lookups precompute

struct recording {
    std::string path;                       // real path of the main file NAME.RVF
    std::vector<std::string> file_paths;    // the file set: main file, then chunks
    std::vector<byte_source> files;         // one per file, read with pread
    std::vector<file_identity> identities;  // one per file, as opened
    std::vector<uint8_t> index;             // the checked XREF block, header and entries
    uint32_t frame_count = 0;               // VIDF entries of the index
    bool has_main_header = false;
    rvf_file_header main_header{};          // the first 52 bytes of the main file
    bool has_audio = false;                 // the main header is an RVFI block with audio class 1
    bool has_frame0 = false;                // frame 0's metadata could be collected
    frame_headers frame0{};                 // collected silently at open; recording_frame_headers(rec, 0)
                                            // gives the same with its messages
    std::shared_ptr<recording_files> detail;  // owns the descriptors (closed with the last holder)
                                              // and where every frame's metadata lies
    // The one thing that changes after opening: whether the index is on disk.
    // An index that could not be saved (a full disk) is saved on a later use.
    mutable std::atomic<bool> index_saved{false};
};

using recording_ref = std::shared_ptr<const recording>;

// Opens the recording whose main file is `container_path`: the file set, the
// index (loaded and checked, or built and saved, with the messages of those
// steps), the frame count and frame 0's metadata. nullptr when the main file
// cannot be opened or no index can be had.
[[nodiscard]] recording_ref recording_open(const char* container_path);

// A recording over file bytes in memory (tests and fuzz targets feed these):
// `files` are the set, main file first, and `index` its XREF block, or
// nullptr to build one (nothing is saved). The bytes must outlive the
// recording; it has no file identities and is never current. nullptr when a
// source is not in memory, the set is empty or larger than 100 files, or the
// index is not sound.
[[nodiscard]] recording_ref recording_of_sources(const char* container_path, std::span<const byte_source> files,
                                                 const rvf_xref_header* index);

// The index as an XREF block (header and entries), or nullptr when empty.
const rvf_xref_header* recording_index(const recording& rec);

// True while every file of the set is as it was opened and no further chunk
// has appeared.
[[nodiscard]] bool recording_is_current(const recording& rec);

// The metadata of frame n, as collecting it from the index gives (the same
// record bytes and the same messages on failure), wherever the frame lies:
// one read of its VIDF header and about one of each metadata kind. True on
// success.
[[nodiscard]] bool recording_frame_headers(const recording& rec, uint32_t n, frame_headers* out);

// A number that changes with any file of the set (the identities of all of
// them, hashed): what a cache keyed by a recording's path adds to its key, so
// that a recording replaced under the same name is never served old bytes.
[[nodiscard]] uint64_t recording_fingerprint(const recording& rec);

// Saves the index once more when it is not on disk yet (it could not be
// written when the recording was opened).
void recording_save_index(const recording& rec);

// The process's open recordings, keyed by the exact real path of the main
// file. At most `max_recordings` are kept open, and their descriptors are
// bounded too; beyond that the least recently used is dropped from the table
// (it closes once its last holder lets go, never under a reader).
struct recording_table {
    std::mutex lock;
    size_t max_recordings = 64;
    size_t max_descriptors = 512;
    struct slot {
        std::string path;
        recording_ref rec;
        uint64_t last_use = 0;
    };
    std::vector<slot> slots;
    uint64_t clock = 0;
    // What opens a recording the table does not hold (recording_open when
    // none is set): the mount sets one that shares the opens among users.
    recording_ref (*open)(void* context, const char* container_path) = nullptr;
    void* open_context = nullptr;
};

// The open recording of `container_path`, opened (or reopened when its files
// changed) as needed; nullptr when it cannot be opened.
[[nodiscard]] recording_ref recording_get(recording_table& table, const char* container_path);

// Drops every recording from the table (teardown; holders keep theirs).
void recording_table_clear(recording_table& table);
