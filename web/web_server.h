// The web interface thread: an HTTP server on the `port` setting that lists
// the recordings of the source directory and reads and changes the settings
// while the file system is mounted.
#pragma once

// Called by the main thread once the FUSE library has set up (and perhaps
// forked), before the loop: opens the listening address and starts the web
// thread. Without them the file system runs without the web interface; only
// an address that cannot be bound is reported, with one line on stderr.
void web_server_start();

// Called at teardown after shutdown_flag is set: wakes the web thread, which
// otherwise sees the flag within a second, waits for it to leave its loop,
// then releases the server and the two resources it loaded.
void web_server_stop();
