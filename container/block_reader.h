// The one way every reader takes a block from a file, in two steps: the
// 16-byte generic header at the block's start, then the smaller of the
// block's size and the type's read size, from the block's start, into the
// record for that type. A block shorter than its record fills the record only
// that far; the rest keeps what it held.
#pragma once

#include "base/byte_source.h"
#include "container/rvf_format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Step 1: the generic header at `offset`. False when 16 bytes cannot be read;
// `error` (when given) then receives the error number of a failed read, or 0
// when the source simply ends.
bool rvf_read_block_header(const byte_source& source, uint64_t offset, rvf_block_header* header,
                           int* error = nullptr);

// Step 2: copies the smaller of `block_size` and `record_size` bytes from the
// block at `offset` into `record` and returns how many bytes it copied, which
// is less than asked for when the read fails or ends early (`error` as for
// step 1). `record_size` is at most RVF_MAX_RECORD_SIZE.
size_t rvf_read_block(const byte_source& source, uint64_t offset, uint32_t block_size, void* record,
                      size_t record_size, int* error = nullptr);

constexpr size_t RVF_MAX_RECORD_SIZE = 256;

template <typename T>
size_t rvf_read_record(const byte_source& source, uint64_t offset, uint32_t block_size, T* record,
                       int* error = nullptr)
{
    static_assert(sizeof(T) <= RVF_MAX_RECORD_SIZE);
    return rvf_read_block(source, offset, block_size, record, sizeof(T), error);
}

// The number of bytes step 2 reads for a block of `block_size` bytes.
inline size_t rvf_read_size(uint32_t block_size, size_t record_size)
{
    return block_size < record_size ? block_size : record_size;
}

// A walk from block to block through one file, reading a file of many small
// blocks in large pieces instead of one read per block: while the blocks are
// small (each header lies within a page of the one before), every piece read
// is twice the last, up to a megabyte; over large blocks the walk reads each
// header on its own, as a plain read would. The reads give the same bytes
// and the same results as the reads of a source above: a read the window
// cannot serve whole (the end of the file, a failing read) is made on its
// own, as it would be without the window.
struct rvf_block_walk {
    const byte_source* source = nullptr;
    std::vector<uint8_t> bytes;      // the window: the file's bytes from `start`
    uint64_t start = 0;
    size_t held = 0;                 // bytes of the window read
    size_t piece = 0;                // size of the last piece read
    uint64_t last_header = UINT64_MAX;  // where the last header was read
};

constexpr size_t RVF_WALK_MIN_PIECE = 4096;
constexpr size_t RVF_WALK_MAX_PIECE = 1 << 20;

[[nodiscard]] rvf_block_walk rvf_walk_of(const byte_source& source);

bool rvf_read_block_header(rvf_block_walk& walk, uint64_t offset, rvf_block_header* header, int* error = nullptr);
size_t rvf_read_block(rvf_block_walk& walk, uint64_t offset, uint32_t block_size, void* record, size_t record_size,
                      int* error = nullptr);

template <typename T>
size_t rvf_read_record(rvf_block_walk& walk, uint64_t offset, uint32_t block_size, T* record, int* error = nullptr)
{
    static_assert(sizeof(T) <= RVF_MAX_RECORD_SIZE);
    return rvf_read_block(walk, offset, block_size, record, sizeof(T), error);
}
