/*
 * Turns a virtual path into the description of a generated file and keeps the opened ones in a
 * table. resolve_generated splits the path, filters it by suffix, gets the recording, and lets
 * listed_generated_name decide whether that recording offers the name, which also settles the kind
 * and frame. open_file_keep then gives a file to the table under its own address, and
 * open_file_take hands it back; both work under the table's lock.
 */
#include "render/generated_file.h"

#include "base/heap_text.h"
#include "base/sys_lock.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/proxy.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <new>

namespace {

// The virtual path of a file's directory: the path cut at its last separator.
std::string directory_of(const char* path)
{
    // "/a/b.dng" gives "/a"; a path without a separator gives an empty string.
    const char* cut = std::strrchr(path, '/');
    return cut ? std::string(path, static_cast<size_t>(cut - path)) : std::string();
}

}  // namespace

const generated_file* open_file_keep(open_file_table& table, std::unique_ptr<generated_file> file)
{
    // The address is read before the move, since `file` no longer holds it afterwards.
    const generated_file* key = file.get();
    sys_lock_guard guard(table.lock);
    try {
        table.files.emplace(key, std::move(file));
    } catch (const std::bad_alloc&) {
        // Ownership came in by value, so the file is destroyed on this path too and the caller has
        // nothing to free.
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
    // Moved out before the entry is erased, so the caller destroys the file after the lock is
    // released. A second take of the same address finds nothing and returns null.
    std::unique_ptr<generated_file> owned = std::move(found->second);
    table.files.erase(found);
    return owned;
}

bool generated_kind_of(const char* name, generated_kind* kind)
{
    if (has_suffix(name, ".dng"))
        *kind = generated_kind::dng;
    else if (has_suffix(name, "_PROXY.avi"))
        *kind = generated_kind::proxy;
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

bool recording_offers_wav(const recording* rec, const char* container_path)
{
    if (rec)
        return rec->has_audio;
    // Without an index there is still the main file's header to go by.
    int fd = open(container_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    rvf_file_header header;
    // A short read counts as failure, so a truncated header is never examined.
    bool read = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    return read && rvf_tag_is(header.block_type, "RVFI") && header.audio_class == 1;
}

bool dng_name_frame(const char* name, const std::string& display, uint32_t* frame)
{
    // DISPLAY_nnnnnn.dng, exactly six digits.
    size_t n = std::strlen(name), d = display.size();
    // For the display name "CLIP" the length must be 4 + 1 + 6 + 4 = 15, as in "CLIP_000012.dng".
    // Testing it first keeps the indexing at d and d + 7 within the name.
    if (n != d + 1 + 6 + 4 || display.compare(0, d, name, d) != 0 || name[d] != '_' ||
        std::strcmp(name + d + 7, ".dng") != 0)
        return false;
    for (size_t i = d + 1; i < d + 7; i++) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    *frame = static_cast<uint32_t>(frame_number_of(name));
    return true;
}

bool listed_generated_name(mount_state& ms, const char* container_path, const recording* rec, const char* name,
                           generated_kind* kind, uint32_t* frame, std::string* display_out)
{
    char* display_raw = nullptr;
    if (!container_display_name(ms, container_path, &display_raw))
        return false;
    heap_text display_text(display_raw);
    std::string display = display_text.get();
    *frame = 0;
    if (display_out)
        *display_out = display;
    // The preview and the log need no recording, so they are accepted even when `rec` is null.
    if (std::strcmp(name, "_PREVIEW.gif") == 0) {
        *kind = generated_kind::gif;
        return true;
    }
    if (name == display + ".log") {
        *kind = generated_kind::log;
        return true;
    }
    if (name == proxy_name(display)) {
        *kind = generated_kind::proxy;
        return ms.settings.proxy.load() != 0 && rec && rec->has_frame0;
    }
    if (name == display + ".wav") {
        *kind = generated_kind::wav;
        return recording_offers_wav(rec, container_path);
    }
    *kind = generated_kind::dng;
    // Frames count from 0: with a frame_count of 100, 000099 is the last one accepted.
    if (dng_name_frame(name, display, frame))
        return rec && *frame < rec->frame_count;
    // Under a naming scheme the frames keep their plain names too (the
    // recording's own base name, as the plain listing shows them).
    const char* slash = std::strrchr(container_path, '/');
    const char* file = slash ? slash + 1 : container_path;
    // The base ends at the first dot: "/x/CLIP.A.B" gives "CLIP".
    const char* dot = std::strchr(file, '.');
    std::string base(file, dot ? static_cast<size_t>(dot - file) : std::strlen(file));
    return base != display && dng_name_frame(name, base, frame) && rec && *frame < rec->frame_count;
}

bool resolve_generated(mount_state& ms, const char* path, generated_file* out)
{
    char *container_raw, *name_raw;
    if (!split_container_path(ms, path, &container_raw, &name_raw))
        return false;
    heap_text container(container_raw), name(name_raw);
    // The suffix is checked first because getting the recording may mean building its index.
    if (!generated_kind_of(name.get(), &out->kind))
        return false;
    out->path = path;
    out->reel = directory_of(path);
    out->rec = recording_for_request(ms, container.get(), &out->open_error);
    // With -ENOENT the lookup goes on, since some kinds are offered without a recording. Other
    // errors stop here, and `open_error` keeps the reason for the caller.
    if (!out->rec && out->open_error != -ENOENT)
        return false;
    out->fingerprint = out->rec ? recording_fingerprint(*out->rec) : 0;
    out->container = container.get();
    // This replaces the kind guessed from the suffix. On false, `out` is left partly filled.
    if (!listed_generated_name(ms, container.get(), out->rec.get(), name.get(), &out->kind, &out->frame, nullptr))
        return false;
    // A DNG and the proxy made of them render with what their recording
    // sets for itself as it is now.
    if (out->rec && (out->kind == generated_kind::dng || out->kind == generated_kind::proxy))
        out->own = own_settings_now(ms, out->container);
    return true;
}
