// Render jobs and the keys of their renderings.
#include "render/render_job.h"

#include "render/mount_state.h"

#include <string>

render_job render_job_with(mount_state& ms, const recording* rec, uint32_t frame, const char* reel,
                           const settings_snapshot& settings, uint64_t key)
{
    render_job job;
    job.state = &ms;
    job.rec = rec;
    job.frame = frame;
    job.settings = settings;
    job.key = key;
    job.reel = reel;
    return job;
}

render_job render_job_now(mount_state& ms, const recording* rec, uint32_t frame, const char* reel,
                          const settings_overrides& own)
{
    settings_snapshot settings = settings_take_snapshot(ms.settings);
    // The overlay comes before the key is taken: a key made from the mount's values alone would be
    // the same whatever the recording sets for itself.
    settings.values = settings_overlay(settings.values, own);
    return render_job_with(ms, rec, frame, reel, settings, settings_rendering_key(settings.values));
}

std::string rendering_key(const std::string& path, uint64_t generation, uint64_t fingerprint)
{
    // The newlines keep the numbers apart: generation 1 with fingerprint 23 and generation 12 with
    // fingerprint 3 would otherwise both end in 123.
    return path + '\n' + std::to_string(generation) + '\n' + std::to_string(fingerprint);
}
