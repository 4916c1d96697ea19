// The web interface thread: an HTTP server on the `port` setting that lists
// the recordings of the source directory and reads and changes the settings
// while the file system is mounted, for the owner of the token only.
#pragma once

#include "web/connection_limits.h"
#include "web/endpoints.h"
#include "web/preview_worker.h"

#include <list>
#include <string>
#include <thread>

struct MHD_Daemon;
struct mount_state;

// The server of one mount: its daemon, its thread, the pipe that wakes it,
// its preview workers and its open connections (touched by the web thread
// only).
struct web_server {
    struct MHD_Daemon* daemon = nullptr;
    std::thread thread;
    int wake_pipe[2] = {-1, -1};
    web_context context;
    preview_workers previews;
    std::list<connection_record> connections;
    std::string token_file;         // written at start, removed at stop; empty when none
};

// Called by the main thread once the FUSE library has set up (and perhaps
// forked), before the loop: opens the listening address, writes the token
// file and starts the web thread. Without them the file system runs without
// the web interface; only an address that cannot be bound is reported, with
// one line on stderr.
void web_server_start(web_server& server, mount_state& ms);

// Called at teardown after the mount's shutdown flag is set: wakes the web
// thread, which otherwise sees the flag within a second, waits for it to
// leave its loop, then releases the server, the token file and the
// resources it loaded.
void web_server_stop(web_server& server);
