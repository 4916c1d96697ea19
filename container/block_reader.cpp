// Block reads through a bounds-checked view: the bytes a read delivered are
// the whole view, and the record takes only what the view holds.
#include "container/block_reader.h"

#include "base/byte_view.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Reads `wanted` bytes at `offset` (at most RVF_MAX_RECORD_SIZE) with `read`
// and copies what came through a view into `record`.
template <typename Read>
size_t read_into_record(Read&& read, uint64_t offset, size_t wanted, void* record, int* error)
{
    if (error)
        *error = 0;
    if (wanted == 0)
        return 0;
    uint8_t bytes[RVF_MAX_RECORD_SIZE];
    int64_t got = read(offset, bytes, wanted);
    if (got < 0) {
        if (error)
            *error = static_cast<int>(-got);
        return 0;
    }
    byte_view view{bytes, static_cast<size_t>(got)};
    view.copy(0, record, view.size);
    return view.size;
}

size_t wanted_of(uint32_t block_size, size_t record_size)
{
    return rvf_read_size(block_size, record_size < RVF_MAX_RECORD_SIZE ? record_size : RVF_MAX_RECORD_SIZE);
}

// `length` bytes at `offset` for a walk: from the window when it holds them
// all; else, when the blocks are small (this header lies close after the
// last one), from a fresh piece read at `offset` that holds them all; else
// by a read of just those bytes, as without the window.
int64_t walk_read(rvf_block_walk& walk, uint64_t offset, void* out, size_t length, bool header)
{
    const byte_source& source = *walk.source;
    if (source.fd < 0)
        return source_read(source, offset, out, length);
    if (offset >= walk.start && offset - walk.start <= walk.held && walk.held - (offset - walk.start) >= length) {
        std::memcpy(out, walk.bytes.data() + (offset - walk.start), length);
        if (header)
            walk.last_header = offset;
        return static_cast<int64_t>(length);
    }
    bool close_after = header && offset > walk.last_header && offset - walk.last_header < RVF_WALK_MIN_PIECE;
    if (header)
        walk.last_header = offset;
    walk.held = 0;
    if (!close_after) {
        walk.piece = 0;
        return source_read(source, offset, out, length);
    }
    // Small blocks, one after another: each piece twice the last.
    walk.piece = walk.piece * 2 < RVF_WALK_MIN_PIECE ? RVF_WALK_MIN_PIECE
                 : walk.piece * 2 < RVF_WALK_MAX_PIECE ? walk.piece * 2
                                                       : RVF_WALK_MAX_PIECE;
    try {
        if (walk.bytes.size() < walk.piece)
            walk.bytes.resize(walk.piece);
    } catch (const std::bad_alloc&) {
        return source_read(source, offset, out, length);
    }
    int64_t got = source_read(source, offset, walk.bytes.data(), walk.piece);
    if (got < static_cast<int64_t>(length))
        return source_read(source, offset, out, length);
    walk.start = offset;
    walk.held = static_cast<size_t>(got);
    std::memcpy(out, walk.bytes.data(), length);
    return static_cast<int64_t>(length);
}

}  // namespace

bool rvf_read_block_header(const byte_source& source, uint64_t offset, rvf_block_header* header, int* error)
{
    return rvf_read_block(source, offset, sizeof(rvf_block_header), header, sizeof(rvf_block_header), error) ==
           sizeof(rvf_block_header);
}

size_t rvf_read_block(const byte_source& source, uint64_t offset, uint32_t block_size, void* record,
                      size_t record_size, int* error)
{
    auto read = [&](uint64_t at, void* out, size_t n) { return source_read(source, at, out, n); };
    return read_into_record(read, offset, wanted_of(block_size, record_size), record, error);
}

rvf_block_walk rvf_walk_of(const byte_source& source)
{
    rvf_block_walk walk;
    walk.source = &source;
    return walk;
}

bool rvf_read_block_header(rvf_block_walk& walk, uint64_t offset, rvf_block_header* header, int* error)
{
    auto read = [&](uint64_t at, void* out, size_t n) { return walk_read(walk, at, out, n, true); };
    return read_into_record(read, offset, sizeof(rvf_block_header), header, error) == sizeof(rvf_block_header);
}

size_t rvf_read_block(rvf_block_walk& walk, uint64_t offset, uint32_t block_size, void* record, size_t record_size,
                      int* error)
{
    auto read = [&](uint64_t at, void* out, size_t n) { return walk_read(walk, at, out, n, false); };
    return read_into_record(read, offset, wanted_of(block_size, record_size), record, error);
}
