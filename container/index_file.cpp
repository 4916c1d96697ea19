// Saving and loading NAME.IDX. The file is written to a temporary file in the
// same directory and renamed into place, so a reader never sees a half-written
// index and two writers of the same index never interleave: the last rename
// wins and leaves one complete file. The temporary name ends in ".IDX" as
// well, so it is hidden wherever index files are. Loading reads the file
// whole and walks it through a bounds-checked view.
#include "container/index_file.h"

#include "container/block_reader.h"
#include "base/byte_view.h"
#include "container/chunks.h"
#include "container/frame_index.h"
#include "base/fs_identity.h"
#include "base/messages.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// An index file larger than any index could be (a header block and the
// largest XREF block) is not read.
constexpr uint64_t max_index_file_size = sizeof(rvf_file_header) + uint64_t{UINT32_MAX};

// Room for blocks other than the XREF block in an index file.
constexpr uint64_t other_blocks_room = uint64_t{1} << 20;

// Writes the bytes at `offset`, retrying short writes and interruptions.
bool write_all(int fd, const void* data, size_t size, off_t offset)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool xref_is_sound(const rvf_xref_header& xref)
{
    return xref.header.block_size >= sizeof(rvf_xref_header) &&
           (xref.header.block_size - sizeof(rvf_xref_header)) / sizeof(rvf_xref_entry) == xref.entry_count &&
           (xref.header.block_size - sizeof(rvf_xref_header)) % sizeof(rvf_xref_entry) == 0;
}

bool newer(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

rvf_file_header rvf_index_header(const rvf_file_header* main_header, int count)
{
    rvf_file_header header{};
    // Only a file header is copied: the first bytes of anything else (a
    // file that merely has a recording's name) never reach the index.
    if (main_header && rvf_tag_is(main_header->block_type, "RVFI"))
        header = *main_header;
    else
        std::memcpy(header.block_type, "RVFI", 4);
    header.block_size = sizeof header;
    header.file_number = static_cast<uint16_t>(count + 1);  // truncated to 16 bits as stored
    header.video_frame_count = 0;
    header.audio_frame_count = 0;
    return header;
}

std::string rvf_index_path(const char* container_path)
{
    std::string path(container_path);
    if (path.size() < 3)
        return {};
    path.replace(path.size() - 3, 3, "IDX");
    return path;
}

namespace {

// Writes header and XREF block to a temporary file in the index's directory,
// flushes it to disk and renames it into place, with the thread's identity.
// The file gets `mode` and no more. True when the index is in place.
bool write_index_file(const std::string& path, const rvf_file_header& header, const rvf_xref_header* xref,
                      mode_t mode)
{
    // Something else of that name (a FIFO, a directory, a link) is left alone.
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return false;
    std::string temp = path.substr(0, path.size() - 4) + ".XXXXXX.IDX";
    int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return false;
    // The header block, then the XREF block, each in one positioned write.
    bool written = fchmod(fd, mode) == 0 && write_all(fd, &header, sizeof header, 0) &&
                   write_all(fd, xref, xref->header.block_size, static_cast<off_t>(sizeof header)) &&
                   fsync(fd) == 0;
    written = (close(fd) == 0) && written;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The daemon's own directory for indexes it cannot keep beside their
// recordings: rvffs under the user's cache directory, made 0700 and used only
// while it is the process's own directory that nobody else may enter. Empty
// when there is none. Called with the process's identity.
std::string own_cache_directory()
{
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string dir;
        if (home && home[0] == '/') {
            dir = home;
        } else {
            long size = sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
            struct passwd pw, *found = nullptr;
            if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
                pw.pw_dir[0] != '/')
                return {};
            dir = pw.pw_dir;
        }
        base = dir + "/.cache";
        mkdir(base.c_str(), 0700);
    }
    std::string cache = base + "/rvffs";
    mkdir(cache.c_str(), 0700);
    struct stat st;
    if (lstat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0)
        return {};
    return cache;
}

// The name of a recording's index in the cache: its main file's device,
// inode, size and modification time.
std::string cache_name(const struct stat& main)
{
    char name[160];
    std::snprintf(name, sizeof name, "/%llx-%llx-%llx-%lld.%09ld.IDX", static_cast<unsigned long long>(main.st_dev),
                  static_cast<unsigned long long>(main.st_ino), static_cast<unsigned long long>(main.st_size),
                  static_cast<long long>(main.st_mtim.tv_sec), static_cast<long>(main.st_mtim.tv_nsec));
    return name;
}

bool has_recording_name(const char* path)
{
    size_t n = std::strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".RVF") == 0;
}

}  // namespace

std::string rvf_index_cache_path(const struct stat& main)
{
    fs_identity_scope own(fs_identity_of_process());
    if (own.failed)
        return {};
    std::string dir = own_cache_directory();
    return dir.empty() ? std::string() : dir + cache_name(main);
}

rvf_index_place rvf_index_saved_where(const char* container_path, const struct stat& main,
                                      const rvf_file_header* main_header, int count, const rvf_xref_header* xref,
                                      bool cache_too)
{
    std::string path;
    try {
        path = rvf_index_path(container_path);
    } catch (const std::bad_alloc&) {
        msg_error("save_index: malloc error (requested size %zu)\n", std::strlen(container_path) + 1);
        return rvf_index_place::memory;
    }
    rvf_file_header header = rvf_index_header(main_header, count);
    // Beside the recording only as its owner, where the owner may write, and
    // with no more permissions than the recording has; and only beside a file
    // with a recording's name (reached through a link, the target may have any
    // name, and its IDX name could be any file of the owner's).
    if (!path.empty() && has_recording_name(container_path)) {
        fs_identity_scope owner(fs_identity_of_user(main.st_uid, main.st_gid));
        if (!owner.failed && write_index_file(path, header, xref, main.st_mode & 0666))
            return rvf_index_place::beside;
    }
    // Otherwise in the daemon's own cache, for the daemon alone.
    if (!cache_too)
        return rvf_index_place::memory;
    fs_identity_scope own(fs_identity_of_process());
    if (own.failed)
        return rvf_index_place::memory;
    std::string dir = own_cache_directory();
    if (!dir.empty() && write_index_file(dir + cache_name(main), header, xref, 0600))
        return rvf_index_place::cache;
    return rvf_index_place::memory;
}

void save_index(const char* container_path, const rvf_file_header* main_header, int count,
                const rvf_xref_header* xref)
{
    struct stat main;
    if (fs_stat_following(container_path, &main) != 0) {
        // No recording to take an owner from: the caller's own write.
        main = {};
        main.st_uid = fs_identity_current().uid;
        main.st_gid = fs_identity_current().gid;
        main.st_mode = 0644;
    }
    (void)rvf_index_saved_where(container_path, main, main_header, count, xref);
}

namespace {

// Where the last sound XREF block of the bytes starts; fills `info` as
// rvf_parse_index_file does. False when there is none.
bool find_xref(byte_view file, rvf_index_file* info, size_t* at)
{
    *info = {};
    // A header block is one only when it says so: bytes of anything else are
    // never taken for the recording's header.
    info->has_header = file.get(0, info->header) && rvf_tag_is(info->header.block_type, "RVFI");

    bool found = false;
    size_t position = 0;
    rvf_block_header header;
    while (file.get(position, header)) {
        rvf_xref_header xref;
        if (rvf_tag_is(header.block_type, "XREF") && file.get(position, xref) && xref_is_sound(xref) &&
            file.has(position, xref.header.block_size)) {
            found = true;
            *at = position;
        }
        if (header.block_size == 0)
            break;
        position += header.block_size;
    }
    return found;
}

}  // namespace

rvf_xref_header* rvf_read_index_at(const std::string& path, rvf_index_file* info, uint64_t max_size,
                                   uid_t trusted_owner)
{
    *info = {};
    if (path.empty())
        return nullptr;
    // Opened without blocking and without following a link: a FIFO or a link
    // with the index's name is no index.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Only an index made by the recording's owner (or by root) is trusted:
    // one planted by anyone else who may write in the directory is not.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != trusted_owner && st.st_uid != 0) ||
        static_cast<uint64_t>(st.st_size) > std::min(max_size, max_index_file_size)) {
        close(fd);
        return nullptr;
    }
    // Read once into the block that becomes the XREF block: the header block
    // in front of it is moved away in place.
    size_t size = static_cast<size_t>(st.st_size);
    auto* bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!bytes) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    size_t at = 0;
    if (!find_xref(byte_view{bytes, got}, info, &at)) {
        std::free(bytes);
        return nullptr;
    }
    info->mtime = st.st_mtim;
    rvf_xref_header xref;
    std::memcpy(&xref, bytes + at, sizeof xref);
    std::memmove(bytes, bytes + at, xref.header.block_size);
    auto* block = static_cast<rvf_xref_header*>(std::realloc(bytes, xref.header.block_size));
    return block ? block : reinterpret_cast<rvf_xref_header*>(bytes);
}

rvf_xref_header* rvf_read_index_file(const char* container_path, rvf_index_file* info, uint64_t max_size)
{
    *info = {};
    std::string path;
    try {
        path = rvf_index_path(container_path);
    } catch (const std::bad_alloc&) {
        msg_error("load_index: malloc error (requested size %zu)\n", std::strlen(container_path) + 1);
        return nullptr;
    }
    struct stat main;
    uid_t owner = fs_stat_following(container_path, &main) == 0 ? main.st_uid : fs_identity_current().uid;
    return rvf_read_index_at(path, info, max_size, owner);
}

rvf_xref_header* rvf_parse_index_file(byte_view file, rvf_index_file* info)
{
    size_t at = 0;
    if (!find_xref(file, info, &at))
        return nullptr;
    rvf_xref_header xref{};
    if (!file.get(at, xref))
        return nullptr;
    auto* block = static_cast<rvf_xref_header*>(std::malloc(xref.header.block_size));
    if (block)
        file.copy(at, block, xref.header.block_size);
    return block;
}

rvf_xref_header* load_index(const char* container_path)
{
    rvf_index_file info;
    return rvf_read_index_file(container_path, &info, max_index_file_size);
}

uint64_t rvf_block_room(std::span<const byte_source> files)
{
    // Bytes a block can lie in: those the file has, and of a file on disk no
    // more than it has allocated (a sparse file's holes hold no blocks worth
    // listing many times over).
    uint64_t bytes = 0;
    for (const byte_source& file : files) {
        int64_t size = source_size(file);
        if (size <= 0)
            continue;
        uint64_t room = static_cast<uint64_t>(size);
        struct stat st;
        if (file.fd >= 0 && fstat(file.fd, &st) == 0)
            room = std::min(room, static_cast<uint64_t>(st.st_blocks) * 512);
        bytes += room;
    }
    return bytes;
}

uint64_t rvf_index_size_limit(std::span<const byte_source> files)
{
    return sizeof(rvf_file_header) + sizeof(rvf_xref_header) +
           rvf_block_room(files) / RVF_MIN_BLOCK_SIZE * sizeof(rvf_xref_entry) + other_blocks_room;
}

namespace {

// A listed block as the check needs it: where it lies and how long it is.
struct listed_block {
    uint64_t offset;
    uint32_t size;
    uint16_t file_number;
};

}  // namespace

rvf_index_check rvf_check_index(const rvf_xref_header* xref, const rvf_index_file& info,
                                std::span<const byte_source> files)
{
    int count = static_cast<int>(files.size());
    if (count < 1 || count > RVF_MAX_FILES || !info.has_header)
        return rvf_index_check::foreign;
    // An index carries the header of the recording it was built from (and
    // the size of its file set): one copied from another recording, or left
    // from before the main file was replaced, is not this recording's.
    rvf_file_header main_header;
    bool have_header = rvf_read_block(files[0], 0, sizeof main_header, &main_header, sizeof main_header) ==
                       sizeof main_header;
    rvf_file_header expected = rvf_index_header(have_header ? &main_header : nullptr, count);
    if (std::memcmp(&expected, &info.header, sizeof expected) != 0)
        return rvf_index_check::foreign;
    uint64_t sizes[RVF_MAX_FILES];
    for (int i = 0; i < count; i++) {
        struct stat st{};
        if (files[i].fd >= 0) {
            if (fstat(files[i].fd, &st) != 0 || newer(st.st_mtim, info.mtime))
                return rvf_index_check::foreign;
        } else {
            st.st_size = static_cast<off_t>(files[i].size);
        }
        sizes[i] = static_cast<uint64_t>(st.st_size);
    }
    // No more entries than blocks can lie in the bytes there are, before a
    // single one is read.
    if (xref->entry_count > rvf_block_room(files) / RVF_MIN_BLOCK_SIZE)
        return rvf_index_check::damaged;
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    try {
        // Every entry names a place in a file, and every place once (so no
        // block is read twice): offsets inside a file are below 2^48.
        {
            std::vector<uint64_t> places;
            places.reserve(xref->entry_count);
            for (uint32_t i = 0; i < xref->entry_count; i++) {
                rvf_xref_entry e;
                std::memcpy(&e, entries + i, sizeof e);
                if (e.file_number >= count || e.zero != 0 || e.kind > RVF_KIND_AUDF ||
                    sizes[e.file_number] < sizeof(rvf_block_header) ||
                    e.offset > sizes[e.file_number] - sizeof(rvf_block_header) || e.offset >= (uint64_t{1} << 48))
                    return rvf_index_check::damaged;
                places.push_back(uint64_t{e.file_number} << 48 | e.offset);
            }
            std::sort(places.begin(), places.end());
            if (std::adjacent_find(places.begin(), places.end()) != places.end())
                return rvf_index_check::damaged;
        }
        // The audio entries against the blocks they point to: audio blocks of
        // a sound size, in the order of their timestamps, none overlapping
        // another. (The other entries are checked where their blocks are
        // read anyway: those of kind 0 when the recording is opened, each
        // frame's when the frame is first read; frame_lookup.h.)
        std::vector<listed_block> blocks;
        uint64_t last_time = 0;
        for (uint32_t i = 0; i < xref->entry_count; i++) {
            rvf_xref_entry e;
            std::memcpy(&e, entries + i, sizeof e);
            if (e.kind != RVF_KIND_AUDF)
                continue;
            rvf_block_header header;
            if (!rvf_read_block_header(files[e.file_number], e.offset, &header) ||
                !rvf_block_is_kind(header, RVF_KIND_AUDF) || header.timestamp < last_time)
                return rvf_index_check::damaged;
            last_time = header.timestamp;
            blocks.push_back({e.offset, header.block_size, e.file_number});
        }
        std::sort(blocks.begin(), blocks.end(), [](const listed_block& a, const listed_block& b) {
            return a.file_number != b.file_number ? a.file_number < b.file_number : a.offset < b.offset;
        });
        for (size_t i = 1; i < blocks.size(); i++)
            if (blocks[i].file_number == blocks[i - 1].file_number &&
                blocks[i - 1].offset + blocks[i - 1].size > blocks[i].offset)
                return rvf_index_check::damaged;
    } catch (const std::bad_alloc&) {
        return rvf_index_check::damaged;
    }
    return rvf_index_check::fits;
}

bool rvf_index_fits_set(const rvf_xref_header* xref, const rvf_index_file& info,
                        std::span<const byte_source> files)
{
    return rvf_check_index(xref, info, files) == rvf_index_check::fits;
}
