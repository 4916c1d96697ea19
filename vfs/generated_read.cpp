#include "vfs/generated_read.h"

#include "base/heap_text.h"
#include "base/messages.h"
#include "base/sys_lock.h"
#include "container/debug_log.h"
#include "dng/dng_header.h"
#include "outputs/wav.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/proxy.h"
#include "render/read_ahead.h"
#include "render/request_user.h"
#include "render/render_job.h"
#include "render/generated_file.h"
#include "vfs/file_handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

int read_dng(const rendering* e, char* buf, size_t size, uint64_t offset)
{
    uint64_t total = e->header.size + e->data.size;
    uint64_t start = offset < total ? offset : total;
    uint64_t n = size < total - start ? size : total - start;
    uint64_t k = 0, data_offset;
    if (start < DNG_HEADER_SIZE && e->header.size > 0) {
        k = n < DNG_HEADER_SIZE - start ? n : DNG_HEADER_SIZE - start;
        std::memcpy(buf, e->header.get() + start, k);
        data_offset = 0;
    } else {
        data_offset = start - DNG_HEADER_SIZE;
    }
    if (k < n && e->data.size > 0) {
        uint64_t left = e->data.size > data_offset ? e->data.size - data_offset : 0;
        uint64_t m = n - k < left ? n - k : left;
        std::memcpy(buf + k, e->data.get() + data_offset, m);
    }
    return static_cast<int>(n);
}

int read_gif(const rendering* e, char* buf, size_t size, uint64_t offset)
{
    uint64_t start = offset >= e->data.size ? e->data.size : offset;
    uint64_t n = size >= e->data.size - start ? e->data.size - start : size;
    std::memcpy(buf, e->data.get() + start, n);
    return static_cast<int>(n);
}

int read_log(const recording* rec, char* buf, size_t size, uint64_t offset)
{
    heap_text text(rec ? rvf_read_debug_log(*rec) : nullptr);
    if (!text)
        return 0;
    uint64_t length = std::strlen(text.get());
    if (offset >= length)
        return 0;
    uint64_t n = size < length - offset ? size : length - offset;
    std::memcpy(buf, text.get() + offset, n);
    return static_cast<int>(n);
}

// The rendering the open file pinned for this generation, held until
// cache_unhold; nullptr when it has none ready (a failed rendering is tried
// again through the cache).
rendering* pinned_rendering(mount_state& ms, const generated_file& file, uint64_t generation)
{
    sys_lock_guard guard(file.pin_lock);
    rendering* e = file.pinned;
    if (!e || file.pinned_generation != generation || !e->ready.load(std::memory_order_acquire))
        return nullptr;
    cache_hold(ms.renderings, e);
    return e;
}

// Pins `e` (pinned by cache_get) for the open file in place of a rendering
// for older settings, which is not read through this file again.
void keep_pin(mount_state& ms, const generated_file& file, uint64_t generation, rendering* e)
{
    sys_lock_guard guard(file.pin_lock);
    rendering* old = file.pinned;
    file.pinned = e;
    file.pinned_generation = generation;
    // When a read that raced this one pinned it already, one pin is enough.
    if (old)
        cache_unpin(ms.renderings, old);
}

// A rendered file through the cache: a DNG as the settings are now (a
// rendering made with other settings is never served), the preview as it is.
// A file that cannot be rendered is an I/O error (no room for it within the
// cache's budget: out of memory), never a short file.
int read_rendered(mount_state& ms, const generated_file& file, bool through_handle, char* buf, size_t size,
                  uint64_t offset)
{
    bool dng = file.kind == generated_kind::dng;
    if (!file.rec) {
        msg_error(dng ? "rvffs_read: DNG image_buffer->header is NULL\n" : "rvffs_read: GIF image_buffer->data is NULL\n");
        return -EIO;
    }
    for (int attempt = 0;; attempt++) {
        uint64_t generation = dng ? effective_settings_key(ms, file.own) : no_generation;
        rendering* e = through_handle ? pinned_rendering(ms, file, generation) : nullptr;
        if (!e) {
            render_job job = render_job_now(ms, file.rec.get(), file.frame, file.reel.c_str(), file.own);
            generation = dng ? job.key : no_generation;
            std::string key = rendering_key(file.path, generation, file.fingerprint);
            int created;
            auto produce = [&](rendering& out) { return dng ? process_frame(out, job) : produce_gif_preview(out, job); };
            e = cache_get(ms.renderings, key, produce, &created, through_handle);
            if (!e) {
                // No memory for the entry.
                msg_error(dng ? "rvffs_read: DNG image_buffer is NULL\n" : "rvffs_read: GIF image_buffer is NULL\n");
                return -ENOMEM;
            }
            // These bytes may stay in the kernel's page cache; that is known
            // before the rendering may go, so that nothing renders it again.
            if (e->ready.load(std::memory_order_acquire) && !ms.direct_io)
                kernel_pages_served(ms.kernel, file.path, generation, file.fingerprint, file.container, file.own);
            if (through_handle)
                keep_pin(ms, file, generation, e);
        }
        // A rendering refused for want of room has been named once already.
        bool told = e->error == -ENOMEM;
        int result = told ? -ENOMEM : -EIO;
        bool ready = e->ready.load(std::memory_order_acquire);
        bool finished = false;
        if (!dng) {
            if (!ready || !e->data) {
                if (!told)
                    msg_error("rvffs_read: GIF image_buffer->data is NULL\n");
            } else {
                result = read_gif(e, buf, size, offset);
            }
        } else if (!ready || !e->header) {
            if (!told)
                msg_error("rvffs_read: DNG image_buffer->header is NULL\n");
        } else if (!e->data) {
            msg_error("rvffs_read: DNG image_buffer->data is NULL\n");
        } else {
            result = read_dng(e, buf, size, offset);
            finished = offset + static_cast<uint64_t>(result) >= e->header.size + e->data.size;
        }
        cache_unhold(ms.renderings, e);
        if (result < 0 || ms.direct_io)
            return result;
        // Should the settings have changed meanwhile, the change may already
        // have dropped the pages it knew of: the read is done again.
        if (dng && attempt < 3 && effective_settings_key(ms, file.own) != generation)
            continue;
        if (finished && through_handle)
            read_ahead_after(ms, file, true);
        return result;
    }
}

int read_generated_bytes(mount_state& ms, const generated_file& file, bool through_handle, char* buf, size_t size,
                         uint64_t offset)
{
    switch (file.kind) {
    case generated_kind::wav:
        return file.rec ? static_cast<int>(read_wav(ms.wav_layouts, *file.rec, buf, offset, size)) : 0;
    case generated_kind::log:
        return read_log(file.rec.get(), buf, size, offset);
    case generated_kind::proxy:
        return read_proxy(ms, file, buf, size, offset);
    case generated_kind::dng:
    case generated_kind::gif:
        break;
    }
    return read_rendered(ms, file, through_handle, buf, size, offset);
}

// Out of memory anywhere on a read (a key, a job) is the answer a rendering
// gives for it.
int read_generated(mount_state& ms, const generated_file& file, bool through_handle, char* buf, size_t size,
                   uint64_t offset)
{
    try {
        return read_generated_bytes(ms, file, through_handle, buf, size, offset);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

}  // namespace

int generated_open(mount_state& ms, const char* path, struct fuse_file_info* fi)
{
    // Generated files can only be read.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return -EACCES;
    auto file = std::unique_ptr<generated_file>(new (std::nothrow) generated_file());
    if (!file)
        return -ENOMEM;
    if (!resolve_generated(ms, path, file.get()))
        return file->open_error < 0 ? file->open_error : -ENOENT;
    // Counted against the caller's share of the process's descriptors.
    if (file->rec) {
        uid_t user = request_user();
        size_t count = file->rec->files.size();
        if (int refused = descriptor_hold_recording(ms.descriptors, user, file->rec.get(), count))
            return refused;
        file->holder = user;
        file->held_descriptors = count;
    }
    // Rendered files go through the page cache (unless the mount asks for
    // direct_io), in requests of the mount's read-ahead window, and keep the
    // pages of earlier opens while they hold the file's bytes as they are
    // now: an editor's second read of a frame never reaches the file system.
    // A direct first read streams a little faster, but leaves nothing in the
    // kernel for the reads after it, and filling the kernel's cache for them
    // afterwards would take an open of the mount's own file, which keeps the
    // mount busy (an unmount is refused) while it runs.
    if (!ms.direct_io && (file->kind == generated_kind::dng || file->kind == generated_kind::gif ||
                          file->kind == generated_kind::proxy)) {
        uint64_t generation =
            file->kind != generated_kind::gif ? effective_settings_key(ms, file->own) : no_generation;
        // Dropping pages at every first open would also drop those another
        // reader of the file is filling now.
        fi->keep_cache = !kernel_pages_stale(ms.kernel, file->path, generation, file->fingerprint);
    }
    const recording* held = file->held_descriptors ? file->rec.get() : nullptr;
    uid_t holder = file->holder;
    size_t count = file->held_descriptors;
    const generated_file* kept = open_file_keep(ms.open_files, std::move(file));
    if (!kept) {
        if (held)
            descriptor_drop_recording(ms.descriptors, holder, held, count);
        return -ENOMEM;
    }
    fi->fh = reinterpret_cast<uint64_t>(kept);
    read_ahead_after(ms, *kept, false);
    return 0;
}

int generated_read(mount_state& ms, const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi)
{
    uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    if (const generated_file* open_file = fi ? handle_generated(fi->fh) : nullptr)
        return read_generated(ms, *open_file, true, buf, size, off);
    generated_file file;
    if (!resolve_generated(ms, path, &file))
        return file.open_error < 0 ? file.open_error : -ENOENT;
    return read_generated(ms, file, false, buf, size, off);
}

int rvffs_release(mount_state& ms, const char* path, struct fuse_file_info* fi)
{
    if (handle_is_real(fi->fh)) {
        descriptor_forget(ms.descriptors, handle_fd(fi->fh));
        close(handle_fd(fi->fh));
    } else if (fi->fh) {
        std::unique_ptr<generated_file> file = open_file_take(ms.open_files, handle_generated(fi->fh));
        if (file && file->held_descriptors)
            descriptor_drop_recording(ms.descriptors, file->holder, file->rec.get(), file->held_descriptors);
        if (file && file->pinned) {
            cache_unpin(ms.renderings, file->pinned);
            file->pinned = nullptr;
        }
    }
    fi->fh = 0;
    return 0;
}
