// The one way every reader takes a block from a file, in two steps: the
// 16-byte generic header at the block's start, then the smaller of the
// block's size and the type's read size, from the block's start, into the
// record for that type. A block shorter than its record fills the record only
// that far; the rest keeps what it held.
#pragma once

#include "container/rvf_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Step 1: the generic header at `offset`. False when 16 bytes cannot be read.
bool rvf_read_block_header(FILE* file, uint64_t offset, rvf_block_header* header);

// Step 2: copies the smaller of `block_size` and `record_size` bytes from the
// block at `offset` into `record` and returns how many bytes it copied, which
// is less than asked for when the read fails or ends early. `record_size` is
// at most RVF_MAX_RECORD_SIZE.
size_t rvf_read_block(FILE* file, uint64_t offset, uint32_t block_size, void* record,
                      size_t record_size);

constexpr size_t RVF_MAX_RECORD_SIZE = 256;

template <typename T>
size_t rvf_read_record(FILE* file, uint64_t offset, uint32_t block_size, T* record)
{
    static_assert(sizeof(T) <= RVF_MAX_RECORD_SIZE);
    return rvf_read_block(file, offset, block_size, record, sizeof(T));
}

// The number of bytes step 2 reads for a block of `block_size` bytes.
inline size_t rvf_read_size(uint32_t block_size, size_t record_size)
{
    return block_size < record_size ? block_size : record_size;
}

// Seeks to an unsigned offset; false when the offset is beyond what a file
// offset can hold or the seek fails.
bool rvf_seek(FILE* file, uint64_t offset);
