// GIF previews are made off the web thread: rendering the preview of a
// large recording takes seconds, and the web thread answers every other
// request in the meantime. A request for a preview hands its job to a small
// pool of worker threads; the worker fills the job's response with
// answer_preview and calls the job's `done`, which lets the server send it.
#pragma once

#include "web/web_request.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mount_state;

constexpr unsigned preview_worker_count = 2;
// The workers' nice value, above the mount's other threads.
constexpr int preview_worker_nice = 10;

struct preview_job {
    std::string path;
    web_response* response = nullptr;   // filled before `done` is called
    void (*done)(void* context) = nullptr;
    void* context = nullptr;
};

struct preview_workers {
    mount_state* state = nullptr;
    std::mutex lock;                    // guards `queue` and `stopping`
    std::condition_variable wake;
    std::deque<preview_job> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// Starts the workers; false (and no worker) when no thread can be started.
[[nodiscard]] bool preview_workers_start(preview_workers& workers, mount_state& ms);

// Queues a job. Every queued job gets its `done` exactly once: after its
// preview was made, or with status 503 when the workers stop first.
void preview_workers_submit(preview_workers& workers, preview_job job);

// Lets the running jobs finish, answers the waiting ones with 503, and joins
// the threads.
void preview_workers_stop(preview_workers& workers);
