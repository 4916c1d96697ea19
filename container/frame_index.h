// The frame index: an XREF block listing every block of a recording by file,
// kind and offset in timestamp order, kept on disk as NAME.IDX beside the
// container (a copy of the main file's RVFI block followed by the XREF block).
#pragma once

#include "base/byte_source.h"
#include "container/rvf_format.h"

#include <cstdint>
#include <span>

// An XREF block in memory: the 24-byte header followed by its entries, one
// heap allocation released with std::free.
inline rvf_xref_entry* rvf_xref_entries(rvf_xref_header* xref)
{
    return reinterpret_cast<rvf_xref_entry*>(reinterpret_cast<uint8_t*>(xref) + sizeof(rvf_xref_header));
}
inline const rvf_xref_entry* rvf_xref_entries(const rvf_xref_header* xref)
{
    return reinterpret_cast<const rvf_xref_entry*>(reinterpret_cast<const uint8_t*>(xref) + sizeof(rvf_xref_header));
}

// Walks every file of the set (main file first) and returns the XREF block
// of all their blocks in timestamp order; nullptr when out of memory.
rvf_xref_header* make_index(std::span<const byte_source> files);
void save_index(const char* container_path, const rvf_file_header* main_header, int count,
                const rvf_xref_header* xref);
void build_index(const char* container_path, std::span<const byte_source> files);
rvf_xref_header* load_index(const char* container_path);
rvf_xref_header* rebuild_index(const char* container_path);

// The index lookup every consumer uses: the index file, else a fresh build.
// Returns nullptr when neither gives an index.
rvf_xref_header* rvf_lookup_index(const char* container_path);

// The same lookup for a caller that already holds the open file set; an index
// that does not fit the set as it is now (damaged or stale) is built afresh.
rvf_xref_header* rvf_lookup_index_in_set(const char* container_path, std::span<const byte_source> files);

// True when the block whose header this is may be listed with `kind`: a
// block of that kind (VIDF 1, AUDF 2, anything else but NULL 0) whose size
// a block may have.
bool rvf_block_is_kind(const rvf_block_header& header, uint8_t kind);

// The number of VIDF entries of an index.
uint32_t rvf_count_vidf(const rvf_xref_header* xref);

// The frame count of the recording, as recording_open finds it.
uint32_t count_frames(const char* container_path);
