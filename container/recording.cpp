// Opening a recording: the file set, the identity of each file as opened,
// the index by the lookup's rules, and what listings and renders need from
// it. An index that lists no frame (one written while the recording was
// still being made, say) is replaced once by a fresh one.
#include "container/recording.h"

#include "container/frame_index.h"
#include "container/frame_lookup.h"
#include "container/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// True when the recording's index file exists (saved whole: it is written
// to a temporary file and renamed into place).
bool index_file_present(const char* container_path)
{
    std::string index = rvf_index_path(container_path);
    struct stat st;
    return !index.empty() && stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct xref_free {
    void operator()(rvf_xref_header* x) const { std::free(x); }
};
using xref_ptr = std::unique_ptr<rvf_xref_header, xref_free>;

file_identity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the file that would extend the set exists and can be opened.
bool next_chunk_present(const recording& rec)
{
    std::string next = rvf_chunk_name(rec.path, static_cast<int>(rec.file_paths.size()));
    // Only a regular file would join the set (and nothing else is opened
    // to find out: a FIFO of that name would block).
    struct stat st;
    if (next.empty() || stat(next.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return access(next.c_str(), R_OK) == 0;
}

}  // namespace

bool operator==(const file_identity& a, const file_identity& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

namespace {

// What every recording derives from its open set and its index.
recording_ref complete(const char* container_path, std::shared_ptr<recording_files> files, xref_ptr xref,
                       std::vector<file_identity> identities)
{
    auto rec = std::make_shared<recording>();
    rec->path = container_path;
    rec->file_paths = files->set.paths;
    rec->files = files->set.files;
    rec->identities = std::move(identities);
    rec->frame_count = rvf_count_vidf(xref.get());
    const auto* bytes = reinterpret_cast<const uint8_t*>(xref.get());
    rec->index.assign(bytes, bytes + xref->header.block_size);

    rec->has_main_header = source_read_exact(rec->files[0], 0, &rec->main_header, sizeof rec->main_header);
    rec->has_audio = rec->has_main_header && rvf_tag_is(rec->main_header.block_type, "RVFI") &&
                     rec->main_header.audio_class == 1;

    rvf_build_frame_lookup(xref.get(), files->set, &files->lookup);
    rec->detail = std::move(files);
    rec->has_frame0 = rvf_collect_frame_headers(*rec, 0, &rec->frame0, false);
    return rec;
}

}  // namespace

recording_ref recording_open(const char* link_path)
{
    try {
        // A recording reached through a symlink is the one at its target:
        // its chunks and its index lie beside the target.
        std::string resolved = link_path;
        struct stat link;
        if (lstat(link_path, &link) == 0 && S_ISLNK(link.st_mode)) {
            std::unique_ptr<char, void (*)(void*)> target(realpath(link_path, nullptr), std::free);
            if (!target)
                return nullptr;
            resolved = target.get();
        }
        const char* container_path = resolved.c_str();
        auto files = std::make_shared<recording_files>();
        if (!load_chunks(container_path, &files->set))
            return nullptr;
        std::vector<file_identity> identities;
        for (const byte_source& file : files->set.files) {
            struct stat st;
            identities.push_back(fstat(file.fd, &st) == 0 ? identity_of(st) : file_identity{});
        }
        std::span<const byte_source> sources = files->set.sources();
        xref_ptr xref(rvf_lookup_index_with_frames(container_path, sources));
        if (!xref)
            return nullptr;
        recording_ref rec = complete(container_path, std::move(files), std::move(xref), std::move(identities));
        if (rec)
            rec->index_saved = index_file_present(container_path);
        return rec;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

recording_ref recording_of_sources(const char* container_path, std::span<const byte_source> files,
                                   const rvf_xref_header* index)
{
    if (files.empty() || files.size() > RVF_MAX_FILES)
        return nullptr;
    for (const byte_source& file : files)
        if (file.fd >= 0)
            return nullptr;
    if (index && (index->header.block_size < sizeof(rvf_xref_header) ||
                  (index->header.block_size - sizeof(rvf_xref_header)) / sizeof(rvf_xref_entry) < index->entry_count))
        return nullptr;
    try {
        auto owned = std::make_shared<recording_files>();
        for (size_t i = 0; i < files.size(); i++) {
            owned->set.paths.push_back(i == 0 ? std::string(container_path)
                                              : rvf_chunk_name(container_path, static_cast<int>(i)));
            owned->set.files.push_back(files[i]);
        }
        xref_ptr xref;
        if (index) {
            xref.reset(static_cast<rvf_xref_header*>(std::malloc(index->header.block_size)));
            if (xref)
                std::memcpy(xref.get(), index, index->header.block_size);
        } else {
            xref.reset(make_index(owned->set.sources()));
        }
        if (!xref)
            return nullptr;
        recording_ref rec = complete(container_path, std::move(owned), std::move(xref),
                                     std::vector<file_identity>(files.size()));
        if (rec)
            rec->index_saved = true;  // bytes in memory: nothing to save
        return rec;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const rvf_xref_header* recording_index(const recording& rec)
{
    if (rec.index.size() < sizeof(rvf_xref_header))
        return nullptr;
    return reinterpret_cast<const rvf_xref_header*>(rec.index.data());
}

uint64_t recording_fingerprint(const recording& rec)
{
    // FNV-1a over the identities' fields.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&](uint64_t value) {
        for (int i = 0; i < 8; i++) {
            hash ^= (value >> (8 * i)) & 0xff;
            hash *= 1099511628211ull;
        }
    };
    mix(rec.identities.size());
    for (const file_identity& id : rec.identities) {
        mix(static_cast<uint64_t>(id.device));
        mix(static_cast<uint64_t>(id.inode));
        mix(static_cast<uint64_t>(id.size));
        mix(static_cast<uint64_t>(id.mtime.tv_sec) * 1000000000ull + static_cast<uint64_t>(id.mtime.tv_nsec));
        mix(static_cast<uint64_t>(id.ctime.tv_sec) * 1000000000ull + static_cast<uint64_t>(id.ctime.tv_nsec));
    }
    return hash;
}

void recording_save_index(const recording& rec)
{
    const rvf_xref_header* xref = recording_index(rec);
    if (rec.index_saved.load() || !xref)
        return;
    save_index(rec.path.c_str(), rec.has_main_header ? &rec.main_header : nullptr, static_cast<int>(rec.files.size()),
               xref);
    rec.index_saved = index_file_present(rec.path.c_str());
}

bool recording_is_current(const recording& rec)
{
    for (size_t i = 0; i < rec.file_paths.size(); i++) {
        struct stat st;
        if (stat(rec.file_paths[i].c_str(), &st) != 0 || !(identity_of(st) == rec.identities[i]))
            return false;
    }
    return !next_chunk_present(rec);
}
