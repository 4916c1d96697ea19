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
#include <fuse_lowlevel.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

void add_part(read_reply* out, const void* bytes, uint64_t n)
{
    if (n == 0)
        return;
    out->parts[out->count].iov_base = const_cast<void*>(bytes);
    out->parts[out->count].iov_len = static_cast<size_t>(n);
    out->count++;
}

// The header and samples of a DNG as they lie in the rendering's buffers.
void read_dng(const rendering* e, size_t size, uint64_t offset, read_reply* out)
{
    uint64_t total = e->header.size + e->data.size;
    uint64_t start = offset < total ? offset : total;
    uint64_t n = size < total - start ? size : total - start;
    uint64_t k = 0, data_offset;
    if (start < DNG_HEADER_SIZE && e->header.size > 0) {
        k = n < DNG_HEADER_SIZE - start ? n : DNG_HEADER_SIZE - start;
        add_part(out, e->header.get() + start, k);
        data_offset = 0;
    } else {
        data_offset = start - DNG_HEADER_SIZE;
    }
    if (k < n && e->data.size > 0) {
        uint64_t left = e->data.size > data_offset ? e->data.size - data_offset : 0;
        uint64_t m = n - k < left ? n - k : left;
        add_part(out, e->data.get() + data_offset, m);
    }
}

void read_gif(const rendering* e, size_t size, uint64_t offset, read_reply* out)
{
    uint64_t start = offset >= e->data.size ? e->data.size : offset;
    uint64_t n = size >= e->data.size - start ? e->data.size - start : size;
    add_part(out, e->data.get() + start, n);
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

// The rendering the open file pinned, held for this read; nullptr when it
// has none ready (a failed rendering is tried again through the cache).
rendering* pinned_rendering(mount_state& ms, const generated_file& file)
{
    sys_lock_guard guard(file.pin_lock);
    rendering* e = file.pinned;
    if (!e || !e->ready.load(std::memory_order_acquire))
        return nullptr;
    cache_hold(ms.renderings, e);
    return e;
}

// Pins `e` (pinned and held by cache_get) for the open file, unless a read
// that raced this one pinned a ready rendering first: the file keeps that
// one, and it is the one returned, held.
rendering* keep_pin(mount_state& ms, const generated_file& file, rendering* e)
{
    sys_lock_guard guard(file.pin_lock);
    rendering* old = file.pinned;
    if (old && old != e && old->ready.load(std::memory_order_acquire)) {
        cache_hold(ms.renderings, old);
        cache_unpin(ms.renderings, e);
        cache_unhold(ms.renderings, e);
        return old;
    }
    file.pinned = e;
    if (old)
        cache_unpin(ms.renderings, old);
    return e;
}

// A rendered file through the cache: a DNG read through its open file with
// the settings it was opened with (one rendering for the file's life), one
// read without a handle as the settings are now, the preview as it is. A
// file that cannot be rendered is an I/O error (no room for it within the
// cache's budget: out of memory), never a short file.
int read_rendered(mount_state& ms, const generated_file& file, bool through_handle, size_t size, uint64_t offset,
                  read_reply* out)
{
    bool dng = file.kind == generated_kind::dng;
    if (!file.rec) {
        msg_error(dng ? "rvffs_read: DNG image_buffer->header is NULL\n" : "rvffs_read: GIF image_buffer->data is NULL\n");
        return -EIO;
    }
    for (int attempt = 0;; attempt++) {
        uint64_t generation = no_generation;
        rendering* e = through_handle ? pinned_rendering(ms, file) : nullptr;
        if (e) {
            generation = dng && file.opened ? file.opened_key : no_generation;
        } else {
            // Through its open file a DNG renders with the settings it was
            // opened with; no snapshot of now is taken for it.
            render_job job = through_handle && file.opened
                                 ? render_job_with(ms, file.rec.get(), file.frame, file.reel.c_str(),
                                                   file.opened_settings, file.opened_key)
                                 : render_job_now(ms, file.rec.get(), file.frame, file.reel.c_str(), file.own);
            generation = dng ? job.key : no_generation;
            std::string key = rendering_key(file.path, generation, file.fingerprint);
            int created;
            auto produce = [&](rendering& r) { return dng ? process_frame(r, job) : produce_gif_preview(r, job); };
            e = cache_get(ms.renderings, key, produce, &created, through_handle);
            if (!e) {
                // No memory for the entry.
                msg_error(dng ? "rvffs_read: DNG image_buffer is NULL\n" : "rvffs_read: GIF image_buffer is NULL\n");
                return -ENOMEM;
            }
            out->held = e;
            // These bytes may stay in the kernel's page cache; that is known
            // before the rendering may go, so that nothing renders it again.
            if (e->ready.load(std::memory_order_acquire) && !ms.direct_io)
                kernel_pages_served(ms.kernel, file.path, generation, file.fingerprint, file.container, file.own);
            if (through_handle)
                e = keep_pin(ms, file, e);
        }
        // Held until the reply has been written (read_reply_done), and let
        // go of by the guard should a fault abandon the read.
        out->held = e;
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
                read_gif(e, size, offset, out);
                result = 0;
            }
        } else if (!ready || !e->header) {
            if (!told)
                msg_error("rvffs_read: DNG image_buffer->header is NULL\n");
        } else if (!e->data) {
            msg_error("rvffs_read: DNG image_buffer->data is NULL\n");
        } else {
            read_dng(e, size, offset, out);
            result = 0;
            finished = offset + read_reply_size(*out) >= e->header.size + e->data.size;
        }
        if (result < 0) {
            read_reply_done(ms, *out);
            return result;
        }
        if (ms.direct_io || through_handle) {
            if (finished && through_handle && !ms.direct_io && !file.fills_kernel)
                read_ahead_after(ms, file, true);
            return 0;
        }
        // Should the settings have changed meanwhile, the change may already
        // have dropped the pages it knew of: the read is done again.
        if (dng && attempt < 3 && effective_settings_key(ms, file.own) != generation) {
            read_reply_done(ms, *out);
            continue;
        }
        return 0;
    }
}

// Bytes made for this read, in the thread's scratch buffer.
int read_made(int n, char* buf, read_reply* out)
{
    if (n < 0)
        return n;
    add_part(out, buf, static_cast<uint64_t>(n));
    return 0;
}

int read_generated_bytes(mount_state& ms, const generated_file& file, bool through_handle, size_t size,
                         uint64_t offset, read_reply* out)
{
    *out = read_reply{};
    char* buf = nullptr;
    if (file.kind == generated_kind::wav || file.kind == generated_kind::log || file.kind == generated_kind::proxy) {
        buf = read_scratch(size);
        if (!buf)
            return -ENOMEM;
    }
    switch (file.kind) {
    case generated_kind::wav:
        return read_made(file.rec ? static_cast<int>(read_wav(ms.wav_layouts, *file.rec, buf, offset, size)) : 0, buf,
                         out);
    case generated_kind::log:
        return read_made(read_log(file.rec.get(), buf, size, offset), buf, out);
    case generated_kind::proxy:
        return read_made(read_proxy(ms, file, buf, size, offset), buf, out);
    case generated_kind::dng:
    case generated_kind::gif:
        break;
    }
    return read_rendered(ms, file, through_handle, size, offset, out);
}

// Out of memory anywhere on a read (a key, a job) is the answer a rendering
// gives for it.
int read_generated(mount_state& ms, const generated_file& file, bool through_handle, size_t size,
                   uint64_t offset, read_reply* out)
{
    try {
        return read_generated_bytes(ms, file, through_handle, size, offset, out);
    } catch (const std::bad_alloc&) {
        read_reply_done(ms, *out);
        return -ENOMEM;
    }
}

}  // namespace

char* read_scratch(size_t size)
{
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t capacity = 0;
    if (size > capacity || !scratch) {
        size_t want = size < 4096 ? 4096 : size;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[want]);
        if (!grown)
            return nullptr;
        scratch = std::move(grown);
        capacity = want;
    }
    return scratch.get();
}

size_t read_reply_size(const read_reply& reply)
{
    size_t n = 0;
    for (int i = 0; i < reply.count; i++)
        n += reply.parts[i].iov_len;
    return n;
}

size_t read_reply_copy(const read_reply& reply, char* out, size_t size)
{
    size_t done = 0;
    for (int i = 0; i < reply.count && done < size; i++) {
        size_t n = reply.parts[i].iov_len < size - done ? reply.parts[i].iov_len : size - done;
        std::memcpy(out + done, reply.parts[i].iov_base, n);
        done += n;
    }
    return done;
}

void read_reply_done(mount_state& ms, read_reply& reply)
{
    if (reply.held)
        cache_unhold(ms.renderings, reply.held);
    reply = read_reply{};
}

uint64_t proxy_settings_key(mount_state& ms, const settings_overrides& own)
{
    uint64_t h = effective_settings_key(ms, own);
    auto size = static_cast<uint32_t>(ms.settings.proxy.load());
    for (int i = 0; i < 4; i++, size >>= 8)
        h = (h ^ (size & 0xff)) * 0x100000001b3ull;
    // UINT64_MAX marks a node bound to no settings.
    return h == UINT64_MAX ? 0 : h;
}

namespace {

// Whether an open of a node of settings gone by is answered ESTALE, so that
// the kernel looks the name up again and opens the node of now: the first
// time for a path. When the kernel's one look-up again led to a node that
// another change made stale before the open (within a second of the first
// answer), the open goes on past the kernel's cache of that node instead,
// since a second ESTALE would fail it.
bool answer_stale(mount_state& ms, const std::string& path)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms_now = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    sys_lock_guard guard(ms.stale.lock);
    try {
        if (ms.stale.answered.size() > 1024)
            ms.stale.answered.clear();
        auto [at, fresh] = ms.stale.answered.try_emplace(path, ms_now);
        if (fresh || ms_now - at->second > 1000) {
            at->second = ms_now;
            return true;
        }
        ms.stale.answered.erase(at);
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

int generated_open(mount_state& ms, const char* path, struct fuse_file_info* fi, uint64_t settings_generation)
{
    // Generated files can only be read.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return -EACCES;
    auto file = std::unique_ptr<generated_file>(new (std::nothrow) generated_file());
    if (!file)
        return -ENOMEM;
    if (!resolve_generated(ms, path, file.get()))
        return file->open_error < 0 ? file->open_error : -ENOENT;
    bool stale_node = false;
    // The mount's own open, to fill the kernel's cache, is no player's.
    file->fills_kernel = request_thread() != 0 && kernel_pages_filling(ms.kernel, request_thread());
    if (file->rec && file->kind == generated_kind::dng) {
        render_job job = render_job_now(ms, file->rec.get(), file->frame, file->reel.c_str(), file->own);
        // A name looked up before the settings changed leads to the node of
        // the old ones, whose pages other open files may still fill: the
        // kernel looks the name up again and opens the new node, or, where
        // that already happened (see answer_stale), the open reads the frame
        // of the settings of now past the kernel's cache of that node.
        stale_node = settings_generation != any_settings_generation && job.key != settings_generation;
        if (stale_node && answer_stale(ms, file->path))
            return -ESTALE;
        file->opened = true;
        file->opened_settings = job.settings;
        file->opened_key = job.key;
    }
    // So does a proxy movie's: its bytes follow the settings of its reads.
    if (file->kind == generated_kind::proxy && settings_generation != any_settings_generation &&
        proxy_settings_key(ms, file->own) != settings_generation) {
        if (answer_stale(ms, file->path))
            return -ESTALE;
        stale_node = true;
    }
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
    // kernel for the reads after it.
    if (!ms.direct_io && (file->kind == generated_kind::dng || file->kind == generated_kind::gif ||
                          file->kind == generated_kind::proxy)) {
        uint64_t generation = file->opened                         ? file->opened_key
                              : file->kind != generated_kind::gif ? effective_settings_key(ms, file->own)
                                                                   : no_generation;
        // Dropping pages at every first open would also drop those another
        // reader of the file is filling now.
        fi->keep_cache = !kernel_pages_stale(ms.kernel, file->path, generation, file->fingerprint);
    }
    if (stale_node) {
        fi->keep_cache = 0;
        fi->direct_io = 1;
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
    if (!kept->fills_kernel)
        read_ahead_after(ms, *kept, false);
    return 0;
}

namespace {

// A fault that abandons the read lets go of the rendering its reply holds.
void let_go_of_reply(void* arg)
{
    auto* reply = static_cast<read_reply*>(arg);
    if (reply->held && reply->held->owner)
        cache_unhold(*reply->held->owner, reply->held);
    *reply = read_reply{};
}

int generated_read_held(mount_state& ms, const char* path, size_t size, off_t offset, struct fuse_file_info* fi,
                        read_reply* out)
{
    uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    if (const generated_file* open_file = fi ? handle_generated(fi->fh) : nullptr)
        return read_generated(ms, *open_file, true, size, off, out);
    if (!path)
        return -EBADF;
    generated_file file;
    if (!resolve_generated(ms, path, &file))
        return file.open_error < 0 ? file.open_error : -ENOENT;
    // The file is gone when this returns: what it rendered is copied out.
    int status = read_generated(ms, file, false, size, off, out);
    if (status == 0 && out->held) {
        size_t n = read_reply_size(*out);
        char* buf = read_scratch(n);
        if (!buf) {
            read_reply_done(ms, *out);
            return -ENOMEM;
        }
        read_reply_copy(*out, buf, n);
        read_reply_done(ms, *out);
        out->parts[0] = {buf, n};
        out->count = 1;
    }
    return status;
}

}  // namespace

int generated_read(mount_state& ms, const char* path, size_t size, off_t offset, struct fuse_file_info* fi,
                   read_reply* out)
{
    // `out` lives in the caller's frame, beyond the guard's jump.
    sys_undo_push(&let_go_of_reply, out);
    int status = generated_read_held(ms, path, size, offset, fi, out);
    sys_undo_pop();
    return status;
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
