// The index lookup every consumer uses, and the operations built on it. An
// index file is used only when someone the recording's owner trusts made it
// (the owner, root, or the daemon itself in its cache) and it fits the file
// set as it is now; a missing, damaged or stale one is built afresh. When the
// fresh index cannot be saved (read-only media, a full disk) it is still used
// for the lookup at hand.
#include "container/chunks.h"
#include "container/frame_index.h"
#include "container/index_file.h"
#include "container/recording.h"
#include "base/fs_identity.h"
#include "base/messages.h"

#include <sys/stat.h>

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

namespace {

// The status of the set's main file: its owner decides where its index may
// be written and whose index is trusted. A source in memory is the
// caller's own.
struct stat main_status(std::span<const byte_source> files)
{
    struct stat st{};
    if (files.empty() || files[0].fd < 0 || fstat(files[0].fd, &st) != 0) {
        st = {};
        fs_identity me = fs_identity_current();
        st.st_uid = me.uid;
        st.st_gid = me.gid;
        st.st_mode = S_IFREG | 0644;
    }
    return st;
}

}  // namespace

bool rvf_block_is_kind(const rvf_block_header& header, uint8_t kind)
{
    uint8_t actual = rvf_tag_is(header.block_type, "VIDF")   ? RVF_KIND_VIDF
                     : rvf_tag_is(header.block_type, "AUDF") ? RVF_KIND_AUDF
                                                             : RVF_KIND_OTHER;
    return actual == kind && !rvf_tag_is(header.block_type, "NULL") && header.block_size >= RVF_MIN_BLOCK_SIZE &&
           header.block_size <= RVF_MAX_BLOCK_SIZE;
}

rvf_xref_header* rvf_build_index_kept(const char* container_path, std::span<const byte_source> files,
                                      rvf_index_place* place)
{
    if (place)
        *place = rvf_index_place::memory;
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
    if (xref) {
        rvf_index_place saved = rvf_index_saved_where(container_path, main_status(files),
                                                      have_header ? &main_header : nullptr,
                                                      static_cast<int>(files.size()), xref);
        if (place)
            *place = saved;
    }
    return xref;
}

rvf_xref_header* rvf_lookup_index_placed(const char* container_path, std::span<const byte_source> files,
                                         rvf_index_place* place, bool* built)
{
    if (built)
        *built = false;
    struct stat main = main_status(files);
    uint64_t limit = rvf_index_size_limit(files);
    std::string beside = rvf_index_path(container_path);
    bool damaged = false;
    rvf_index_file info;
    rvf_xref_header* xref = rvf_read_index_at(beside, &info, limit, main.st_uid);
    if (xref) {
        rvf_index_check check = rvf_check_index(xref, info, files);
        if (check == rvf_index_check::fits) {
            *place = rvf_index_place::beside;
            return xref;
        }
        damaged = check == rvf_index_check::damaged;
        std::free(xref);
    }
    if (std::string cached = rvf_index_cache_path(main); !cached.empty()) {
        {
            // The cache is the daemon's own, read with its own identity.
            fs_identity_scope own(fs_identity_of_process());
            xref = own.failed ? nullptr : rvf_read_index_at(cached, &info, limit, fs_identity_of_process().uid);
        }
        if (xref) {
            rvf_index_check check = rvf_check_index(xref, info, files);
            if (check == rvf_index_check::fits && !damaged) {
                *place = rvf_index_place::cache;
                return xref;
            }
            if (check == rvf_index_check::damaged && !damaged) {
                damaged = true;
                beside = cached;
            }
            std::free(xref);
        }
    }
    if (damaged)
        msg_error("load_index: %s does not match the recording; rebuilding it\n", beside.c_str());
    if (built)
        *built = true;
    return rvf_build_index_kept(container_path, files, place);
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
    rvf_index_place place;
    return rvf_lookup_index_placed(container_path, files, &place);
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
