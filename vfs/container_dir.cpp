#include "vfs/container_dir.h"

#include "container/chunks.h"
#include "container/debug_log.h"
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "base/messages.h"
#include "base/sys_lock.h"
#include "outputs/gif_preview.h"
#include "outputs/wav.h"
#include "vfs/mirror.h"
#include "base/heap_text.h"
#include "render/namespace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

struct attr_entry {
    attr_entry* next;
    char* container;
    struct stat st;
};

std::mutex attr_lock;
attr_entry* attr_head = nullptr;

// The camera-clock time of a frame: the RTCI reading plus the time that
// passed between the RTCI block and the frame.
void frame_time(const frame_headers& fh, struct timespec* out)
{
    uint64_t delta = fh.vidf.header.timestamp - fh.rtci.header.timestamp;
    uint64_t seconds = delta / 1000000;
    // Hostile timestamps must not overflow the broken-down seconds.
    const uint64_t max_seconds = static_cast<uint64_t>(INT_MAX) - 60;
    if (seconds > max_seconds)
        seconds = max_seconds;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = static_cast<int>(fh.rtci.second + seconds);
    tm.tm_min = fh.rtci.minute;
    tm.tm_hour = fh.rtci.hour;
    tm.tm_mday = fh.rtci.day;
    tm.tm_mon = fh.rtci.month;
    tm.tm_year = fh.rtci.year;
    tm.tm_isdst = fh.rtci.daylight_saving;
    out->tv_sec = mktime(&tm);
    out->tv_nsec = static_cast<long>((delta % 1000000) * 1000);
}

}  // namespace

bool attr_cache_find(const char* container_path, struct stat* st)
{
    sys_lock_guard guard(attr_lock);
    for (attr_entry* e = attr_head; e; e = e->next) {
        if (std::strcmp(e->container, container_path) == 0) {
            *st = e->st;
            return true;
        }
    }
    return false;
}

void attr_cache_add(const char* container_path, const struct stat* st)
{
    sys_lock_guard guard(attr_lock);
    for (attr_entry* e = attr_head; e; e = e->next) {
        if (std::strcmp(e->container, container_path) == 0)
            return;
    }
    auto* entry = static_cast<attr_entry*>(std::calloc(1, sizeof(attr_entry)));
    if (!entry)
        return;
    entry->container = strdup(container_path);
    if (!entry->container) {
        std::free(entry);
        return;
    }
    entry->st = *st;
    entry->next = attr_head;
    attr_head = entry;
}

void attr_cache_release()
{
    sys_lock_guard guard(attr_lock);
    while (attr_head) {
        attr_entry* next = attr_head->next;
        std::free(attr_head->container);
        std::free(attr_head);
        attr_head = next;
    }
}

bool container_has_audio(const char* container_path)
{
    FILE* f = std::fopen(container_path, "rb");
    if (!f)
        return false;
    rvf_file_header header;
    bool read = std::fread(&header, 1, sizeof header, f) == sizeof header;
    std::fclose(f);
    return read && rvf_tag_is(header.block_type, "RVFI") && header.audio_class == 1;
}

int generated_getattr(const char* path, struct stat* st)
{
    char *container_raw, *name_raw;
    if (!split_container_path(path, &container_raw, &name_raw))
        return -2;
    heap_text container(container_raw), name(name_raw);
    bool is_dng = has_suffix(name.get(), ".dng");
    bool is_wav = has_suffix(name.get(), ".wav");
    bool is_gif = has_suffix(name.get(), ".gif");
    bool is_log = has_suffix(name.get(), ".log");
    if (!is_dng && !is_wav && !is_gif && !is_log)
        return -2;
    if (is_dng && attr_cache_find(container.get(), st))
        return 0;

    std::memset(st, 0, sizeof *st);
    st->st_mode = 0100666;
    st->st_nlink = 1;
    int frame = is_dng ? frame_number_of(name.get()) : 0;
    frame_headers fh;
    if (!rvf_get_frame_headers(container.get(), static_cast<uint32_t>(frame), &fh))
        return -2;
    struct timespec t;
    frame_time(fh, &t);
    st->st_atim = t;
    st->st_mtim = t;
    st->st_ctim = t;

    uint64_t width = fh.rawi.x_res, height = fh.rawi.y_res;
    if (is_dng) {
        st->st_size = static_cast<off_t>(width * height * 2 + 65536);
        attr_cache_add(container.get(), st);
    } else if (is_gif) {
        st->st_size = static_cast<off_t>(gif_preview_size(width, height));
    } else if (is_log) {
        heap_text text(rvf_read_debug_log(container.get()));
        st->st_size = text ? static_cast<off_t>(std::strlen(text.get())) : 0;
    } else {
        st->st_size = static_cast<off_t>(wav_file_size(container.get()));
    }
    return 0;
}

int container_readdir(const char* path, const char* container, void* buf, fuse_fill_dir_t filler)
{
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    char* display_raw = nullptr;
    if (!container_display_name(container, &display_raw))
        return -2;
    heap_text display(display_raw);
    size_t room = std::strlen(display.get()) + 32;
    heap_text name(static_cast<char*>(std::malloc(room)));
    if (!name) {
        msg_error("rvffs_readdir: malloc error: %s\n", std::strerror(errno));
        return -2;
    }
    if (container_has_audio(container)) {
        std::snprintf(name.get(), room, "%s.wav", display.get());
        filler(buf, name.get(), nullptr, 0);
    }
    std::snprintf(name.get(), room, "%s.log", display.get());
    filler(buf, name.get(), nullptr, 0);
    uint32_t frames = count_frames(container);
    for (uint32_t k = 0; k < frames; k++) {
        std::snprintf(name.get(), room, "%s_%06u.dng", display.get(), k);
        filler(buf, name.get(), nullptr, 0);
    }
    filler(buf, "_PREVIEW.gif", nullptr, 0);
    if (heap_text sidecar{sidecar_dir_of(container)})
        list_real_directory(sidecar.get(), path, false, buf, filler);
    return 0;
}
