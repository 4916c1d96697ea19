// Collecting the metadata of one frame: the index is walked from its start up
// to the n-th VIDF entry, and each metadata block on the way overwrites the
// record of its kind, so every record ends up holding the latest block of its
// kind before the frame. Only headers and the bodies of the kept kinds are
// read; video and audio entries before the frame cost a count.
#include "container/frame_headers.h"

#include "container/block_reader.h"
#include "container/chunks.h"
#include "container/frame_index.h"
#include "base/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a metadata block into the record of its kind; true when it was a
// RAWI block read whole.
bool read_metadata(FILE* file, uint64_t offset, frame_headers* out)
{
    rvf_block_header header;
    if (!rvf_read_block_header(file, offset, &header))
        return false;
    const char* tag = header.block_type;
    uint32_t size = header.block_size;
    if (rvf_tag_is(tag, "RVFI"))
        rvf_read_record(file, offset, size, &out->file_header);
    else if (rvf_tag_is(tag, "RTCI"))
        rvf_read_record(file, offset, size, &out->rtci);
    else if (rvf_tag_is(tag, "IDNT"))
        rvf_read_record(file, offset, size, &out->idnt);
    else if (rvf_tag_is(tag, "RAWI"))
        return rvf_read_record(file, offset, size, &out->rawi) == rvf_read_size(size, sizeof out->rawi);
    else if (rvf_tag_is(tag, "EXPO"))
        rvf_read_record(file, offset, size, &out->expo);
    else if (rvf_tag_is(tag, "LENS"))
        rvf_read_record(file, offset, size, &out->lens);
    else if (rvf_tag_is(tag, "WBAL"))
        rvf_read_record(file, offset, size, &out->wbal);
    return false;
}

}  // namespace

int rvf_get_frame_headers(const char* container_path, uint32_t n, frame_headers* out)
{
    int count = 0;
    FILE** files = load_chunks(container_path, &count);
    if (!files)
        return 0;
    std::memset(out, 0, sizeof *out);
    rvf_xref_header* xref = rvf_lookup_index_in_set(container_path, files, count);
    if (!xref) {
        close_chunks(files, count);
        return 0;
    }

    bool found = false;
    bool rawi_found = false;
    uint32_t vidf_counter = 0;
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    for (uint32_t i = 0; i < xref->entry_count && !found; i++) {
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        if (e.file_number >= count)
            continue;
        FILE* file = files[e.file_number];
        if (e.kind == RVF_KIND_VIDF) {
            if (vidf_counter == n) {
                out->file_number = e.file_number;
                out->vidf_offset = e.offset;
                rvf_block_header header;
                if (rvf_read_block_header(file, e.offset, &header))
                    rvf_read_record(file, e.offset, header.block_size, &out->vidf);
                found = true;
            } else {
                vidf_counter++;
            }
        } else if (e.kind == RVF_KIND_OTHER) {
            rawi_found |= read_metadata(file, e.offset, out);
        }
        if (std::ferror(file)) {
            msg_error("%s: rvf_get_frame_headers: fread error: %s\n", container_path, std::strerror(errno));
            std::clearerr(file);
        }
    }

    if (!found)
        msg_error("%s: Error reading frame headers: vidf block for frame %d was not found\n", container_path,
                  static_cast<int>(n));
    else if (!rawi_found)
        msg_error("%s: Error reading frame headers: no rawi block was found\n", container_path);
    std::free(xref);
    close_chunks(files, count);
    return found && rawi_found;
}
