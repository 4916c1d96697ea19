// Building the frame index: one walk over every file of the set that reads
// only block headers (and the file header of each file), then a stable sort
// of all entries by timestamp. Equal timestamps keep file order, then
// position order, so the file headers (all given timestamp 0) come first.
#include "container/frame_index.h"

#include "container/block_reader.h"
#include "base/messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct index_entry {
    uint64_t timestamp;
    uint64_t offset;
    uint16_t file_number;
    uint16_t kind;
};

// The most entries whose XREF block size still fits its 32-bit field.
constexpr size_t max_entries = (UINT32_MAX - sizeof(rvf_xref_header)) / sizeof(rvf_xref_entry);

uint16_t kind_of(const rvf_block_header& header)
{
    if (rvf_tag_is(header.block_type, "VIDF"))
        return RVF_KIND_VIDF;
    if (rvf_tag_is(header.block_type, "AUDF"))
        return RVF_KIND_AUDF;
    return RVF_KIND_OTHER;
}

// Walks file j from its start, appending an entry for every block up to the
// end of the file, a corrupt block size or a file header of another recording.
// The walk covers the bytes the file held when it began (a file that grows
// meanwhile cannot keep it going), so it visits at most one block per 16 of
// them, and reads them in large pieces.
void walk_file(const byte_source& file, int j, uint64_t& group_id, std::vector<index_entry>& entries)
{
    int64_t size = source_size(file);
    const uint64_t end = size >= 0 ? static_cast<uint64_t>(size) : UINT64_MAX;
    rvf_block_walk walk = rvf_walk_of(file);
    uint64_t position = 0;
    while (entries.size() < max_entries && position < end && end - position >= sizeof(rvf_block_header)) {
        rvf_block_header header;
        int error = 0;
        if (!rvf_read_block_header(walk, position, &header, &error)) {
            if (error)
                msg_error("make_index: File #%d, %zu bytes read, fread error: %s\n", j, size_t{0},
                          std::strerror(error));
            return;
        }
        if (header.block_size < RVF_MIN_BLOCK_SIZE || header.block_size > RVF_MAX_BLOCK_SIZE) {
            msg_error("make_index: Invalid header size: %d bytes at 0x%08llX\n",
                      static_cast<int>(header.block_size), static_cast<unsigned long long>(position));
            return;
        }
        uint64_t timestamp = header.timestamp;
        if (rvf_tag_is(header.block_type, "RVFI")) {
            rvf_file_header file_header{};
            if (rvf_read_record(walk, position, header.block_size, &file_header) !=
                rvf_read_size(header.block_size, sizeof file_header))
                return;
            if (file_header.file_number == 0)
                group_id = file_header.group_id;
            else if (file_header.group_id != group_id)
                return;
            timestamp = 0;
        }
        if (!rvf_tag_is(header.block_type, "NULL"))
            entries.push_back({timestamp, position, static_cast<uint16_t>(j), kind_of(header)});
        position += header.block_size;
    }
}

}  // namespace

rvf_xref_header* make_index(std::span<const byte_source> files)
{
    std::vector<index_entry> entries;
    try {
        uint64_t group_id = 0;
        for (size_t j = 0; j < files.size(); j++)
            walk_file(files[j], static_cast<int>(j), group_id, entries);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const index_entry& a, const index_entry& b) { return a.timestamp < b.timestamp; });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }

    size_t size = sizeof(rvf_xref_header) + entries.size() * sizeof(rvf_xref_entry);
    auto* xref = static_cast<rvf_xref_header*>(std::malloc(size));
    if (!xref)
        return nullptr;
    std::memset(xref, 0, sizeof *xref);
    std::memcpy(xref->header.block_type, "XREF", 4);
    xref->header.block_size = static_cast<uint32_t>(size);
    xref->entry_count = static_cast<uint32_t>(entries.size());
    rvf_xref_entry* out = rvf_xref_entries(xref);
    for (size_t i = 0; i < entries.size(); i++) {
        rvf_xref_entry e;
        e.file_number = entries[i].file_number;
        e.zero = 0;
        e.kind = static_cast<uint8_t>(entries[i].kind);
        e.offset = entries[i].offset;
        std::memcpy(out + i, &e, sizeof e);
    }
    return xref;
}
