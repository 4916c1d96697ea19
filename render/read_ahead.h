// Rendering ahead of a player. A client that reads the frames of a recording
// in order (frame N opened after N-1, or read to its end) gets the next
// frames rendered on the render workers before it asks for them: two at
// first, one more with every frame that follows in order, up to `max_depth`,
// and two again after a jump. Each recording keeps a few such streams, so
// that readers playing different parts of it are each followed.
#pragma once

#include "render/generated_file.h"

#include <cstdint>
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
    std::mutex lock;
    std::unordered_map<std::string, std::vector<stream>> streams;  // by recording
    std::unordered_set<std::string> queued;  // rendering keys asked of the workers
    uint64_t clock = 0;
    int max_depth = 8;
    size_t max_queued = 16;
};

// A DNG of an open file was opened (`finished` false) or read to its end
// (true): follows the stream and asks the workers for the frames ahead.
void read_ahead_after(mount_state& ms, const generated_file& file, bool finished);
