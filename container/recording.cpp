// Opening a recording: the file set, the identity of each file as opened,
// the index by the lookup's rules, and what listings and renders need from
// it. An index that lists no frame (one written while the recording was
// still being made, say) is replaced once by a fresh one.
#include "container/recording.h"

#include "container/frame_index.h"
#include "container/frame_lookup.h"
#include "container/index_file.h"
#include "base/fs_identity.h"
#include "base/messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace {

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
    if (next.empty() || fs_stat_following(next.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    int fd = fs_open_following(next.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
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

    rec->has_main_header = source_read_exact(rec->files[0], 0, &rec->main_header, sizeof rec->main_header);
    rec->has_audio = rec->has_main_header && rvf_tag_is(rec->main_header.block_type, "RVFI") &&
                     rec->main_header.audio_class == 1;

    rvf_build_frame_lookup(xref.get(), files->set, &files->lookup);
    rec->index.reset(xref.release());
    rec->detail = std::move(files);
    rec->has_frame0 = rvf_collect_frame_headers(*rec, 0, &rec->frame0, false);
    return rec;
}

std::string path_of_descriptor(int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return {};
    return std::string(target, static_cast<size_t>(n));
}

}  // namespace

rvf_resolved_main rvf_resolve_main(const char* container_path, const struct stat* named)
{
    rvf_resolved_main out;
    out.path = container_path;
    bool is_link = named && S_ISLNK(named->st_mode);
    // A name that was no link is opened as it is (and not through a link put
    // there since).
    out.fd = is_link ? fs_open_following(container_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                     : open(container_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (out.fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat st;
    if (fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = EINVAL;
        close(out.fd);
        out.fd = -1;
        return out;
    }
    out.identity = identity_of(st);
    // Reached through a link: the recording is the one at the target, whose
    // chunks and index lie beside it.
    if (is_link) {
        out.path = path_of_descriptor(out.fd);
        if (out.path.empty()) {
            out.error = ENOENT;
            close(out.fd);
            out.fd = -1;
        }
    }
    return out;
}

rvf_resolved_main::~rvf_resolved_main()
{
    if (fd >= 0)
        close(fd);
}

rvf_work_scope::rvf_work_scope(const char* path)
{
    if (lstat(path, &named_st) == 0)
        named = &named_st;
    if (named && S_ISLNK(named->st_mode) && named->st_uid != 0 && fs_identity_is_root()) {
        scope.emplace(fs_identity_of_user(named->st_uid, named->st_gid));
        failed = scope->failed;
    }
}

namespace {

recording_ref open_recording(const char* link_path, bool fresh_index)
{
    try {
        rvf_work_scope work(link_path);
        if (work.failed)
            return nullptr;
        rvf_resolved_main main = rvf_resolve_main(link_path, work.named);
        if (main.fd < 0) {
            if (main.error != 0 && main.path == link_path)
                msg_error("load_chunks: fopen('%s') error: %s\n", link_path, std::strerror(main.error));
            return nullptr;
        }
        const char* container_path = main.path.c_str();
        auto files = std::make_shared<recording_files>();
        if (!load_chunks(container_path, &files->set))
            return nullptr;
        std::vector<file_identity> identities;
        for (const byte_source& file : files->set.files) {
            struct stat st;
            identities.push_back(fstat(file.fd, &st) == 0 ? identity_of(st) : file_identity{});
        }
        // The set is the file the name led to (not one swapped in since).
        if (identities[0].device != main.identity.device || identities[0].inode != main.identity.inode)
            return nullptr;
        std::span<const byte_source> sources = files->set.sources();
        rvf_index_place place = rvf_index_place::memory;
        bool built = fresh_index;
        xref_ptr xref(fresh_index ? rvf_build_index_kept(container_path, sources, &place)
                                  : rvf_lookup_index_placed(container_path, sources, &place, &built));
        if (!xref)
            return nullptr;
        // An index file that lists no frame (one written while the recording
        // was still being made, say) is replaced once; an index just built
        // is never built again.
        if (rvf_count_vidf(xref.get()) == 0 && !built) {
            if (xref_ptr fresh{rvf_build_index_kept(container_path, sources, &place)})
                xref = std::move(fresh);
        }
        std::shared_ptr<recording_files> kept = files;
        recording_ref rec = complete(container_path, std::move(files), std::move(xref), identities);
        // An entry that did not match its block when the lookups read it
        // (a metadata entry, frame 0's): the index is built afresh, once.
        if (rec && !fresh_index && (rec->detail->lookup.mismatch || rec->index_damaged.load())) {
            recording_index_mismatch(*rec);  // said once, also when frame 0's read said it already
            xref.reset(rvf_build_index_kept(container_path, sources, &place));
            if (!xref)
                return nullptr;
            rec = complete(container_path, std::move(kept), std::move(xref), std::move(identities));
        }
        if (rec)
            rec->index_saved = place == rvf_index_place::beside;
        return rec;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

recording_ref recording_open(const char* container_path)
{
    return open_recording(container_path, false);
}

recording_ref recording_open_rebuilt(const char* container_path)
{
    return open_recording(container_path, true);
}

void recording_index_mismatch(const recording& rec)
{
    if (rec.index_damaged.exchange(true))
        return;
    msg_error("load_index: %s does not match the recording; rebuilding it\n", rvf_index_path(rec.path.c_str()).c_str());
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

void rvf_xref_block_free::operator()(const rvf_xref_header* xref) const
{
    std::free(const_cast<rvf_xref_header*>(xref));
}

const rvf_xref_header* recording_index(const recording& rec)
{
    return rec.index.get();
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
    struct stat main;
    if (rec.files.empty() || rec.files[0].fd < 0 || fstat(rec.files[0].fd, &main) != 0)
        return;
    // Beside the recording only: a copy in the daemon's cache is there already.
    rvf_index_place place = rvf_index_saved_where(rec.path.c_str(), main, rec.has_main_header ? &rec.main_header : nullptr,
                                                  static_cast<int>(rec.files.size()), xref, false);
    rec.index_saved = place == rvf_index_place::beside;
}

bool recording_is_current(const recording& rec)
{
    for (size_t i = 0; i < rec.file_paths.size(); i++) {
        struct stat st;
        if (fs_stat_following(rec.file_paths[i].c_str(), &st) != 0 || !(identity_of(st) == rec.identities[i]))
            return false;
    }
    return !next_chunk_present(rec);
}
