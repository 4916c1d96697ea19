// What a recording precomputes at open so that the metadata of any frame is
// found without walking the index from its start: the index position of
// every frame's VIDF entry, and for every metadata kind the list of its
// blocks in index order with the bytes a record read takes from each.
//
// Collecting a frame's metadata applies, kind by kind, every block before
// the frame in index order, each overwriting as many leading bytes of the
// record as its read took. Byte j of the result therefore comes from the
// latest block whose read took more than j bytes. From the latest block
// before the frame, the chain of "the latest earlier block that took more"
// visits exactly the blocks that still show: at most one per read length, and
// it ends at a block that filled the whole record.
#pragma once

#include "container/chunks.h"
#include "container/frame_headers.h"

#include <cstdint>
#include <vector>

struct recording;

constexpr uint32_t RVF_NO_BLOCK = UINT32_MAX;

// The metadata kinds a frame keeps, in the order of frame_headers' records.
enum rvf_metadata_kind : int { RVF_META_RVFI, RVF_META_RTCI, RVF_META_IDNT, RVF_META_RAWI, RVF_META_EXPO,
                               RVF_META_LENS, RVF_META_WBAL, RVF_META_KINDS };

struct rvf_metadata_block {
    uint32_t entry;             // position of its entry in the index
    uint16_t file_number;
    uint16_t length;            // bytes its record read took at open
    uint64_t offset;
    uint32_t longer;            // the latest earlier block of its kind whose read took more, or RVF_NO_BLOCK
};

// An entry whose block header could not be read at open for an error.
struct rvf_unreadable_entry {
    uint32_t entry;
    int error;
};

struct rvf_frame_lookup {
    std::vector<uint32_t> vidf_entries;                     // frame n -> index position of its VIDF entry
    std::vector<rvf_metadata_block> blocks[RVF_META_KINDS];
    uint32_t first_whole_rawi = RVF_NO_BLOCK;               // entry of the first RAWI block read whole
    std::vector<rvf_unreadable_entry> unreadable;
    bool mismatch = false;      // an entry of kind 0 points to a frame, audio or NULL block, or to no sound block
};

// What a recording owns besides its plain members.
struct recording_files {
    rvf_file_set set;
    rvf_frame_lookup lookup;
};

// Fills `lookup` from the index of the open set, reading the head of every
// metadata block once; that read also checks the entry against its block.
void rvf_build_frame_lookup(const rvf_xref_header* xref, const rvf_file_set& set, rvf_frame_lookup* lookup);

// recording_frame_headers, with its messages printed only when `report`.
// The frame's entry is checked against its block when the block's header is
// read: when that is no VIDF block of a sound size, the recording's index is
// marked damaged (recording_index_mismatch) and the frame is not found.
bool rvf_collect_frame_headers(const recording& rec, uint32_t n, frame_headers* out, bool report);
