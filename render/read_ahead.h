// Rendering ahead of a player. A client that reads the frames of a recording
// in order (frame N opened after N-1, or read to its end) gets the next
// frames rendered on the render workers before it asks for them. After a
// first open or a jump one frame is rendered ahead while a worker is idle;
// every frame that then follows in order adds two to the depth, up to four
// more than the number of runners, at least `max_depth`, so that a player
// of frames that take long to decode soon has every processor busy. Each recording keeps a few such streams, so that
// readers playing different parts of it are each followed. The frames asked
// for wait in one queue, oldest first, which at most as many runners as the
// cache has slots for work ahead take in turn: a frame that finds every slot
// busy waits for the next one instead of being dropped.
#pragma once

#include "render/generated_file.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mount_state;

struct read_ahead_table {
    struct stream {
        uint32_t last = 0;          // the newest frame of the stream
        uint32_t ahead_to = 0;      // frames up to this one were asked for
        int depth = 2;
        uint64_t used = 0;
    };
    // A frame asked of the workers, waiting for a runner.
    struct pending_frame {
        recording_ref rec;
        std::string path;           // its virtual path
        std::string reel;
        std::string queued_key;     // its rendering key when it was asked for
        uint32_t frame = 0;
        uint64_t fingerprint = 0;
        settings_overrides own;
        std::string container;
        int tries = 0;              // attempts that found no slot free
        bool player_moved = false;  // the stream went on to a next frame since it began
    };
    std::mutex lock;
    std::unordered_map<std::string, std::vector<stream>> streams;  // by recording
    std::unordered_set<std::string> queued;  // rendering keys waiting or being rendered
    std::deque<pending_frame> pending;       // waiting, oldest first
    unsigned runners = 0;                    // runners on the workers now
    uint64_t clock = 0;
    int max_depth = 8;
    size_t max_queued = 16;
    // Frames rendered ahead whose node the kernel did not know yet (the
    // player had not looked their names up), by virtual path: pushed at the
    // first open of the name, before the open is answered. Bounded: the
    // oldest go first.
    struct unpushed_frame {
        uint64_t settings_key = 0;
        uint64_t fingerprint = 0;
        std::string container;
        settings_overrides own;
        uint64_t added = 0;
    };
    std::unordered_map<std::string, unpushed_frame> unpushed;
    size_t max_unpushed = 64;
};

// A DNG of an open file was opened (`finished` false) or read to its end
// (true): follows the stream and asks the workers for the frames ahead. At
// an open, a frame rendered ahead before the kernel knew its node is pushed
// into the kernel's cache first, so that the client's reads, which cannot
// come before the open is answered, find its pages.
void read_ahead_after(mount_state& ms, const generated_file& file, bool finished);

// Writes the DNG of `path` rendered with the settings of key `settings_key`,
// when the cache has it ready, into the kernel's cache of its node, so that
// its reads are answered by the kernel without a request; only a node the
// kernel knows (looked up, not forgotten) takes pages, and a file whose
// pages the kernel was given already is left.
enum class push_result {
    pushed,         // the kernel took the bytes
    nothing,        // nothing to push: no page cache, the kernel has them, or no rendering ready
    not_taken,      // the kernel did not take them (it knows no such node yet)
};
// `may_name` as for kernel_pages_push: only frames ahead of a player that
// has moved on at least once are named to the kernel by the push.
push_result push_rendered(mount_state& ms, const std::string& path, uint64_t settings_key, uint64_t fingerprint,
                          const std::string& container, const settings_overrides& own, bool may_name = false);

// The kernel looked up `path`, a DNG with the settings of key
// `settings_key`: a frame rendered ahead for it is kept for the open that
// follows, which pushes it (see read_ahead_after).
void read_ahead_looked_up(mount_state& ms, const std::string& path, uint64_t settings_key);
