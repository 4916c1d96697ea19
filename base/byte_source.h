// Where a parser's bytes come from: an open file read with pread (so threads
// share one descriptor without locks or a shared file position), or a block
// of memory (tests and fuzz targets feed bytes directly). A plain record; the
// owner of the descriptor or the memory keeps it alive while the source is in
// use.
#pragma once

#include <cstddef>
#include <cstdint>

struct byte_source {
    int fd = -1;                    // read with pread when >= 0
    const uint8_t* data = nullptr;  // otherwise these bytes
    uint64_t size = 0;              // length of `data`
};

inline byte_source byte_source_of_fd(int fd)
{
    byte_source s;
    s.fd = fd;
    return s;
}

inline byte_source byte_source_of_memory(const void* data, uint64_t size)
{
    byte_source s;
    s.data = static_cast<const uint8_t*>(data);
    s.size = size;
    return s;
}

// Reads up to `length` bytes at `offset` into `out`, retrying short reads and
// interruptions; returns the number of bytes read (fewer at the end of the
// source), or a negated error number.
[[nodiscard]] int64_t source_read(const byte_source& source, uint64_t offset, void* out, size_t length);

// True when exactly `length` bytes at `offset` were read.
[[nodiscard]] inline bool source_read_exact(const byte_source& source, uint64_t offset, void* out,
                                            size_t length)
{
    return source_read(source, offset, out, length) == static_cast<int64_t>(length);
}

// The current length of the source in bytes, or a negated error number.
[[nodiscard]] int64_t source_size(const byte_source& source);
