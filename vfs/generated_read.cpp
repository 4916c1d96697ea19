#include "vfs/render_cache.h"

#include "container/debug_log.h"
#include "container/frame_budget.h"
#include "container/frame_headers.h"
#include "base/messages.h"
#include "outputs/gif_preview.h"
#include "outputs/open_set.h"
#include "outputs/wav.h"
#include "base/heap_text.h"
#include "render/namespace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t dng_header_size = 65536;

int read_dng(image_buffer* e, char* buf, size_t size, uint64_t offset)
{
    uint64_t total = e->header_size + e->data_size;
    uint64_t start = offset < total ? offset : total;
    uint64_t n = size < total - start ? size : total - start;
    uint64_t k = 0, data_offset;
    if (start < dng_header_size && e->header_size > 0) {
        k = n < dng_header_size - start ? n : dng_header_size - start;
        std::memcpy(buf, e->header + start, k);
        data_offset = 0;
    } else {
        data_offset = start - dng_header_size;
    }
    if (k < n && e->data_size > 0) {
        uint64_t left = e->data_size > data_offset ? e->data_size - data_offset : 0;
        uint64_t m = n - k < left ? n - k : left;
        std::memcpy(buf + k, e->data + data_offset, m);
    }
    return static_cast<int>(n);
}

int read_gif(const char* path, char* buf, size_t size, uint64_t offset)
{
    int created;
    image_buffer* e = cache_get(path, produce_gif_preview, &created);
    if (!e) {
        msg_error("rvffs_read: GIF image_buffer is NULL\n");
        return 0;
    }
    if (!e->ready.load(std::memory_order_acquire) || !e->data) {
        msg_error("rvffs_read: GIF image_buffer->data is NULL\n");
        cache_unhold(e);
        return 0;
    }
    uint64_t start = offset >= e->data_size ? e->data_size : offset;
    uint64_t n = size >= e->data_size - start ? e->data_size - start : size;
    std::memcpy(buf, e->data + start, n);
    cache_unhold(e);
    return static_cast<int>(n);
}

int read_log(const char* container, char* buf, size_t size, uint64_t offset)
{
    heap_text text(rvf_read_debug_log(container));
    if (!text)
        return 0;
    uint64_t length = std::strlen(text.get());
    if (offset >= length)
        return 0;
    uint64_t n = size < length - offset ? size : length - offset;
    std::memcpy(buf, text.get() + offset, n);
    return static_cast<int>(n);
}

}  // namespace

// The FUSE library hands every read its own copy of the file information, so
// nothing a read stores in the handle reaches the next read of the same file:
// each DNG read finds its entry in the list (at most 16 entries) and holds it
// only while it copies.
int generated_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    char *container_raw, *name_raw;
    if (!split_container_path(path, &container_raw, &name_raw))
        return -2;
    heap_text container(container_raw), name(name_raw);
    if (has_suffix(name.get(), ".wav"))
        return static_cast<int>(read_wav(container.get(), buf, off, size));
    if (has_suffix(name.get(), ".gif"))
        return read_gif(path, buf, size, off);
    if (has_suffix(name.get(), ".log"))
        return read_log(container.get(), buf, size, off);
    if (!has_suffix(name.get(), ".dng"))
        return -2;
    int created;
    image_buffer* e = cache_get(path, process_frame, &created);
    if (!e) {
        msg_error("rvffs_read: DNG image_buffer is NULL\n");
        return 0;
    }
    int result = 0;
    if (!e->ready.load(std::memory_order_acquire) || !e->header)
        msg_error("rvffs_read: DNG image_buffer->header is NULL\n");
    else if (!e->data)
        msg_error("rvffs_read: DNG image_buffer->data is NULL\n");
    else
        result = read_dng(e, buf, size, off);
    cache_unhold(e);
    return result;
}

int rvffs_release(const char* path, struct fuse_file_info* fi)
{
    fi->fh = 0;
    if (has_suffix(path, ".dng") || has_suffix(path, ".gif"))
        cache_release(path);
    return 0;
}

int produce_gif_preview(image_buffer* entry)
{
    if (!has_suffix(entry->path, ".gif"))
        return 0;
    heap_text container(find_container(entry->path));
    if (!container)
        return 0;
    frame_headers fh;
    if (!rvf_get_frame_headers(container.get(), 0, &fh))
        return 0;
    // The preview is a fixed share of a frame, so the frame's allowance
    // bounds it too.
    {
        open_set set(container.get());
        if (!set.files || fh.file_number >= static_cast<uint32_t>(set.count) ||
            !rvf_frame_buffer_allowed("produce_gif_preview", &fh, set.files[fh.file_number]))
            return 0;
    }
    uint64_t size = gif_preview_size(fh.rawi.x_res, fh.rawi.y_res);
    auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data)
        return 0;
    if (write_gif_preview(container.get(), data, size) == 0) {
        std::free(data);
        return 0;
    }
    entry->data = data;
    entry->data_size = size;
    entry->header_size = 0;
    entry->header = nullptr;
    return 1;
}
