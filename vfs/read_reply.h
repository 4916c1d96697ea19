// What a read answers: up to two pieces of bytes that are written to the
// kernel as they are, without a copy of ours. They point into a rendering's
// own buffers (held until the reply is written), or into the reading
// thread's scratch buffer, which holds bytes read or made for this reply.
#pragma once

#include <cstddef>
#include <sys/uio.h>

struct rendering;
struct mount_state;

struct read_reply {
    struct iovec parts[2] = {};
    int count = 0;
    rendering* held = nullptr;   // the rendering `parts` point into
};

// The calling thread's scratch buffer of at least `size` bytes; nullptr when
// it cannot grow that far. It lives until the thread's next read.
[[nodiscard]] char* read_scratch(size_t size);

// Total bytes of the reply.
[[nodiscard]] size_t read_reply_size(const read_reply& reply);

// Copies the reply's bytes to `out` (at most `size`); the bytes copied.
size_t read_reply_copy(const read_reply& reply, char* out, size_t size);

// Lets go of what the reply held, once it has been written.
void read_reply_done(mount_state& ms, read_reply& reply);
