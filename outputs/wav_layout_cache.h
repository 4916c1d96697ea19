// The WAV layouts of the mount's recordings, keyed by the exact container
// path. A layout is used only for the recording it was built from: one
// whose files have the same identities (device, inode, size, modification
// and change time). A recording reopened because its files changed gets a
// fresh layout; copying a whole WAV file thus walks the index once instead
// of once per read. The owner (the mount state) keeps one cache for the
// life of the mount.
#pragma once

#include "container/recording.h"
#include "outputs/wav_layout.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct wav_layout_cache {
    struct entry {
        std::string path;
        int random_number;                          // of the originator reference, kept for the entry's life
        std::vector<file_identity> identities;      // of the files the layout was built from
        std::shared_ptr<const wav_layout> layout;   // none once dropped for space
    };
    std::mutex lock;
    std::list<entry> entries;                       // newest first
    bool clock_time_reference = false;              // time codes from the camera clock; set before use
};

// The layout of the recording; nullptr when it has no index. The layout
// stays valid for the holder of the pointer.
std::shared_ptr<const wav_layout> wav_layout_get(wav_layout_cache& cache, const recording& rec);

// Forgets every layout (teardown; holders keep theirs).
void wav_layout_cache_clear(wav_layout_cache& cache);
