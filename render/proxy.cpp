// A proxy frame is the DNG rendering of the frame (process_frame, with its
// corrections and levels), developed with the levels its header states and
// turned into UYVY at the movie's size; the DNG's buffers are given back
// once the picture is made, and the entry keeps the budget the DNG reserved.
#include "render/proxy.h"

#include "base/fault_guard.h"
#include "base/sys_lock.h"
#include "outputs/wav_layout_cache.h"
#include "render/develop.h"
#include "render/mount_state.h"
#include "render/render_job.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

int scale_of(const settings_values& settings)
{
    int s = settings.proxy;
    return s == 1 || s == 2 || s == 4 ? s : 0;
}

// The audio format and length, from the WAV the recording offers.
void add_audio(mount_state& ms, const recording& rec, proxy_avi_format* f)
{
    if (!rec.has_audio)
        return;
    std::shared_ptr<const wav_layout> wav = wav_layout_get(ms.wav_layouts, rec);
    if (!wav || wav->file_length <= WAV_HEADER_SIZE)
        return;
    uint16_t channels, bits;
    uint32_t rate;
    std::memcpy(&channels, wav->header + 1668, 2);
    std::memcpy(&rate, wav->header + 1670, 4);
    std::memcpy(&bits, wav->header + 1680, 2);
    f->channels = channels;
    f->bits = bits;
    f->sampling_rate = rate;
    f->audio_bytes = wav->file_length - WAV_HEADER_SIZE;
}

// Frames a reader of the proxy is given ahead of its reads.
constexpr uint32_t frames_ahead = 6;

std::string proxy_frame_key(const generated_file& file, uint32_t frame, uint64_t generation)
{
    return rendering_key(file.path + ":" + std::to_string(frame), generation, file.fingerprint);
}

// Queues the renderings of the frames after `last` on the render workers,
// those not in the cache or queued already.
void render_ahead(mount_state& ms, const generated_file& file, uint32_t last, const settings_snapshot& snapshot,
                  uint64_t settings_key)
{
    if (worker_count(&ms.workers) == 0 || !file.rec)
        return;
    uint64_t end = std::min<uint64_t>(uint64_t{last} + 1 + frames_ahead, file.rec->frame_count);
    for (uint64_t f = uint64_t{last} + 1; f < end; f++) {
        std::string key = proxy_frame_key(file, static_cast<uint32_t>(f), settings_key);
        {
            sys_lock_guard guard(ms.proxy_ahead.lock);
            if (ms.proxy_ahead.queued.count(key) || cache_has(ms.renderings, key))
                continue;
            ms.proxy_ahead.queued.insert(key);
        }
        mount_state* state = &ms;
        recording_ref rec = file.rec;
        std::string reel = file.reel;
        auto task = [state, rec, reel, key, f, snapshot, settings_key]() {
            try {
                render_job job;
                job.state = state;
                job.rec = rec.get();
                job.frame = static_cast<uint32_t>(f);
                job.settings = snapshot;
                job.key = settings_key;
                job.reel = reel.c_str();
                // Under a guard of its own: a fault fails this frame (its
                // reader renders it again) and the key leaves the queue all
                // the same.
                (void)run_guarded("render_ahead", static_cast<int>(f), [&] {
                    (void)cache_render_ahead(state->renderings, key,
                                             [&](rendering& out) { return produce_proxy_frame(out, job); });
                    return 0;
                });
            } catch (const std::bad_alloc&) {
                // Not rendered ahead: the reader renders it.
            }
            sys_lock_guard guard(state->proxy_ahead.lock);
            state->proxy_ahead.queued.erase(key);
        };
        bool posted = false;
        try {
            posted = worker_pool_post(ms.workers, task, 2 * frames_ahead);
        } catch (const std::bad_alloc&) {
        }
        if (!posted) {
            sys_lock_guard guard(ms.proxy_ahead.lock);
            ms.proxy_ahead.queued.erase(key);
            return;
        }
    }
}

}  // namespace

std::string proxy_name(const std::string& display)
{
    return display + "_PROXY.avi";
}

bool proxy_layout_of(mount_state& ms, const recording& rec, const settings_values& settings, proxy_avi_layout* out)
{
    int scale = scale_of(settings);
    if (scale == 0 || !rec.has_frame0)
        return false;
    proxy_avi_format f;
    developed_size(rec.frame0, scale, &f.width, &f.height);
    f.frames = f.width ? rec.frame_count : 0;
    const rvf_file_header& header = rec.frame0.file_header;
    if (settings.fps > 0) {
        f.fps_numerator = static_cast<uint32_t>(std::min(settings.fps * 1000.0, 2147483647.0));
        f.fps_denominator = 1000;
    } else if (header.fps_numerator && header.fps_denominator) {
        f.fps_numerator = header.fps_numerator;
        f.fps_denominator = header.fps_denominator;
    }
    add_audio(ms, rec, &f);
    *out = proxy_avi_plan(f);
    return true;
}

int produce_proxy_frame(rendering& entry, const render_job& job)
{
    const recording& rec = *job.rec;
    int scale = scale_of(job.settings.values);
    uint32_t width = 0, height = 0;
    if (scale == 0 || !rec.has_frame0)
        return -EIO;
    developed_size(rec.frame0, scale, &width, &height);
    frame_headers fh;
    if (width == 0 || !recording_frame_headers(rec, job.frame, &fh))
        return -EIO;
    if (int rc = process_frame(entry, job); rc != 0)
        return rc;
    // The levels as the DNG states them (a dual-ISO frame has its own).
    develop_params params = develop_params_of(fh, entry.header.get(), entry.header.size);
    developed_image img = develop_frame(fh, params, reinterpret_cast<const uint16_t*>(entry.data.get()), scale,
                                        transfer_curve::rec709, &job.state->workers);
    entry.header.reset();
    entry.data.reset();

    uint64_t size = uint64_t{width} * height * 2;
    if (int status = rendering_bytes_allocate(entry.data, size); status != 0)
        return status;
    uint8_t* picture = entry.data.get();
    // A frame of another size than frame 0 keeps the movie's size: cut, or
    // framed in black.
    for (uint64_t i = 0; i < size; i += 2) {
        picture[i] = 128;
        picture[i + 1] = 16;
    }
    if (img.width) {
        std::vector<uint8_t> uyvy(size_t{img.width} * img.height * 2);
        developed_to_uyvy(img, uyvy.data());
        uint32_t w = std::min(width, img.width), h = std::min(height, img.height);
        for (uint32_t y = 0; y < h; y++)
            std::memcpy(picture + uint64_t{y} * width * 2, uyvy.data() + size_t{y} * img.width * 2, size_t{w} * 2);
    }
    return 0;
}

namespace {

int read_proxy_bytes(mount_state& ms, const generated_file& file, char* buf, size_t size, uint64_t offset)
{
    if (!file.rec)
        return -EIO;
    const recording& rec = *file.rec;
    // The recording's own settings over the mount's, taken once for the read.
    render_job first = render_job_now(ms, &rec, 0, file.reel.c_str(), file.own);
    const settings_snapshot snapshot = first.settings;
    const uint64_t settings_key = first.key;
    proxy_avi_layout layout;
    if (!proxy_layout_of(ms, rec, snapshot.values, &layout))
        return -EIO;
    if (offset >= layout.size)
        return 0;
    uint64_t n = std::min<uint64_t>(size, layout.size - offset);
    int error = -EIO;
    uint32_t last_frame = 0;
    bool touched = false;
    auto video = [&](uint32_t frame, uint64_t at, uint64_t count, uint8_t* dest) {
        render_job job = render_job_now(ms, &rec, frame, file.reel.c_str());
        job.settings = snapshot;
        job.key = settings_key;
        std::string key = proxy_frame_key(file, frame, settings_key);
        last_frame = std::max(last_frame, frame);
        touched = true;
        int created;
        rendering* e =
            cache_get(ms.renderings, key, [&](rendering& out) { return produce_proxy_frame(out, job); }, &created, false);
        if (!e) {
            error = -ENOMEM;
            return false;
        }
        bool ok = e->ready.load(std::memory_order_acquire) && e->data && at + count <= e->data.size;
        if (ok)
            std::memcpy(dest, e->data.get() + at, count);
        else if (e->error == -ENOMEM)
            error = -ENOMEM;
        cache_unhold(ms.renderings, e);
        return ok;
    };
    std::shared_ptr<const wav_layout> wav;
    auto audio = [&](uint64_t at, uint64_t count, uint8_t* dest) {
        if (!wav)
            wav = wav_layout_get(ms.wav_layouts, rec);
        if (!wav || WAV_HEADER_SIZE + at + count > wav->file_length)
            return false;
        copy_wav_bytes(*wav, rec.files, reinterpret_cast<char*>(dest), WAV_HEADER_SIZE + at, count);
        return true;
    };
    if (!proxy_avi_read(layout, reinterpret_cast<uint8_t*>(buf), offset, n, video, audio))
        return error;
    // A settings change drops these bytes from the kernel, as it does a DNG's.
    if (!ms.direct_io)
        kernel_pages_served(ms.kernel, file.path, settings_key, file.fingerprint, file.container, file.own);
    if (touched) {
        try {
            render_ahead(ms, file, last_frame, snapshot, settings_key);
        } catch (const std::bad_alloc&) {
            // Nothing more ahead: the reader renders its own frames.
        }
    }
    return static_cast<int>(n);
}

}  // namespace

int read_proxy(mount_state& ms, const generated_file& file, char* buf, size_t size, uint64_t offset)
{
    // Out of memory for the keys and jobs of a read is what it is for a
    // rendering: -ENOMEM.
    try {
        return read_proxy_bytes(ms, file, buf, size, offset);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}
