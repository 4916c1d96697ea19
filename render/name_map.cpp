#include "render/name_map.h"

#include "container/recording.h"
#include "render/mount_state.h"
#include "base/sys_lock.h"
#include "render/namespace.h"

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::string map_key(const char* virtual_path)
{
    std::string key;
    for (const char* p = virtual_path; *p; p++) {
        char c = *p;
        if (c == '/' && !key.empty() && key.back() == '/')
            continue;
        key += c;
    }
    if (key.empty() || key[0] != '/')
        key.insert(key.begin(), '/');
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

}  // namespace

char* resolve_display_name(mount_state& ms, const char* container_path, const char* base_name)
{
    recording_ref rec = recording_for_request(ms, container_path);
    frame_headers fh;
    if (!rec || !recording_frame_headers(*rec, 0, &fh))
        return nullptr;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s_1_%d-%02d-%02d_%04d_C%04d", base_name,
                  fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day, 1, 0);
    return copy_string(buffer);
}

void name_map_add(name_map& map, const char* container_path, const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(map.lock);
    map.containers.try_emplace(std::move(key), container_path);
}

char* name_map_find(name_map& map, const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(map.lock);
    auto found = map.containers.find(key);
    return found == map.containers.end() ? nullptr : copy_string(found->second.c_str());
}

char* name_map_resolve(mount_state& ms, const char* parent_key, const char* parent_real, const char* component)
{
    std::string key = map_key(parent_key);
    if (key.size() > 1)
        key += '/';
    key += component;
    if (char* found = name_map_find(ms.names, key.c_str()))
        return found;
    DIR* dir = opendir(parent_real);
    if (!dir)
        return nullptr;
    char* match = nullptr;
    while (struct dirent* entry = readdir(dir)) {
        if (!is_container_path(entry->d_name))
            continue;
        char* real = join_path(parent_real, entry->d_name);
        char* display = nullptr;
        if (real && container_display_name(ms, real, &display)) {
            std::string listed = map_key(parent_key);
            if (listed.size() > 1)
                listed += '/';
            listed += display;
            name_map_add(ms.names, real, listed.c_str());
            if (!match && std::strcmp(display, component) == 0)
                match = copy_string(real);
        }
        std::free(display);
        std::free(real);
    }
    closedir(dir);
    return match;
}
