// A recording opened once and shared: the file set (main file and chunks)
// held open and read with pread, the checked index in memory, the frame
// count, and the metadata of frame 0 that listings need. Every consumer
// (listing, attributes, rendering, the WAV and the log, the web pages) works
// on one of these instead of reopening the files and rereading the index.
//
// A recording never changes once opened (but for two flags), so threads
// read it without locks. It remembers the identity of every file it read;
// when one of them changes (a chunk appears or goes, a file is replaced,
// grows or is touched), or its index turns out not to match a block, the
// table opens the recording afresh on its next use, and the index is checked
// (and rebuilt if needed) by the same rules as on the first open.
#pragma once

#include "base/byte_source.h"
#include "base/fs_identity.h"
#include "container/frame_headers.h"
#include "container/rvf_format.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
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

// Releases an XREF block (a heap block of std::malloc).
struct rvf_xref_block_free {
    void operator()(const rvf_xref_header* xref) const;
};
using rvf_xref_block = std::unique_ptr<const rvf_xref_header, rvf_xref_block_free>;

struct recording {
    std::string path;                       // real path of the main file NAME.RVF
    std::vector<std::string> file_paths;    // the file set: main file, then chunks
    std::vector<byte_source> files;         // one per file, read with pread
    std::vector<file_identity> identities;  // one per file, as opened
    rvf_xref_block index;                   // the checked XREF block, header and entries (held once)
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
    // Set once an entry of the index was found not to match its block (when
    // a frame was first read): the table then opens the recording afresh with
    // a new index.
    mutable std::atomic<bool> index_damaged{false};
};

using recording_ref = std::shared_ptr<const recording>;

// Opens the recording whose main file is `container_path`: the file set, the
// index (loaded and checked, or built and saved, with the messages of those
// steps), the frame count and frame 0's metadata. nullptr when the main file
// cannot be opened or no index can be had. Everything is opened with the
// thread's file-system identity; a symlink is followed by the rule of
// base/fs_identity.h (by a root identity with the rights of the link's
// owner), and the recording is the one at its target: its chunks and its
// index lie beside the target.
[[nodiscard]] recording_ref recording_open(const char* container_path);

// recording_open with an index built afresh (and saved), whatever index
// file there is.
[[nodiscard]] recording_ref recording_open_rebuilt(const char* container_path);

// Marks the recording's index as damaged and says so, once: "load_index:
// NAME.IDX does not match the recording; rebuilding it".
void recording_index_mismatch(const recording& rec);

// What a recording's name leads to now: the main file opened with the
// thread's identity (a symlink followed by the rule of base/fs_identity.h),
// its identity, and the path of the recording (the link's target for a
// link). `fd` is -1 and `error` set when the name cannot be opened (the
// caller may not read it, say) or is not a regular file.
struct rvf_resolved_main {
    int fd = -1;
    int error = 0;
    std::string path;
    file_identity identity;
    rvf_resolved_main() = default;
    rvf_resolved_main(rvf_resolved_main&& other) noexcept
        : fd(other.fd), error(other.error), path(std::move(other.path)), identity(other.identity)
    {
        other.fd = -1;
    }
    rvf_resolved_main(const rvf_resolved_main&) = delete;
    rvf_resolved_main& operator=(const rvf_resolved_main&) = delete;
    ~rvf_resolved_main();
};
// `named` is the lstat of the name, or nullptr when that failed.
[[nodiscard]] rvf_resolved_main rvf_resolve_main(const char* container_path, const struct stat* named);

// Work on the recording named `path` is done with the identity of the
// thread, except that a root identity follows a user's link as that user:
// then the whole recording (its chunks beside the target, its index) is
// opened so. While this lives the thread has that identity; `named` is the
// name's lstat (nullptr when that failed). `failed` when the switch could
// not be made: the work must then not be done.
struct rvf_work_scope {
    struct stat named_st {};
    const struct stat* named = nullptr;
    std::optional<fs_identity_scope> scope;
    bool failed = false;

    explicit rvf_work_scope(const char* path);
    rvf_work_scope(const rvf_work_scope&) = delete;
    rvf_work_scope& operator=(const rvf_work_scope&) = delete;
};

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

// The process's open recordings, keyed by the identity (device and inode)
// of the main file that a name leads to, never by the name itself: hard links
// of one file share one recording, and a name that leads elsewhere now (a
// symlink swapped) gets the recording it leads to. At most `max_recordings`
// are kept open, and their descriptors are bounded too; beyond that the least
// recently used is dropped from the table (it closes once its last holder
// lets go, never under a reader).
struct recording_table {
    std::mutex lock;
    size_t max_recordings = 64;
    size_t max_descriptors = 512;
    struct slot {
        std::string path;       // the name it was last opened by
        dev_t device = 0;       // the main file's identity
        ino_t inode = 0;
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

// The open recording that `container_path` leads to now, opened (or
// reopened when its files changed) as needed. The name is resolved afresh on
// every call with the thread's identity, and every file of the set is opened
// once more with it: nullptr when the caller may not read the recording or
// it cannot be opened.
[[nodiscard]] recording_ref recording_get(recording_table& table, const char* container_path);

// Drops every recording from the table (teardown; holders keep theirs).
void recording_table_clear(recording_table& table);
