// The producer of DNG entries: from a frame of an open recording to the
// 65536-byte header and the frame's samples, with the raw corrections that
// the settings snapshot switches on, in their fixed order.
#include "render/render_job.h"

#include "base/messages.h"
#include "container/frame_budget.h"
#include "container/frame_headers.h"
#include "container/image_data.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/focus_pixels.h"
#include "corrections/pattern_noise.h"
#include "corrections/stripes.h"
#include "dng/dng_header.h"
#include "dualiso/dual_iso.h"
#include "render/mount_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

int process_frame(image_buffer* entry, const void* job_ptr)
{
    const render_job& job = *static_cast<const render_job*>(job_ptr);
    const recording& rec = *job.rec;
    const settings_values& settings = job.settings.values;
    frame_headers fh;
    if (!recording_frame_headers(rec, job.frame, &fh))
        return -EIO;
    if (fh.file_number >= rec.files.size() ||
        !rvf_frame_buffer_allowed("process_frame", &fh, rec.files[fh.file_number]))
        return -EIO;

    uint64_t width = fh.rawi.x_res, height = fh.rawi.y_res;
    uint64_t data_size = rvf_frame_bytes(&fh);
    // Zero-filled, so that a frame that fails to decode never serves stale memory.
    auto* header = static_cast<uint8_t*>(std::calloc(dng_header_size, 1));
    auto* data = static_cast<uint8_t*>(std::calloc(data_size ? data_size : 1, 1));
    if (!header || !data) {
        std::free(header);
        std::free(data);
        return -ENOMEM;
    }
    auto* samples = reinterpret_cast<uint16_t*>(data);
    const std::string& reel = job.reel;

    get_image_data(&fh, rec.files[fh.file_number], samples, data_size);

    int deflicker = settings.deflicker;
    if (deflicker != 0)
        deflicker_frame(&fh, deflicker, samples, data_size);

    if (write_dng_header(&fh, header, dng_header_size, settings.fps, reel.c_str()) !=
        dng_header_size) {
        std::free(header);
        std::free(data);
        return -EIO;
    }
    int badpix = settings.badpix;
    if (badpix != 0)
        fix_bad_pixels(&fh, samples, badpix == 2 ? 1 : 0);

    if (settings.fix_pattern_noise != 0)
        fix_pattern_noise_frame(samples, static_cast<int>(width), static_cast<int>(height),
                                fh.rawi.raw_info.white_level);

    int dual_iso = settings.dual_iso;
    int rewritten = 0;
    if (dual_iso == 1) {
        rewritten = dual_iso_preview(&fh, samples, data_size);
    } else if (dual_iso == 2) {
        rewritten = dual_iso_reconstruct(&fh, samples, settings.hdr_interpolation_method,
                                         settings.hdr_no_fullres == 0 ? 1 : 0,
                                         settings.hdr_no_alias_map == 0 ? 1 : 0,
                                         settings.chroma_smooth);
    }
    if (rewritten == 1) {
        // The header states the levels of the rewritten frame.
        write_dng_header(&fh, header, dng_header_size, settings.fps, reel.c_str());
    } else {
        fix_focus_pixels(&fh, samples, 0);
    }

    int chroma = settings.chroma_smooth;
    if (chroma != 0 && settings.dual_iso != 2)
        chroma_smooth_frame(&fh, samples, chroma);

    if (settings.stripes != 0) {
        stripe_record* record = get_stripe_record(rec.path.c_str(), &fh, samples);
        if (!record)
            msg_error("process_frame: malloc error: %s\n", std::strerror(errno));
        apply_stripe_factors(&fh, record, samples, data_size / 2);
    }

    entry->header_size = dng_header_size;
    entry->data_size = data_size;
    entry->header = header;
    entry->data = data;
    return 0;
}
