#include "vfs/container_dir.h"

#include "base/fs_identity.h"
#include "base/heap_text.h"
#include "base/messages.h"
#include "base/sys_lock.h"
#include "container/debug_log.h"
#include "container/frame_headers.h"
#include "container/frame_lookup.h"
#include "container/recording.h"
#include "dng/dng_header.h"
#include "outputs/gif_preview.h"
#include "render/proxy.h"
#include "outputs/wav.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/generated_file.h"
#include "vfs/mirror.h"
#include "vfs/sidecar_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The camera-clock time of a frame: the RTCI reading plus the time that
// passed between the RTCI block and the frame.
void frame_time(const frame_headers& fh, struct timespec* out)
{
    // Both stamps count microseconds: a delta of 2,500,000 gives 2 seconds here and 500,000,000 in
    // tv_nsec below. The subtraction is unsigned, so a frame stamped before the RTCI block wraps
    // to a huge delta, which the cap then holds within an int.
    uint64_t delta = fh.vidf.header.timestamp - fh.rtci.header.timestamp;
    uint64_t seconds = delta / 1000000;
    // Hostile timestamps must not overflow the broken-down seconds.
    const uint64_t max_seconds = static_cast<uint64_t>(INT_MAX) - 60;
    if (seconds > max_seconds)
        seconds = max_seconds;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    // The sum may pass 59, as mktime carries it over: second 50 plus 75 gives 125, which is two
    // minutes on at second 5. mktime takes the fields as the process's local time.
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

// Execute bits of the file are ignored: 0640 becomes 0750, the owner's 6 turning into 7 and the
// group's 4 into 5.
mode_t container_mode(mode_t rvf_mode)
{
    mode_t mode = 0;
    for (int shift : {6, 3, 0}) {
        if (rvf_mode & (S_IROTH << shift))
            mode |= (S_IROTH | S_IXOTH) << shift;
        if (rvf_mode & (S_IWOTH << shift))
            mode |= S_IWOTH << shift;
    }
    return mode;
}

namespace {

// Generated files belong to the RVF file's owner and group and can only be
// read: its read bits, never a write bit.
bool own_like_the_recording(const char* container_path, struct stat* st)
{
    struct stat rs;
    if (fs_stat_following(container_path, &rs) != 0)
        return false;
    st->st_uid = rs.st_uid;
    st->st_gid = rs.st_gid;
    st->st_mode = S_IFREG | (rs.st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
    return true;
}

}  // namespace

void dng_size_run(const recording& rec, uint32_t frame, uint32_t* begin, uint32_t* end)
{
    *begin = frame;
    *end = frame + 1;
    if (!rec.detail)
        return;
    const std::vector<uint32_t>& vidf = rec.detail->lookup.vidf_entries;
    const std::vector<rvf_metadata_block>& blocks = rec.detail->lookup.blocks[RVF_META_RAWI];
    if (frame >= vidf.size())
        return;
    // A frame takes every RAWI block before its VIDF entry in the index:
    // the frames between two such blocks take the same ones.
    uint32_t at = vidf[frame];
    auto next = std::upper_bound(blocks.begin(), blocks.end(), at,
                                 [](uint32_t entry, const rvf_metadata_block& b) { return entry < b.entry; });
    auto first = next == blocks.begin() ? vidf.begin()
                                        : std::upper_bound(vidf.begin(), vidf.end(), std::prev(next)->entry);
    auto last = next == blocks.end() ? vidf.end() : std::lower_bound(vidf.begin(), vidf.end(), next->entry);
    *begin = static_cast<uint32_t>(first - vidf.begin());
    *end = static_cast<uint32_t>(last - vidf.begin());
}

bool attr_cache_find(mount_state& ms, const char* container_path, dng_attrs* out)
{
    // The record is copied out under the lock, so the caller's copy holds even if another thread
    // replaces the entry.
    sys_lock_guard guard(ms.dng_attrs.lock);
    auto found = ms.dng_attrs.by_container.find(container_path);
    if (found == ms.dng_attrs.by_container.end())
        return false;
    *out = found->second;
    return true;
}

void attr_cache_add(mount_state& ms, const char* container_path, const dng_attrs& attrs)
{
    sys_lock_guard guard(ms.dng_attrs.lock);
    // Replacing matters: a plain insert would keep an outdated record, and each later lookup would
    // reject it again.
    ms.dng_attrs.by_container.insert_or_assign(container_path, attrs);
}

namespace {

// The entries of the container's sidecar directory, reached without
// following links, each under the name the container directory shows:
// those named after a generated file under the current display name.
// Entries the generated files hide, and the names the listing never shows
// (".RVD", ".IDX"), are left out.
void list_sidecars(mount_state& ms, const char* container, const char* display, void* buf, name_filler filler)
{
    int fd = open_sidecar_dir(ms, container);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> stored;
    while (struct dirent* entry = readdir(dir))
        stored.emplace_back(entry->d_name);
    closedir(dir);
    std::string base = container_base_name(container);
    std::unordered_set<std::string> renamed;
    std::vector<std::pair<std::string, std::string>> entries;  // as kept, as shown
    for (const std::string& name : stored) {
        generated_kind kind;
        if (name == "." || name == ".." || has_suffix(name.c_str(), ".RVD") || has_suffix(name.c_str(), ".IDX") ||
            generated_kind_of(name.c_str(), &kind))
            continue;
        std::string as_shown = rename_after_display(name, base, display);
        if (as_shown != name)
            renamed.insert(as_shown);
        entries.emplace_back(name, std::move(as_shown));
    }
    for (const auto& [kept, as_shown] : entries) {
        // One kept under the shown name itself gives way to the one kept
        // under the base name, which that name reaches.
        if (kept == as_shown && renamed.count(as_shown))
            continue;
        filler(buf, as_shown.c_str());
    }
}

}  // namespace

int generated_getattr(mount_state& ms, const char* path, struct stat* st)
{
    char *container_raw, *name_raw;
    if (!split_container_path(ms, path, &container_raw, &name_raw))
        return -ENOENT;
    heap_text container(container_raw), name(name_raw);
    generated_kind kind;
    if (!generated_kind_of(name.get(), &kind))
        return -ENOENT;
    int32_t scheme = ms.settings.name_scheme.load();
    // The recording as its files are now: a recording that changed is opened
    // afresh, and attributes made from another one are not used.
    int error;
    recording_ref rec = recording_for_request(ms, container.get(), &error);
    if (!rec && error != -ENOENT)
        return error;
    dng_attrs cached;
    if (kind == generated_kind::dng && rec && attr_cache_find(ms, container.get(), &cached) &&
        cached.name_scheme == scheme && cached.rec.lock() == rec) {
        uint32_t frame;
        if (dng_name_frame(name.get(), cached.display, &frame)) {
            if (frame >= cached.frames)
                return -ENOENT;
            if (frame >= cached.run_begin && frame < cached.run_end) {
                *st = cached.st;
                return own_like_the_recording(container.get(), st) ? 0 : -ENOENT;
            }
        }
    }

    uint32_t frame = 0;
    std::string display;
    if (!listed_generated_name(ms, container.get(), rec.get(), name.get(), &kind, &frame, &display))
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    if (!own_like_the_recording(container.get(), st))
        return -ENOENT;
    frame_headers fh;
    if (!rec || !recording_frame_headers(*rec, frame, &fh))
        return -ENOENT;
    struct timespec t;
    frame_time(fh, &t);
    st->st_atim = t;
    st->st_mtim = t;
    st->st_ctim = t;

    uint64_t width = fh.rawi.x_res, height = fh.rawi.y_res;
    switch (kind) {
    case generated_kind::dng:
        st->st_size = static_cast<off_t>(width * height * 2 + DNG_HEADER_SIZE);
        break;
    case generated_kind::gif:
        st->st_size = static_cast<off_t>(gif_preview_size(width, height));
        break;
    case generated_kind::log: {
        heap_text text(rvf_read_debug_log(*rec));
        st->st_size = text ? static_cast<off_t>(std::strlen(text.get())) : 0;
        break;
    }
    case generated_kind::wav:
        st->st_size = static_cast<off_t>(wav_file_size(ms.wav_layouts, *rec));
        break;
    case generated_kind::proxy: {
        proxy_avi_layout layout;
        if (!proxy_layout_of(ms, *rec, settings_take_snapshot(ms.settings).values, &layout))
            return -ENOENT;
        st->st_size = static_cast<off_t>(layout.size);
        break;
    }
    }
    // The blocks its size needs, so that archivers see no holes.
    st->st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(st->st_size) + 511) / 512);
    if (kind == generated_kind::dng) {
        dng_attrs attrs;
        attrs.st = *st;
        attrs.rec = rec;
        attrs.frames = rec->frame_count;
        dng_size_run(*rec, frame, &attrs.run_begin, &attrs.run_end);
        attrs.display = display;
        attrs.name_scheme = scheme;
        attr_cache_add(ms, container.get(), attrs);
    }
    return 0;
}

int container_readdir(mount_state& ms, const char* path, const char* container, void* buf,
                      name_filler filler)
{
    filler(buf, ".");
    filler(buf, "..");
    char* display_raw = nullptr;
    if (!container_display_name(ms, container, &display_raw))
        return -ENOENT;
    heap_text display(display_raw);
    size_t room = std::strlen(display.get()) + 32;
    heap_text name(static_cast<char*>(std::malloc(room)));
    if (!name) {
        msg_error("rvffs_readdir: malloc error: %s\n", std::strerror(errno));
        return -ENOENT;
    }
    // A recording that cannot be opened now for want of descriptors is an
    // error, never a container without frames.
    int error;
    recording_ref rec = recording_for_request(ms, container, &error);
    if (!rec && error != -ENOENT)
        return error;
    if (recording_offers_wav(rec.get(), container)) {
        std::snprintf(name.get(), room, "%s.wav", display.get());
        filler(buf, name.get());
    }
    std::snprintf(name.get(), room, "%s.log", display.get());
    filler(buf, name.get());
    uint32_t frames = rec ? rec->frame_count : 0;
    for (uint32_t k = 0; k < frames; k++) {
        std::snprintf(name.get(), room, "%s_%06u.dng", display.get(), k);
        filler(buf, name.get());
    }
    filler(buf, "_PREVIEW.gif");
    if (ms.settings.proxy.load() != 0 && rec && rec->has_frame0)
        filler(buf, proxy_name(display.get()).c_str());
    list_sidecars(ms, container, display.get(), buf, filler);
    return 0;
}
