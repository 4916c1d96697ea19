#include "render/name_map.h"

#include "container/frame_headers.h"
#include "base/sys_lock.h"
#include "render/namespace.h"

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct name_map_entry {
    name_map_entry* next;
    char* virtual_path;
    char* container;
};

std::mutex name_map_lock;
name_map_entry* name_map_head = nullptr;

// Keys are virtual directory paths with "/" between components, repeated
// separators collapsed and no trailing one, so "\\sub\\A" and "/sub/A"
// are the same key. They compare exactly, as the names of the underlying
// file system do.
std::string map_key(const char* virtual_path)
{
    std::string key;
    for (const char* p = virtual_path; *p; p++) {
        char c = (*p == '\\') ? '/' : *p;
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

char* resolve_display_name(const char* container_path, const char* base_name)
{
    frame_headers fh;
    if (!rvf_get_frame_headers(container_path, 0, &fh))
        return nullptr;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s_1_%d-%02d-%02d_%04d_C%04d", base_name,
                  fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day, 1, 0);
    return copy_string(buffer);
}

void name_map_add(const char* container_path, const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(name_map_lock);
    for (name_map_entry* e = name_map_head; e; e = e->next) {
        if (key == e->virtual_path)
            return;
    }
    auto* entry = static_cast<name_map_entry*>(std::calloc(1, sizeof(name_map_entry)));
    if (!entry)
        return;
    entry->virtual_path = copy_string(key.c_str());
    entry->container = copy_string(container_path);
    if (!entry->virtual_path || !entry->container) {
        std::free(entry->virtual_path);
        std::free(entry->container);
        std::free(entry);
        return;
    }
    entry->next = name_map_head;
    name_map_head = entry;
}

char* name_map_find(const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(name_map_lock);
    for (name_map_entry* e = name_map_head; e; e = e->next) {
        if (key == e->virtual_path)
            return copy_string(e->container);
    }
    return nullptr;
}

void name_map_release()
{
    sys_lock_guard guard(name_map_lock);
    while (name_map_head) {
        name_map_entry* next = name_map_head->next;
        std::free(name_map_head->virtual_path);
        std::free(name_map_head->container);
        std::free(name_map_head);
        name_map_head = next;
    }
}

char* name_map_resolve(const char* parent_key, const char* parent_real, const char* component)
{
    std::string key = map_key(parent_key);
    if (key.size() > 1)
        key += '/';
    key += component;
    if (char* found = name_map_find(key.c_str()))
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
        if (real && container_display_name(real, &display)) {
            std::string listed = map_key(parent_key);
            if (listed.size() > 1)
                listed += '/';
            listed += display;
            name_map_add(real, listed.c_str());
            if (!match && std::strcmp(display, component) == 0)
                match = copy_string(real);
        }
        std::free(display);
        std::free(real);
    }
    closedir(dir);
    return match;
}
