// The buffers a frame decoder fills before it unpacks or reorders their
// contents: packed words read from the file, a compressed payload, LZMA
// output. They are allocated without zero-filling, since the decoder
// overwrites them; what a short read or a short stream leaves unwritten the
// decoder zeroes itself with staging_zero_from, so that no sample ever comes
// from stale memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

struct staging_buffer {
    std::unique_ptr<uint8_t[]> bytes;   // null when the allocation failed
    size_t size = 0;
};

// A buffer of `size` bytes with indeterminate contents.
inline staging_buffer staging_allocate(size_t size)
{
    staging_buffer b;
    b.bytes.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    if (b.bytes)
        b.size = size;
    return b;
}

// Zeroes the bytes from `filled` to the end of the buffer.
inline void staging_zero_from(staging_buffer& b, size_t filled)
{
    if (filled < b.size)
        std::memset(b.bytes.get() + filled, 0, b.size - filled);
}
