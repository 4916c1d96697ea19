// The web interface thread: an HTTP server on the `port` setting that lists
// the recordings of the source directory and reads and changes the settings
// while the file system is mounted, for the owner of the token only.
#pragma once

#include "web/endpoints.h"
#include "web/preview_worker.h"

#include <chrono>
#include <list>
#include <string>
#include <thread>

struct MHD_Connection;
struct MHD_Daemon;
struct mount_state;

// Limits that keep a flood of slow connections from locking the owner out:
// a request's headers and body must arrive within request_seconds of the
// connection's start (or of the end of its previous request); a client
// address holds at most connections_per_address connections besides those
// being answered, and the server at most connection_limit in all. A new connection past either limit makes room
// by closing another connection (of its address, or of all) that is not
// being answered: first the one whose request has been arriving longest
// (a request line but never the end of its headers), then the one idle
// longest after an answer (a browser's kept-open connection, which it
// replaces as a matter of course), and only then the oldest that has not
// sent a request yet. So slow requests and idle connections give way to a
// client that asks, and a new connection whose request is on its way is
// the last to go; only when every other connection is being answered is
// the new one itself closed.
constexpr unsigned connections_per_address = 8;
constexpr unsigned connection_limit = 64;
constexpr unsigned request_seconds = 10;

// One open connection, as the server tracks it for those limits.
struct connection_record {
    struct MHD_Connection* connection = nullptr;
    int fd = -1;
    std::string address;                            // the client's address bytes, without the port
    std::chrono::steady_clock::time_point since;   // opened, or its last request answered
    bool requesting = false;                        // its request line came, the rest has not
    bool served = false;                            // idle after an answer
    bool answering = false;                         // a request of it is being answered
    bool closing = false;                           // shut down by the server; the library closes it next
};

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
