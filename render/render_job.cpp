// Render jobs and the keys of their renderings.
#include "render/render_job.h"

#include "render/mount_state.h"

#include <string>

render_job render_job_now(mount_state& ms, const recording* rec, uint32_t frame, const char* reel,
                          const settings_overrides& own)
{
    render_job job;
    job.state = &ms;
    job.rec = rec;
    job.frame = frame;
    job.settings = settings_take_snapshot(ms.settings);
    job.settings.values = settings_overlay(job.settings.values, own);
    job.key = settings_rendering_key(job.settings.values);
    job.reel = reel;
    return job;
}

std::string rendering_key(const std::string& path, uint64_t generation, uint64_t fingerprint)
{
    return path + '\n' + std::to_string(generation) + '\n' + std::to_string(fingerprint);
}
