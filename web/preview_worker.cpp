/*
 * Runs preview jobs on a few low-priority threads fed from one queue. Submitting appends a job
 * under the lock and wakes a worker, which takes the oldest job, fills its response and calls
 * `done`. Stopping empties the queue and joins the threads before it answers what was left.
 */
#include "web/preview_worker.h"

#include "web/endpoints.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace {

void worker_main(preview_workers* workers)
{
    // Below the readers of the mount: a preview or picture waits for the CPU
    // a playback needs, not the other way round (the nice value of one
    // thread, as Linux keeps it per thread).
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), preview_worker_nice);
    for (;;) {
        preview_job job;
        {
            std::unique_lock<std::mutex> hold(workers->lock);
            workers->wake.wait(hold, [&] { return workers->stopping || !workers->queue.empty(); });
            // Stopping is tested before the queue, so a worker takes no further job; the stop call
            // answers those still waiting.
            if (workers->stopping)
                return;
            job = std::move(workers->queue.front());
            workers->queue.pop_front();
        }
        // The lock is free again here, so a slow preview holds up neither submitters nor the other
        // worker.
        answer_preview(*workers->state, job.path, job.response);
        job.done(job.context);
    }
}

}  // namespace

bool preview_workers_start(preview_workers& workers, mount_state& ms)
{
    workers.state = &ms;
    workers.stopping = false;
    try {
        for (unsigned i = 0; i < preview_worker_count; i++)
            workers.threads.emplace_back(worker_main, &workers);
    } catch (const std::system_error&) {
        // Threads that did start are joined here, because destroying a joinable std::thread ends
        // the program.
        preview_workers_stop(workers);
        return false;
    }
    return true;
}

void preview_workers_submit(preview_workers& workers, preview_job job)
{
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        if (!workers.stopping) {
            workers.queue.push_back(std::move(job));
            workers.wake.notify_one();
            return;
        }
    }
    // Reached only after stopping; `done` is called outside the lock.
    job.response->status = 503;
    job.done(job.context);
}

void preview_workers_stop(preview_workers& workers)
{
    std::deque<preview_job> left;
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        workers.stopping = true;
        left.swap(workers.queue);
    }
    workers.wake.notify_all();
    for (std::thread& t : workers.threads)
        t.join();
    workers.threads.clear();
    for (preview_job& job : left) {
        job.response->status = 503;
        job.done(job.context);
    }
}
