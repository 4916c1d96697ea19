// NAME_PROXY.avi: every frame of a recording developed (render/develop.h)
// after the raw corrections the settings switch on, at the size the proxy
// setting chooses, with the recording's audio, laid out as outputs/
// proxy_avi.h describes. Its size follows from frame 0 and the settings;
// each frame's picture is rendered through the mount's cache, in its budget,
// and keyed by the settings like a DNG.
#pragma once

#include "outputs/proxy_avi.h"
#include "render/generated_file.h"
#include "settings/settings.h"

#include <mutex>
#include <set>
#include <string>

struct mount_state;
struct render_job;

// The proxy frames queued for rendering ahead of their reader, by key.
struct proxy_ahead_queue {
    std::mutex lock;
    std::set<std::string> queued;
};

// The name of the proxy movie in a container directory listed as `display`.
[[nodiscard]] std::string proxy_name(const std::string& display);

// The proxy movie's layout for the recording under the settings; false when
// the settings have no proxy or the recording no frame 0.
[[nodiscard]] bool proxy_layout_of(mount_state& ms, const recording& rec, const settings_values& settings,
                                   proxy_avi_layout* out);

// Bytes [offset, offset + size) of the open proxy movie `file`, cut to its
// length: the count, or a negated errno when a frame cannot be rendered.
[[nodiscard]] int read_proxy(mount_state& ms, const generated_file& file, char* buf, size_t size, uint64_t offset);

// The producer of a proxy frame's entry: its UYVY picture as data.
[[nodiscard]] int produce_proxy_frame(rendering& entry, const render_job& job);
