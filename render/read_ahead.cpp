#include "render/read_ahead.h"

#include "base/fault_guard.h"
#include "base/sys_lock.h"

#include "render/mount_state.h"
#include "render/render_job.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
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

using pending_frame = read_ahead_table::pending_frame;

// How often a frame that found no slot free is tried again before it is left
// to its reader.
constexpr int busy_tries = 3;

// The number of frames ahead asked for at once, over every stream: a frame
// that takes one worker a long time (an LZMA payload decodes on one
// processor) keeps the player fed only when every worker has one, so the
// queue reaches past the number of workers.
size_t queue_limit(mount_state& ms)
{
    return std::max(ms.ahead.max_queued, size_t{2} * worker_count(&ms.workers));
}

// The runners that render frames ahead at once: one per slot that the cache
// gives work ahead (it keeps one for a reader), and no more than there are
// workers.
unsigned runner_limit(mount_state& ms)
{
    unsigned workers = worker_count(&ms.workers);
    int slots = ms.renderings.render_slots;
    if (slots <= 0)
        return workers;
    unsigned ahead = slots > 1 ? static_cast<unsigned>(slots - 1) : 1u;
    return std::max(1u, std::min(workers, ahead));
}

// A frame rendered ahead that the kernel could not take yet, kept for the
// lookup of its name.
void remember_unpushed(mount_state& ms, const pending_frame& task, uint64_t settings_key)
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

enum class ahead_outcome { done, busy, failed };

// Renders one frame ahead and pushes it into the kernel's cache. `busy`
// when the cache had no slot or room free for it and nobody else renders
// it: it may be tried again once a rendering ends. The work runs under a
// guard of its own: a fault fails this frame (its reader renders it again),
// never the runner.
ahead_outcome render_ahead(mount_state& ms, pending_frame& task)
{
    if (ms.shutdown.load())
        return ahead_outcome::done;
    int status = run_guarded("render_ahead", static_cast<int>(task.frame), [&] {
        try {
            render_job job = render_job_now(ms, task.rec.get(), task.frame, task.reel.c_str(), task.own);
            // A reader may have come first while the frame waited: its bytes
            // are then in the kernel's cache, and rendering them again is
            // waste.
            if (kernel_pages_current(ms.kernel, task.path, job.key, task.fingerprint))
                return 0;
            std::string key = rendering_key(task.path, job.key, task.fingerprint);
            bool rendered = cache_render_ahead(ms.renderings, key, [&](rendering& out) { return process_frame(out, job); });
            if (!rendered && !cache_has(ms.renderings, key))
                return 1;
            if (push_rendered(ms, task.path, job.key, task.fingerprint, task.container, task.own,
                              task.player_moved) ==
                push_result::not_taken)
                remember_unpushed(ms, task, job.key);
        } catch (const std::bad_alloc&) {
            // Not rendered ahead: the reader renders it.
        }
        return 0;
    });
    return status == 1 ? ahead_outcome::busy : status == 0 ? ahead_outcome::done : ahead_outcome::failed;
}

// A runner on a render worker: renders the waiting frames, oldest first,
// until none is left. A frame that found no slot free goes back to the
// front of the queue and the runner stops, so that the runners left match
// the slots; the next runner to finish a frame takes it again.
void run_ahead(mount_state& ms)
{
    read_ahead_table& t = ms.ahead;
    for (;;) {
        pending_frame task;
        {
            sys_lock_guard guard(t.lock);
            if (t.pending.empty() || ms.shutdown.load()) {
                t.runners--;
                return;
            }
            task = std::move(t.pending.front());
            t.pending.pop_front();
        }
        ahead_outcome outcome = render_ahead(ms, task);
        sys_lock_guard guard(t.lock);
        if (outcome == ahead_outcome::busy && task.tries + 1 < busy_tries) {
            task.tries++;
            std::string key = task.queued_key;
            try {
                t.pending.push_front(std::move(task));
                t.runners--;
                return;
            } catch (const std::bad_alloc&) {
                t.queued.erase(key);
                continue;
            }
        }
        t.queued.erase(task.queued_key);
    }
}

// Starts runners for the waiting frames, as many as there are frames and
// slots for them.
void start_runners(mount_state& ms)
{
    read_ahead_table& t = ms.ahead;
    unsigned start = 0;
    {
        sys_lock_guard guard(t.lock);
        unsigned limit = runner_limit(ms);
        while (t.runners < limit && t.runners < t.pending.size()) {
            t.runners++;
            start++;
        }
    }
    for (; start > 0; start--) {
        bool posted = false;
        try {
            posted = worker_pool_post(ms.workers, [&ms] { run_ahead(ms); }, queue_limit(ms) + runner_limit(ms));
        } catch (const std::bad_alloc&) {
        }
        if (!posted) {
            sys_lock_guard guard(t.lock);
            t.runners -= start;
            return;
        }
    }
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

// The frame of an open file rendered ahead before the kernel knew its
// node, pushed before the open is answered (the kernel learned the node
// without a lookup, from a listing). The caller's guard covers the push. A
// push waits for any page of the node that a read holds, until that read is
// answered: on a mount served by one thread, where nothing else would answer
// it, nothing is pushed here.
void push_at_open(mount_state& ms, const generated_file& file)
{
    read_ahead_table& t = ms.ahead;
    read_ahead_table::unpushed_frame frame;
    if (ms.one_request_thread)
        return;
    try {
        sys_lock_guard guard(t.lock);
        auto found = t.unpushed.find(file.path);
        if (found == t.unpushed.end())
            return;
        frame = std::move(found->second);
        t.unpushed.erase(found);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (frame.settings_key != file.opened_key || frame.fingerprint != file.fingerprint)
        return;
    try {
        (void)push_rendered(ms, file.path, frame.settings_key, frame.fingerprint, frame.container, frame.own);
    } catch (const std::bad_alloc&) {
    }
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
    // The depth covers every runner busy with a frame and a few more ready
    // for the player.
    const int depth_limit = std::max(t.max_depth, static_cast<int>(runner_limit(ms)) + 4);
    const size_t queued_at_most = queue_limit(ms);
    if (!finished && file.opened)
        push_at_open(ms, file);
    const settings_values values = effective_settings(ms, file.own);
    const uint64_t generation = settings_rendering_key(values);
    const bool stripes_on = values.stripes != 0;
    {
        sys_lock_guard guard(t.lock);
        try {
            std::string id = file.rec->path + '\n' + std::to_string(file.fingerprint);
            auto& list = t.streams[id];
            bool in_order;
            auto& s = stream_of(list, file.frame, &in_order);
            s.used = ++t.clock;
            int want;
            if (!in_order && !finished) {
                // A jump: the next frame tells whether a player follows.
                // Until then one frame ahead is rendered, when a worker has
                // nothing else to do.
                s.last = file.frame;
                s.ahead_to = file.frame;
                s.depth = 2;
                if (!t.pending.empty() || t.runners >= runner_limit(ms))
                    return;
                // With stripes on, not before the opened frame itself is
                // under way: the first frame rendered measures the
                // recording's gains, and that is the frame the reader opened.
                if (!finished && stripes_on &&
                    !cache_has(ms.renderings, rendering_key(file.path, generation, file.fingerprint)) &&
                    !kernel_pages_current(ms.kernel, file.path, generation, file.fingerprint))
                    return;
                want = 1;
            } else {
                if (in_order && file.frame == s.last + 1)
                    s.depth = std::min(s.depth + 2, depth_limit);
                s.last = std::max(s.last, file.frame);
                want = s.depth;
            }
            uint32_t first = std::max(s.ahead_to, file.frame) + 1;
            uint64_t end = std::min<uint64_t>(uint64_t(file.frame) + 1 + want, file.rec->frame_count);
            for (uint64_t f = first; f < end && t.queued.size() < queued_at_most; f++) {
                pending_frame task{file.rec,      {},       file.reel, {}, static_cast<uint32_t>(f), file.fingerprint,
                                   file.own,      file.container, 0, s.depth > 2};
                if (!frame_path(file.path, task.frame, &task.path))
                    break;
                task.queued_key = rendering_key(task.path, generation, file.fingerprint);
                s.ahead_to = task.frame;
                // Frames rendered already, or whose bytes the kernel keeps, are left alone.
                if (t.queued.count(task.queued_key) || cache_has(ms.renderings, task.queued_key) ||
                    kernel_pages_current(ms.kernel, task.path, generation, file.fingerprint))
                    continue;
                t.queued.insert(task.queued_key);
                try {
                    t.pending.push_back(std::move(task));
                } catch (const std::bad_alloc&) {
                    t.queued.erase(task.queued_key);
                    throw;
                }
            }
        } catch (const std::bad_alloc&) {
            return;  // nothing more rendered ahead; the reader renders its own frames
        }
    }
    start_runners(ms);
}

void read_ahead_looked_up(mount_state& ms, const std::string& path, uint64_t settings_key)
{
    read_ahead_table& t = ms.ahead;
    read_ahead_table::unpushed_frame frame;
    // One thread answering every request must not wait on the kernel (see
    // push_at_open).
    if (ms.one_request_thread)
        return;
    try {
        sys_lock_guard guard(t.lock);
        auto found = t.unpushed.find(path);
        if (found == t.unpushed.end() || found->second.settings_key != settings_key)
            return;
        frame = std::move(found->second);
        t.unpushed.erase(found);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Pushed now, on the thread that answered the lookup, while the client
    // goes on to open the file. The kernel makes the node its own once the
    // looker has the answer, a moment after it was written: until then it
    // takes no pages, and the push is tried again for a little while.
    for (int attempt = 0; attempt < 200; attempt++) {
        push_result r = push_rendered(ms, path, frame.settings_key, frame.fingerprint, frame.container, frame.own);
        if (r != push_result::not_taken)
            return;
        struct timespec pause = {0, 10000};
        nanosleep(&pause, nullptr);
    }
}
