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
