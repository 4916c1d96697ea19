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
#include "base/messages.h"

#include <fcntl.h>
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

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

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
    if (main_header)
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

void save_index(const char* container_path, const rvf_file_header* main_header, int count,
                const rvf_xref_header* xref)
{
    std::string path;
    try {
        path = rvf_index_path(container_path);
    } catch (const std::bad_alloc&) {
        msg_error("save_index: malloc error (requested size %zu)\n", std::strlen(container_path) + 1);
        return;
    }
    if (path.empty())
        return;
    // Something else of that name (a FIFO, a directory) is left alone.
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return;

    rvf_file_header header = rvf_index_header(main_header, count);
    std::string temp = path.substr(0, path.size() - 4) + ".XXXXXX.IDX";
    int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return;
    fchmod(fd, 0644);
    // The header block, then the XREF block, each in one positioned write.
    bool written = write_all(fd, &header, sizeof header, 0) &&
                   write_all(fd, xref, xref->header.block_size, static_cast<off_t>(sizeof header));
    written = (close(fd) == 0) && written;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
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
    if (path.empty())
        return nullptr;
    // Opened without blocking: a FIFO with the index's name is no index.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    file_ptr f(fdopen(fd, "rb"));
    if (!f) {
        close(fd);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > std::min(max_size, max_index_file_size))
        return nullptr;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    byte_view file{bytes.data(), std::fread(bytes.data(), 1, bytes.size(), f.get())};
    rvf_xref_header* xref = rvf_parse_index_file(file, info);
    info->mtime = st.st_mtim;
    return xref;
}

rvf_xref_header* rvf_parse_index_file(byte_view file, rvf_index_file* info)
{
    *info = {};
    info->has_header = file.get(0, info->header);

    rvf_xref_header* found = nullptr;
    size_t position = 0;
    rvf_block_header header;
    while (file.get(position, header)) {
        rvf_xref_header xref;
        if (rvf_tag_is(header.block_type, "XREF") && file.get(position, xref) && xref_is_sound(xref) &&
            file.has(position, xref.header.block_size)) {
            auto* block = static_cast<rvf_xref_header*>(std::malloc(xref.header.block_size));
            if (!block) {
                std::free(found);
                return nullptr;
            }
            file.copy(position, block, xref.header.block_size);
            std::free(found);
            found = block;
        }
        if (header.block_size == 0)
            break;
        position += header.block_size;
    }
    return found;
}

rvf_xref_header* load_index(const char* container_path)
{
    rvf_index_file info;
    return rvf_read_index_file(container_path, &info, max_index_file_size);
}

uint64_t rvf_index_size_limit(std::span<const byte_source> files)
{
    uint64_t bytes = 0;
    for (const byte_source& file : files) {
        int64_t size = source_size(file);
        if (size > 0)
            bytes += static_cast<uint64_t>(size);
    }
    return sizeof(rvf_file_header) + sizeof(rvf_xref_header) + bytes / RVF_MIN_BLOCK_SIZE * sizeof(rvf_xref_entry) +
           other_blocks_room;
}

bool rvf_index_fits_set(const rvf_xref_header* xref, const rvf_index_file& info,
                        std::span<const byte_source> files)
{
    int count = static_cast<int>(files.size());
    if (count < 1 || count > RVF_MAX_FILES || !info.has_header)
        return false;
    // An index carries the header of the recording it was built from (and
    // the size of its file set): one copied from another recording, or left
    // from before the main file was replaced, is not this recording's.
    rvf_file_header main_header;
    bool have_header = rvf_read_block(files[0], 0, sizeof main_header, &main_header, sizeof main_header) ==
                       sizeof main_header;
    rvf_file_header expected = rvf_index_header(have_header ? &main_header : nullptr, count);
    if (std::memcmp(&expected, &info.header, sizeof expected) != 0)
        return false;
    uint64_t sizes[RVF_MAX_FILES];
    for (int i = 0; i < count; i++) {
        struct stat st{};
        if (files[i].fd >= 0) {
            if (fstat(files[i].fd, &st) != 0 || newer(st.st_mtim, info.mtime))
                return false;
        } else {
            st.st_size = static_cast<off_t>(files[i].size);
        }
        sizes[i] = static_cast<uint64_t>(st.st_size);
    }
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        if (e.file_number >= count || sizes[e.file_number] < sizeof(rvf_block_header) ||
            e.offset > sizes[e.file_number] - sizeof(rvf_block_header))
            return false;
    }
    return true;
}
