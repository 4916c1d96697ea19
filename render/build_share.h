// Opening recordings shared fairly among users. Opening one may mean
// building its index, which takes a while for a large file; the file-system
// operation that asked waits for it on its worker thread. So that one user's
// opens cannot hold every worker and stall everyone else, each user may
// have only a few opens running at once (the others wait for a turn), and
// only so many waiting; past that, that user's request answers EAGAIN
// at once. Two requests for the same file (a recording under two names, hard
// links) open it once: the second waits for the first and then takes what
// the table holds.
//
// The share opens every recording the mount's table opens (the table calls
// it), so every caller of recording_get is served this way.
#pragma once

#include "container/recording.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

struct mount_state;

struct build_share {
    std::mutex lock;
    std::condition_variable changed;
    int per_user_running = 2;   // opens of one user running at once
    int per_user_inside = 16;   // opens of one user running or waiting
    struct user_count {
        int running = 0;
        int inside = 0;
    };
    std::unordered_map<uid_t, user_count> users;
    std::vector<std::pair<dev_t, ino_t>> opening;  // files being opened now
    recording_ref (*opener)(const char* container_path) = recording_open;
};

// Makes the mount's recording table open recordings through the share.
void build_share_install(mount_state& ms);

// A mount only its owner reaches: no turns to share out (two requests for
// one file still open it once).
void build_share_for_one_user(build_share& share);

// The open recording of `container_path` for the request's user, as
// recording_get gives it. When there is none, `error` (when given) tells
// why: -EMFILE when the process ran out of descriptors, -EAGAIN when the
// user has too many opens under way, -ENOENT otherwise.
[[nodiscard]] recording_ref recording_for_request(mount_state& ms, const char* container_path,
                                                  int* error = nullptr);
