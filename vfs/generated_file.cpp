#include "vfs/generated_file.h"

#include "base/heap_text.h"
#include "render/mount_state.h"
#include "render/namespace.h"

#include <cstring>

namespace {

// The virtual path of a file's directory: the path cut at its last separator.
std::string directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* cut = slash > backslash ? slash : backslash;
    return cut ? std::string(path, static_cast<size_t>(cut - path)) : std::string();
}

}  // namespace

bool generated_kind_of(const char* name, generated_kind* kind)
{
    if (has_suffix(name, ".dng"))
        *kind = generated_kind::dng;
    else if (has_suffix(name, ".wav"))
        *kind = generated_kind::wav;
    else if (has_suffix(name, ".gif"))
        *kind = generated_kind::gif;
    else if (has_suffix(name, ".log"))
        *kind = generated_kind::log;
    else
        return false;
    return true;
}

bool resolve_generated(mount_state& ms, const char* path, generated_file* out)
{
    char *container_raw, *name_raw;
    if (!split_container_path(ms, path, &container_raw, &name_raw))
        return false;
    heap_text container(container_raw), name(name_raw);
    if (!generated_kind_of(name.get(), &out->kind))
        return false;
    out->path = path;
    out->reel = directory_of(path);
    out->frame = 0;
    // Renderings find their container as the name map shows it; the WAV and
    // the log belong to the container the path lies in.
    heap_text real;
    if (out->kind == generated_kind::dng || out->kind == generated_kind::gif) {
        real.reset(find_container(ms, path));
        if (out->kind == generated_kind::dng) {
            const char* base = name.get();
            for (const char* p = name.get(); *p; p++) {
                if (*p == '/' || *p == '\\')
                    base = p + 1;
            }
            out->frame = static_cast<uint32_t>(frame_number_of(base));
        }
    } else {
        real = std::move(container);
    }
    out->rec = real ? recording_get(ms.recordings, real.get()) : nullptr;
    return true;
}
