#include "render/generated_file.h"

#include "base/heap_text.h"
#include "base/sys_lock.h"
#include "render/mount_state.h"
#include "render/namespace.h"

#include <cstring>
#include <new>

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

const generated_file* open_file_keep(open_file_table& table, std::unique_ptr<generated_file> file)
{
    const generated_file* key = file.get();
    sys_lock_guard guard(table.lock);
    try {
        table.files.emplace(key, std::move(file));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return key;
}

std::unique_ptr<generated_file> open_file_take(open_file_table& table, const generated_file* file)
{
    sys_lock_guard guard(table.lock);
    auto found = table.files.find(file);
    if (found == table.files.end())
        return nullptr;
    std::unique_ptr<generated_file> owned = std::move(found->second);
    table.files.erase(found);
    return owned;
}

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
