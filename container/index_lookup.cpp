// The index lookup every consumer uses, and the operations built on it. An
// index file is used only when it fits the file set as it is now; a missing,
// damaged or stale one is built afresh. When the fresh index cannot be saved
// (read-only media, a full disk) it is still used for the lookup at hand.
#include "container/chunks.h"
#include "container/frame_index.h"
#include "container/index_file.h"
#include "base/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t count_vidf(const rvf_xref_header* xref)
{
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    uint32_t frames = 0;
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        frames += e.kind == RVF_KIND_VIDF;
    }
    return frames;
}

}  // namespace

rvf_xref_header* rvf_build_index_kept(const char* container_path, FILE** files, int count)
{
    rvf_file_header main_header;
    bool have_header = std::fseek(files[0], 0, SEEK_SET) == 0 &&
                       std::fread(&main_header, 1, sizeof main_header, files[0]) == sizeof main_header;
    if (!have_header) {
        if (std::ferror(files[0]))
            msg_error("build_index: fread error: %s\n", std::strerror(errno));
        else
            msg_error("build_index: could not read main header\n");
    }
    rvf_xref_header* xref = make_index(files, count);
    if (xref)
        save_index(container_path, have_header ? &main_header : nullptr, count, xref);
    return xref;
}

void build_index(const char* container_path, FILE** files, int count)
{
    std::free(rvf_build_index_kept(container_path, files, count));
}

rvf_xref_header* rebuild_index(const char* container_path)
{
    int count = 0;
    FILE** files = load_chunks(container_path, &count);
    if (!files)
        return nullptr;
    rvf_xref_header* xref = rvf_build_index_kept(container_path, files, count);
    close_chunks(files, count);
    return xref;
}

rvf_xref_header* rvf_lookup_index_in_set(const char* container_path, FILE** files, int count)
{
    rvf_index_file info;
    rvf_xref_header* xref = rvf_read_index_file(container_path, &info, rvf_index_size_limit(files, count));
    if (xref && rvf_index_fits_set(xref, info, files, count))
        return xref;
    std::free(xref);
    return rvf_build_index_kept(container_path, files, count);
}

rvf_xref_header* rvf_lookup_index(const char* container_path)
{
    int count = 0;
    FILE** files = load_chunks(container_path, &count);
    if (!files)
        return nullptr;
    rvf_xref_header* xref = rvf_lookup_index_in_set(container_path, files, count);
    close_chunks(files, count);
    return xref;
}

uint32_t count_frames(const char* container_path)
{
    int count = 0;
    FILE** files = load_chunks(container_path, &count);
    if (!files)
        return 0;
    uint32_t frames = 0;
    rvf_xref_header* xref = rvf_lookup_index_in_set(container_path, files, count);
    if (xref) {
        frames = count_vidf(xref);
        std::free(xref);
        // An index that lists no frame (one written while the recording was
        // still being made, say) is replaced once by a fresh one.
        if (frames == 0 && (xref = rvf_build_index_kept(container_path, files, count))) {
            frames = count_vidf(xref);
            std::free(xref);
        }
    }
    close_chunks(files, count);
    return frames;
}
