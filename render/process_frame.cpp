// The producer of DNG entries: from the virtual path of a frame to the
// 65536-byte header and the frame's samples, with the raw corrections that
// the settings switch on, in their fixed order. Each setting is read when its
// step comes.
#include "vfs/render_cache.h"

#include "settings/settings.h"
#include "container/chunks.h"
#include "container/frame_budget.h"
#include "container/frame_headers.h"
#include "container/image_data.h"
#include "base/messages.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/focus_pixels.h"
#include "corrections/pattern_noise.h"
#include "corrections/stripes.h"
#include "dng/dng_header.h"
#include "dualiso/dual_iso.h"
#include "base/heap_text.h"
#include "render/namespace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The virtual path of the DNG's directory: the path cut at its last separator.
std::string reel_name_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* cut = slash > backslash ? slash : backslash;
    return cut ? std::string(path, static_cast<size_t>(cut - path)) : std::string();
}

}  // namespace

int process_frame(image_buffer* entry)
{
    const char* path = entry->path;
    if (std::strlen(path) < 4 || !has_suffix(path, ".dng"))
        return 1;
    heap_text container(find_container(path));
    if (!container)
        return 1;
    const char* name = path;
    for (const char* p = path; *p; p++) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    int frame = frame_number_of(name);
    frame_headers fh;
    if (!rvf_get_frame_headers(container.get(), static_cast<uint32_t>(frame), &fh))
        return 1;
    int count = 0;
    FILE** files = load_chunks(container.get(), &count);
    if (!files || count == 0)
        return 0;
    if (fh.file_number >= static_cast<uint32_t>(count) ||
        !rvf_frame_buffer_allowed("process_frame", &fh, files[fh.file_number])) {
        close_chunks(files, count);
        return 1;
    }

    uint64_t width = fh.rawi.x_res, height = fh.rawi.y_res;
    uint64_t data_size = rvf_frame_bytes(&fh);
    // Zero-filled, so that a frame that fails to decode never serves stale memory.
    auto* header = static_cast<uint8_t*>(std::calloc(dng_header_size, 1));
    auto* data = static_cast<uint8_t*>(std::calloc(data_size ? data_size : 1, 1));
    if (!header || !data) {
        std::free(header);
        std::free(data);
        close_chunks(files, count);
        return 1;
    }
    auto* samples = reinterpret_cast<uint16_t*>(data);
    std::string reel = reel_name_of(path);

    get_image_data(&fh, files[fh.file_number], samples, data_size);

    int deflicker = settings.deflicker.load();
    if (deflicker != 0)
        deflicker_frame(&fh, deflicker, samples, data_size);

    if (write_dng_header(&fh, header, dng_header_size, settings.fps.load(), reel.c_str()) !=
        dng_header_size) {
        std::free(header);
        std::free(data);
        close_chunks(files, count);
        return 1;
    }
    int badpix = settings.badpix.load();
    if (badpix != 0)
        fix_bad_pixels(&fh, samples, badpix == 2 ? 1 : 0);

    if (settings.fix_pattern_noise.load() != 0)
        fix_pattern_noise_frame(samples, static_cast<int>(width), static_cast<int>(height),
                                fh.rawi.raw_info.white_level);

    int dual_iso = settings.dual_iso.load();
    int rewritten = 0;
    if (dual_iso == 1) {
        rewritten = dual_iso_preview(&fh, samples, data_size);
    } else if (dual_iso == 2) {
        rewritten = dual_iso_reconstruct(&fh, samples, settings.hdr_interpolation_method.load(),
                                         settings.hdr_no_fullres.load() == 0 ? 1 : 0,
                                         settings.hdr_no_alias_map.load() == 0 ? 1 : 0,
                                         settings.chroma_smooth.load());
    }
    if (rewritten == 1) {
        // The header states the levels of the rewritten frame.
        write_dng_header(&fh, header, dng_header_size, settings.fps.load(), reel.c_str());
    } else {
        fix_focus_pixels(&fh, samples, 0);
    }

    int chroma = settings.chroma_smooth.load();
    if (chroma != 0 && settings.dual_iso.load() != 2)
        chroma_smooth_frame(&fh, samples, chroma);

    if (settings.stripes.load() != 0) {
        stripe_record* record = get_stripe_record(container.get(), &fh, samples);
        if (!record)
            msg_error("process_frame: malloc error: %s\n", std::strerror(errno));
        apply_stripe_factors(&fh, record, samples, data_size / 2);
    }

    entry->header_size = dng_header_size;
    entry->data_size = data_size;
    entry->header = header;
    entry->data = data;
    close_chunks(files, count);
    return 1;
}
