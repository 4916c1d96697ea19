// Collecting the metadata of one frame from the lookup its recording built
// at open: the frame's VIDF entry by its number, and for every metadata kind
// the blocks before it that still show (see frame_lookup.h). A frame's first
// read costs one read of its VIDF header and one of each kind's record,
// wherever the frame lies in the recording.
#include "container/frame_headers.h"

#include "base/messages.h"
#include "container/block_reader.h"
#include "container/frame_index.h"
#include "container/frame_lookup.h"
#include "container/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The position in this table is the kind number that kind_of_tag returns, so the tags, kind_sizes
// and the cases of record_of must all follow the order of the RVF_META constants.
constexpr const char* kind_tags[RVF_META_KINDS] = {"RVFI", "RTCI", "IDNT", "RAWI", "EXPO", "LENS", "WBAL"};
constexpr size_t kind_sizes[RVF_META_KINDS] = {sizeof(rvf_file_header), sizeof(rvf_rtci_block),
                                              sizeof(rvf_idnt_block),  sizeof(rvf_rawi_block),
                                              sizeof(rvf_expo_block),  sizeof(rvf_lens_block),
                                              sizeof(rvf_wbal_block)};
// Sizes the read buffers and bounds the chain in apply_kind. No stored block length exceeds it,
// because rvf_build_frame_lookup reads at most this many bytes per block; a larger record type
// would be cut short.
constexpr size_t largest_record = sizeof(rvf_rawi_block);

void* record_of(frame_headers* out, int kind)
{
    switch (kind) {
    case RVF_META_RVFI: return &out->file_header;
    case RVF_META_RTCI: return &out->rtci;
    case RVF_META_IDNT: return &out->idnt;
    case RVF_META_RAWI: return &out->rawi;
    case RVF_META_EXPO: return &out->expo;
    case RVF_META_LENS: return &out->lens;
    default: return &out->wbal;
    }
}

// Gives -1 for a tag outside the table, such as DEBG, and the lookup then leaves that block out.
int kind_of_tag(const char tag[4])
{
    for (int k = 0; k < RVF_META_KINDS; k++)
        if (rvf_tag_is(tag, kind_tags[k]))
            return k;
    return -1;
}

// Copies the entry out bytewise, so nothing depends on how the index is aligned in memory. The
// caller keeps i below entry_count.
rvf_xref_entry entry_at(const rvf_xref_header* xref, uint32_t i)
{
    rvf_xref_entry e;
    std::memcpy(&e, rvf_xref_entries(xref) + i, sizeof e);
    return e;
}

void report_read_error(const recording& rec, int error, bool report)
{
    if (report)
        msg_error("%s: rvf_get_frame_headers: fread error: %s\n", rec.path.c_str(), std::strerror(error));
}

// Applies to the record of `kind` the blocks before index position `limit`
// that still show, oldest first.
void apply_kind(const recording& rec, const std::vector<rvf_metadata_block>& blocks, uint32_t limit,
                void* record, bool report)
{
    // Blocks are stored in index order, so a binary search works. With blocks at entries 1, 5 and
    // 9 and a limit of 7, end points at 9 and the newest block that applies is the one at 5.
    auto end = std::lower_bound(blocks.begin(), blocks.end(), limit,
                                [](const rvf_metadata_block& b, uint32_t at) { return b.entry < at; });
    if (end == blocks.begin())
        return;
    // Each link leads to a strictly longer block, and lengths run from 0 to largest_record, so a
    // chain has at most largest_record + 1 links.
    uint32_t chain[largest_record + 1];
    size_t links = 0;
    for (uint32_t b = static_cast<uint32_t>(end - blocks.begin()) - 1; b != RVF_NO_BLOCK && links <= largest_record;
         b = blocks[b].longer)
        chain[links++] = b;
    // The chain was gathered newest first and is applied from its far end, so newer bytes
    // overwrite older ones. After a 64-byte block and then a 48-byte one, bytes 0 to 47 come from
    // the newer and 48 to 63 from the older.
    while (links > 0) {
        const rvf_metadata_block& block = blocks[chain[--links]];
        if (block.length == 0)
            continue;
        uint8_t bytes[largest_record];
        int64_t got = source_read(rec.files[block.file_number], block.offset, bytes, block.length);
        // A failed read leaves what the older, longer blocks wrote, and the newer ones are still
        // applied.
        if (got < 0) {
            report_read_error(rec, static_cast<int>(-got), report);
            continue;
        }
        std::memcpy(record, bytes, static_cast<size_t>(got));
    }
}

}  // namespace

// Makes one pass over the index, noting the position of each VIDF entry and reading each metadata
// block once for its tag and length. Record contents are not kept; apply_kind reads them again for
// the frame asked for.
void rvf_build_frame_lookup(const rvf_xref_header* xref, const rvf_file_set& set, rvf_frame_lookup* lookup)
{
    *lookup = rvf_frame_lookup();
    uint32_t count = static_cast<uint32_t>(set.count());
    std::vector<uint32_t> longer_stack[RVF_META_KINDS];
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e = entry_at(xref, i);
        // Entries of files outside the set are passed over, VIDF ones included, so frame numbers
        // count only frames whose file is open.
        if (e.file_number >= count)
            continue;
        if (e.kind == RVF_KIND_VIDF) {
            lookup->vidf_entries.push_back(i);
            continue;
        }
        if (e.kind != RVF_KIND_OTHER)
            continue;
        // The header and the largest record in one read.
        uint8_t bytes[largest_record];
        int64_t got = source_read(set.files[e.file_number], e.offset, bytes, sizeof bytes);
        if (got < 0) {
            // Kept with its index position, so that the error is reported for the frames that come
            // after it.
            lookup->unreadable.push_back({i, static_cast<int>(-got)});
            continue;
        }
        rvf_block_header header;
        if (static_cast<size_t>(got) < sizeof header)
            continue;
        std::memcpy(&header, bytes, sizeof header);
        if (!rvf_block_is_kind(header, RVF_KIND_OTHER)) {
            lookup->mismatch = true;
            continue;
        }
        int kind = kind_of_tag(header.block_type);
        if (kind < 0)
            continue;
        size_t wanted = rvf_read_size(header.block_size, kind_sizes[kind]);
        // A block cut off by the end of its file counts only for the bytes present.
        size_t length = std::min(wanted, static_cast<size_t>(got));
        std::vector<rvf_metadata_block>& blocks = lookup->blocks[kind];
        std::vector<uint32_t>& stack = longer_stack[kind];
        uint32_t index = static_cast<uint32_t>(blocks.size());
        // A new block hides every earlier one that is not longer. With lengths 64, 32 and 48, the
        // third removes the 32 and links to the 64. Removing equal lengths too keeps the lengths
        // along a chain strictly increasing.
        while (!stack.empty() && blocks[stack.back()].length <= length)
            stack.pop_back();
        blocks.push_back({i, e.file_number, static_cast<uint16_t>(length), e.offset,
                          stack.empty() ? RVF_NO_BLOCK : stack.back()});
        stack.push_back(index);
        // Holds an index position, not a position in blocks, because it is compared with a frame's
        // limit.
        if (kind == RVF_META_RAWI && length == wanted && lookup->first_whole_rawi == RVF_NO_BLOCK)
            lookup->first_whole_rawi = i;
    }
}

// Zeroes the output first, so fields that no block reaches read as 0. The result is true only when
// the frame is in the index and a whole RAWI block precedes it; a failed read of the VIDF header
// is reported but does not change the result.
bool rvf_collect_frame_headers(const recording& rec, uint32_t n, frame_headers* out, bool report)
{
    std::memset(out, 0, sizeof *out);
    if (!rec.detail)
        return false;
    const rvf_frame_lookup& lookup = rec.detail->lookup;
    const rvf_xref_header* xref = recording_index(rec);
    bool found = n < lookup.vidf_entries.size();
    // For a frame number past the end, the limit is the whole index, so the output still receives
    // the recording's last metadata although the result is false.
    uint32_t limit = found ? lookup.vidf_entries[n] : (xref ? xref->entry_count : 0);

    for (const rvf_unreadable_entry& u : lookup.unreadable)
        if (u.entry < limit)
            report_read_error(rec, u.error, report);
    for (int kind = 0; kind < RVF_META_KINDS; kind++)
        apply_kind(rec, lookup.blocks[kind], limit, record_of(out, kind), report);

    if (found) {
        rvf_xref_entry e = entry_at(xref, limit);
        out->file_number = e.file_number;
        out->vidf_offset = e.offset;
        // The header and the record in one read.
        uint8_t bytes[sizeof(rvf_vidf_header)];
        int64_t got = source_read(rec.files[e.file_number], e.offset, bytes, sizeof bytes);
        rvf_block_header header;
        if (got < 0) {
            report_read_error(rec, static_cast<int>(-got), report);
        } else if (static_cast<size_t>(got) >= sizeof header) {
            std::memcpy(&header, bytes, sizeof header);
            // The index calls this entry a frame but the file holds something else, so the
            // recording is told and the collection stops.
            if (!rvf_block_is_kind(header, RVF_KIND_VIDF)) {
                recording_index_mismatch(rec);
                return false;
            }
            size_t length = std::min(rvf_read_size(header.block_size, sizeof out->vidf), static_cast<size_t>(got));
            std::memcpy(&out->vidf, bytes, length);
        }
    }
    // Without a whole RAWI block the field stays RVF_NO_BLOCK, so this test relies on that value
    // never being below a limit.
    bool rawi_found = lookup.first_whole_rawi < limit;

    if (report) {
        if (!found)
            msg_error("%s: Error reading frame headers: vidf block for frame %d was not found\n", rec.path.c_str(),
                      static_cast<int>(n));
        else if (!rawi_found)
            msg_error("%s: Error reading frame headers: no rawi block was found\n", rec.path.c_str());
    }
    return found && rawi_found;
}

bool recording_frame_headers(const recording& rec, uint32_t n, frame_headers* out)
{
    return rvf_collect_frame_headers(rec, n, out, true);
}

// The first attempt is silent because a failure leads to a second one, which prints the messages;
// that way they appear once, and not at all if a rebuilt index cures the failure.
int rvf_get_frame_headers(const char* container_path, uint32_t n, frame_headers* out)
{
    recording_ref rec = recording_open(container_path);
    if (!rec)
        return 0;
    if (rvf_collect_frame_headers(*rec, n, out, false))
        return 1;
    if (rec->index_damaged.load())
        rec = recording_open_rebuilt(container_path);  // the index did not match: once more with a fresh one
    return rec && recording_frame_headers(*rec, n, out) ? 1 : 0;
}
