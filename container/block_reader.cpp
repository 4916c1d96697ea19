// Block reads through a bounds-checked view: the bytes a read delivered are
// the whole view, and the record takes only what the view holds.
#include "container/block_reader.h"

#include "base/byte_view.h"

#include <sys/types.h>

#include <cstdint>

bool rvf_seek(FILE* file, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool rvf_read_block_header(FILE* file, uint64_t offset, rvf_block_header* header)
{
    return rvf_read_block(file, offset, sizeof(rvf_block_header), header, sizeof(rvf_block_header)) ==
           sizeof(rvf_block_header);
}

size_t rvf_read_block(FILE* file, uint64_t offset, uint32_t block_size, void* record,
                      size_t record_size)
{
    uint8_t bytes[RVF_MAX_RECORD_SIZE];
    size_t wanted = rvf_read_size(block_size, record_size < sizeof bytes ? record_size : sizeof bytes);
    if (wanted == 0 || !rvf_seek(file, offset))
        return 0;
    byte_view view{bytes, std::fread(bytes, 1, wanted, file)};
    view.copy(0, record, view.size);
    return view.size;
}
