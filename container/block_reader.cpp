// Block reads through a bounds-checked view: the bytes a read delivered are
// the whole view, and the record takes only what the view holds.
#include "container/block_reader.h"

#include "base/byte_view.h"

#include <cstdint>

bool rvf_read_block_header(const byte_source& source, uint64_t offset, rvf_block_header* header, int* error)
{
    return rvf_read_block(source, offset, sizeof(rvf_block_header), header, sizeof(rvf_block_header), error) ==
           sizeof(rvf_block_header);
}

size_t rvf_read_block(const byte_source& source, uint64_t offset, uint32_t block_size, void* record,
                      size_t record_size, int* error)
{
    if (error)
        *error = 0;
    uint8_t bytes[RVF_MAX_RECORD_SIZE];
    size_t wanted = rvf_read_size(block_size, record_size < sizeof bytes ? record_size : sizeof bytes);
    if (wanted == 0)
        return 0;
    int64_t got = source_read(source, offset, bytes, wanted);
    if (got < 0) {
        if (error)
            *error = static_cast<int>(-got);
        return 0;
    }
    byte_view view{bytes, static_cast<size_t>(got)};
    view.copy(0, record, view.size);
    return view.size;
}
