/*
 * Pairs virtual directory paths with container paths in one process-wide linked list, which
 * name_map_add, name_map_find and name_map_release each walk under the same mutex. Paths match
 * regardless of ASCII case, and the first pairing for a path stands. resolve_display_name leaves
 * the list alone and builds its name from a frame header.
 */
#include "vfs/name_map.h"

#include "container/frame_headers.h"
#include "container/sys_lock.h"
#include "vfs/namespace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace {

struct name_map_entry {
    name_map_entry* next;
    char* virtual_path;
    char* container;
};

std::mutex name_map_lock;
name_map_entry* name_map_head = nullptr;

}  // namespace

char* resolve_display_name(const char* container_path, const char* base_name)
{
    frame_headers fh;
    if (!rvf_get_frame_headers(container_path, 0, &fh))
        return nullptr;
    char buffer[256];
    // Year counts from 1900 and month from 0: base "A" with 124, 2, 5 gives
    // "A_1_2024-03-05_0001_C0000". Longer names are cut at 255 characters.
    std::snprintf(buffer, sizeof buffer, "%s_1_%d-%02d-%02d_%04d_C%04d", base_name,
                  fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day, 1, 0);
    return copy_string(buffer);
}

void name_map_add(const char* container_path, const char* virtual_dir_path)
{
    sys_lock_guard guard(name_map_lock);
    // Scanning and inserting under one lock keeps two threads from adding the same path twice.
    for (name_map_entry* e = name_map_head; e; e = e->next) {
        if (strcasecmp(e->virtual_path, virtual_dir_path) == 0)
            return;
    }
    auto* entry = static_cast<name_map_entry*>(std::calloc(1, sizeof(name_map_entry)));
    if (!entry)
        return;
    entry->virtual_path = copy_string(virtual_dir_path);
    entry->container = copy_string(container_path);
    // free accepts null, so a half-filled entry is undone before it is linked.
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
    sys_lock_guard guard(name_map_lock);
    for (name_map_entry* e = name_map_head; e; e = e->next) {
        // Copied under the lock, since name_map_release frees the original.
        if (strcasecmp(e->virtual_path, virtual_dir_path) == 0)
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
