#include "render/read_ahead.h"

#include "base/fault_guard.h"
#include "base/sys_lock.h"

#include "render/mount_state.h"
#include "render/render_job.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

namespace {

constexpr size_t streams_per_recording = 8;

// The virtual path of another frame of the same recording: the six digits
// before ".dng" replaced.
bool frame_path(const std::string& path, uint32_t frame, std::string* out)
{
    if (frame > 999999 || path.size() < 10)
        return false;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", frame);
    *out = path.substr(0, path.size() - 10) + digits + ".dng";
    return true;
}

struct ahead_task {
    mount_state* ms;
    recording_ref rec;
    std::string path;
    std::string reel;
    std::string queued_key;
    uint32_t frame;
    uint64_t fingerprint;
    settings_overrides own;
};

void render_ahead(ahead_task& task)
{
    mount_state& ms = *task.ms;
    if (!ms.shutdown.load()) {
        try {
            render_job job = render_job_now(ms, task.rec.get(), task.frame, task.reel.c_str(), task.own);
            std::string key = rendering_key(task.path, job.key, task.fingerprint);
            // A reader may have come first while the task waited: its bytes
            // are then in the kernel's cache, and rendering them again is
            // waste. The rendering runs under a guard of its own: a fault
            // fails this frame (its reader renders it again), and the frame
            // leaves the queue all the same.
            if (!kernel_pages_current(ms.kernel, task.path, job.key, task.fingerprint))
                (void)run_guarded("render_ahead", static_cast<int>(task.frame), [&] {
                    (void)cache_render_ahead(ms.renderings, key, [&](rendering& out) { return process_frame(out, job); });
                    return 0;
                });
        } catch (const std::bad_alloc&) {
            // Not rendered ahead: the reader renders it.
        }
    }
    sys_lock_guard guard(ms.ahead.lock);
    ms.ahead.queued.erase(task.queued_key);
}

// The stream that frame `frame` continues, or a new one (the least recently
// used making way); `in_order` tells which.
read_ahead_table::stream& stream_of(std::vector<read_ahead_table::stream>& list, uint32_t frame, bool* in_order)
{
    for (auto& s : list) {
        if (frame == s.last + 1 || frame == s.last) {
            *in_order = true;
            return s;
        }
    }
    *in_order = false;
    if (list.size() < streams_per_recording) {
        list.emplace_back();
        return list.back();
    }
    auto oldest = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.used < b.used; });
    *oldest = read_ahead_table::stream{};
    return *oldest;
}

}  // namespace

void read_ahead_after(mount_state& ms, const generated_file& file, bool finished)
{
    if (file.kind != generated_kind::dng || !file.rec || worker_count(&ms.workers) == 0)
        return;
    read_ahead_table& t = ms.ahead;
    uint64_t generation = effective_settings_key(ms, file.own);
    std::vector<ahead_task> tasks;
    {
        sys_lock_guard guard(t.lock);
        try {
            std::string id = file.rec->path + '\n' + std::to_string(file.fingerprint);
            auto& list = t.streams[id];
            bool in_order;
            auto& s = stream_of(list, file.frame, &in_order);
            s.used = ++t.clock;
            if (!in_order && !finished) {
                // A jump: the next frame tells whether a player follows.
                s.last = file.frame;
                s.ahead_to = file.frame;
                s.depth = 2;
                return;
            }
            if (in_order && file.frame == s.last + 1)
                s.depth = std::min(s.depth + 1, t.max_depth);
            s.last = std::max(s.last, file.frame);
            uint32_t first = std::max(s.ahead_to, file.frame) + 1;
            uint64_t end = std::min<uint64_t>(uint64_t(file.frame) + 1 + s.depth, file.rec->frame_count);
            for (uint64_t f = first; f < end && t.queued.size() < t.max_queued; f++) {
                ahead_task task{&ms, file.rec, {}, file.reel, {}, static_cast<uint32_t>(f), file.fingerprint, file.own};
                if (!frame_path(file.path, task.frame, &task.path))
                    break;
                task.queued_key = rendering_key(task.path, generation, file.fingerprint);
                s.ahead_to = task.frame;
                // Frames rendered already, or whose bytes the kernel keeps, are left alone.
                if (t.queued.count(task.queued_key) || cache_has(ms.renderings, task.queued_key) ||
                    kernel_pages_current(ms.kernel, task.path, generation, file.fingerprint))
                    continue;
                t.queued.insert(task.queued_key);
                tasks.push_back(std::move(task));
            }
        } catch (const std::bad_alloc&) {
            return;  // nothing rendered ahead; the reader renders its own frames
        }
    }
    for (ahead_task& task : tasks) {
        std::string key = task.queued_key;
        bool posted = false;
        try {
            posted = worker_pool_post(ms.workers, [task = std::move(task)]() mutable { render_ahead(task); },
                                      t.max_queued);
        } catch (const std::bad_alloc&) {
        }
        if (!posted) {
            sys_lock_guard guard(t.lock);
            t.queued.erase(key);
        }
    }
}
