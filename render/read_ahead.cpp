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
    std::string container;
    bool player_moved = false;      // the stream went on to a next frame since it began
};


// The number of renderings ahead queued at once: a frame that takes one
// worker a long time (an LZMA payload decodes on one processor) keeps the
// player fed only when every worker has one, so the queue reaches past the
// number of workers.
size_t queue_limit(mount_state& ms)
{
    return std::max(ms.ahead.max_queued, size_t{2} * worker_count(&ms.workers));
}

// A frame rendered ahead that the kernel could not take yet, kept for the
// lookup of its name.
void remember_unpushed(mount_state& ms, const ahead_task& task, uint64_t settings_key)
{
    read_ahead_table& t = ms.ahead;
    sys_lock_guard guard(t.lock);
    if (t.unpushed.size() >= t.max_unpushed) {
        auto oldest = std::min_element(t.unpushed.begin(), t.unpushed.end(),
                                       [](const auto& a, const auto& b) { return a.second.added < b.second.added; });
        t.unpushed.erase(oldest);
    }
    t.unpushed[task.path] = {settings_key, task.fingerprint, task.container, task.own, ++t.clock};
}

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
                    if (push_rendered(ms, task.path, job.key, task.fingerprint, task.container, task.own,
                                      task.player_moved) ==
                        push_result::not_taken)
                        remember_unpushed(ms, task, job.key);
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

// A hold of the rendering being pushed, let go of should a fault abandon
// the push.
void let_go_of_hold(void* arg)
{
    auto* e = static_cast<rendering*>(arg);
    if (e->owner)
        cache_unhold(*e->owner, e);
}

}  // namespace

push_result push_rendered(mount_state& ms, const std::string& path, uint64_t settings_key, uint64_t fingerprint,
                          const std::string& container, const settings_overrides& own, bool may_name)
{
    if (ms.direct_io || kernel_pages_current(ms.kernel, path, settings_key, fingerprint))
        return push_result::nothing;
    rendering* e = cache_hold_ready(ms.renderings, rendering_key(path, settings_key, fingerprint));
    if (!e)
        return push_result::nothing;
    sys_undo_push(&let_go_of_hold, e);
    bool pushed = kernel_pages_push(ms.kernel, path, settings_key, fingerprint, container, own, e->header.get(),
                                    e->header.size, e->data.get(), e->data.size, may_name, e);
    sys_undo_pop();
    // The kernel holds the frame now: the cache keeps it only as long as
    // any frame nobody reads, so that its memory serves the next frames.
    if (pushed)
        cache_delivered(ms.renderings, e);
    cache_unhold(ms.renderings, e);
    return pushed ? push_result::pushed : push_result::not_taken;
}

void read_ahead_after(mount_state& ms, const generated_file& file, bool finished)
{
    if (file.kind != generated_kind::dng || !file.rec || worker_count(&ms.workers) == 0)
        return;
    read_ahead_table& t = ms.ahead;
    // The depth reaches past the number of workers, as the queue does.
    const int depth_limit = std::max(t.max_depth, static_cast<int>(worker_count(&ms.workers)) + 2);
    const size_t queued_at_most = queue_limit(ms);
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
                s.depth = std::min(s.depth + 1, depth_limit);
            s.last = std::max(s.last, file.frame);
            uint32_t first = std::max(s.ahead_to, file.frame) + 1;
            uint64_t end = std::min<uint64_t>(uint64_t(file.frame) + 1 + s.depth, file.rec->frame_count);
            for (uint64_t f = first; f < end && t.queued.size() < queued_at_most; f++) {
                ahead_task task{&ms,      file.rec, {}, file.reel, {}, static_cast<uint32_t>(f), file.fingerprint,
                                file.own, file.container, s.depth > 2};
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
                                      queued_at_most);
        } catch (const std::bad_alloc&) {
        }
        if (!posted) {
            sys_lock_guard guard(t.lock);
            t.queued.erase(key);
        }
    }
}

void read_ahead_looked_up(mount_state& ms, const std::string& path, uint64_t settings_key)
{
    read_ahead_table& t = ms.ahead;
    read_ahead_table::unpushed_frame frame;
    try {
        sys_lock_guard guard(t.lock);
        auto found = t.unpushed.find(path);
        if (found == t.unpushed.end())
            return;
        frame = std::move(found->second);
        t.unpushed.erase(found);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (frame.settings_key != settings_key)
        return;
    try {
        (void)worker_pool_post(
            ms.workers,
            [&ms, path, frame = std::move(frame)] {
                (void)run_guarded("push_ahead", 0, [&] {
                    (void)push_rendered(ms, path, frame.settings_key, frame.fingerprint, frame.container, frame.own);
                    return 0;
                });
            },
            queue_limit(ms));
    } catch (const std::bad_alloc&) {
    }
}
