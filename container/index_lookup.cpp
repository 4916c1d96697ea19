// The index lookup every consumer uses, and the operations built on it. An
// index file is used only when it fits the file set as it is now; a missing,
// damaged or stale one is built afresh. When the fresh index cannot be saved
// (read-only media, a full disk) it is still used for the lookup at hand.
#include "container/chunks.h"
#include "container/frame_index.h"
#include "container/index_file.h"
#include "container/recording.h"
#include "base/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t rvf_count_vidf(const rvf_xref_header* xref)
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

rvf_xref_header* rvf_build_index_kept(const char* container_path, std::span<const byte_source> files)
{
    rvf_file_header main_header;
    int64_t got = source_read(files[0], 0, &main_header, sizeof main_header);
    bool have_header = got == static_cast<int64_t>(sizeof main_header);
    if (!have_header) {
        if (got < 0)
            msg_error("build_index: fread error: %s\n", std::strerror(static_cast<int>(-got)));
        else
            msg_error("build_index: could not read main header\n");
    }
    rvf_xref_header* xref = make_index(files);
    if (xref)
        save_index(container_path, have_header ? &main_header : nullptr, static_cast<int>(files.size()), xref);
    return xref;
}

void build_index(const char* container_path, std::span<const byte_source> files)
{
    std::free(rvf_build_index_kept(container_path, files));
}

rvf_xref_header* rebuild_index(const char* container_path)
{
    rvf_file_set set;
    if (!load_chunks(container_path, &set))
        return nullptr;
    return rvf_build_index_kept(container_path, set.sources());
}

rvf_xref_header* rvf_lookup_index_in_set(const char* container_path, std::span<const byte_source> files)
{
    rvf_index_file info;
    rvf_xref_header* xref = rvf_read_index_file(container_path, &info, rvf_index_size_limit(files));
    if (xref && rvf_index_fits_set(xref, info, files))
        return xref;
    std::free(xref);
    return rvf_build_index_kept(container_path, files);
}

rvf_xref_header* rvf_lookup_index_with_frames(const char* container_path, std::span<const byte_source> files)
{
    rvf_index_file info;
    rvf_xref_header* xref = rvf_read_index_file(container_path, &info, rvf_index_size_limit(files));
    if (!xref || !rvf_index_fits_set(xref, info, files)) {
        std::free(xref);
        return rvf_build_index_kept(container_path, files);
    }
    if (rvf_count_vidf(xref) != 0)
        return xref;
    if (rvf_xref_header* fresh = rvf_build_index_kept(container_path, files)) {
        std::free(xref);
        return fresh;
    }
    return xref;
}

rvf_xref_header* rvf_lookup_index(const char* container_path)
{
    rvf_file_set set;
    if (!load_chunks(container_path, &set))
        return nullptr;
    return rvf_lookup_index_in_set(container_path, set.sources());
}

uint32_t count_frames(const char* container_path)
{
    recording_ref rec = recording_open(container_path);
    return rec ? rec->frame_count : 0;
}
