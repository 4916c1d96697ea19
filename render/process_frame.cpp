// The producer of DNG entries: from a frame of an open recording to the
// 65536-byte header and the frame's samples, with the raw corrections that
// the settings snapshot switches on, in their fixed order.
#include "render/render_job.h"

#include "base/messages.h"
#include "container/frame_budget.h"
#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "container/image_data.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/focus_pixels.h"
#include "corrections/frame_view_of.h"
#include "corrections/pattern_noise.h"
#include "corrections/row_steps.h"
#include "corrections/stripes.h"
#include "dng/dng_header.h"
#include "dualiso/dual_iso.h"
#include "render/mount_state.h"
#include "render/render_memory.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// The recording's stripe gains, measured on this frame if they are not
// known yet, applied to the whole frame.
int measure_and_apply_stripes(mount_state& ms, const std::string& key, const frame_view& view,
                              const frame_headers& fh)
{
    stripe_record* record =
        get_stripe_record(ms.stripes, key.c_str(), view, fh.rawi.raw_info.raw_frame_size, &ms.workers);
    // Without its gains the frame would be served uncorrected: out of
    // memory fails it, as everywhere else on the way.
    if (!record) {
        msg_error("process_frame: malloc error: %s\n", std::strerror(errno));
        return -ENOMEM;
    }
    apply_stripe_factors(view, record, &ms.workers);
    return 0;
}

} // namespace

int process_frame(rendering& entry, const render_job& job)
{
    const recording& rec = *job.rec;
    const settings_values& settings = job.settings.values;
    frame_headers fh;
    if (!recording_frame_headers(rec, job.frame, &fh))
        return -EIO;
    if (fh.file_number >= rec.files.size() ||
        !rvf_frame_buffer_allowed("process_frame", &fh, rec.files[fh.file_number]))
        return -EIO;

    uint64_t data_size = rvf_frame_bytes(&fh);
    // The rendering's room in the cache's budget comes first: the file, and
    // the working memory of the decoder and the corrections until it is made.
    const byte_source& file = rec.files[fh.file_number];
    uint64_t working =
        dng_working_bytes(fh, settings, rvf_payload_available(file, rvf_frame_payload(&fh)),
                          worker_count(&job.state->workers) + 1);
    if (int room = reserve_rendering(entry, DNG_HEADER_SIZE + data_size, working); room != 0)
        return room;
    // Whatever way the rendering ends, the working memory goes back (a
    // failed rendering gives back all it reserved).
    struct working_charge {
        rendering& entry;
        uint64_t bytes;
        ~working_charge() { cache_return(entry, bytes); }
    } charge{entry, working};
    // The buffers are the entry's from the start (a rendering that fails or
    // is abandoned leaves them to the cache, which drops them). Neither is
    // zero-filled ahead: write_dng_header writes the whole header or the
    // frame fails, and the samples are zeroed only when the frame fails to
    // decode, which leaves them untouched, so that such a frame never serves
    // stale memory.
    if (int status = rendering_bytes_allocate(entry.header, DNG_HEADER_SIZE); status != 0)
        return status;
    if (int status = rendering_bytes_allocate(entry.data, data_size); status != 0)
        return status;
    uint8_t* header = entry.header.get();
    uint8_t* data = entry.data.get();
    auto* samples = reinterpret_cast<uint16_t*>(data);
    const char* reel = job.reel;

    if (!get_image_data(&fh, file, samples, data_size))
        std::memset(data, 0, data_size);
    frame_view view = frame_view_of(fh, samples);
    const frame_on_sensor where = frame_on_sensor_of(fh);
    mount_state& ms = *job.state;
    const frame_headers* clock_origin = time_code_origin(ms.time_codes, rec, settings);

    if (settings.deflicker != 0) {
        if (std::optional<int32_t> bias = deflicker_frame(view, settings.deflicker))
            store_exposure_bias(fh, *bias);
    }

    if (write_dng_header(&fh, header, DNG_HEADER_SIZE, settings.fps, reel, clock_origin) != DNG_HEADER_SIZE)
        return -EIO;

    // The stripe gains belong to this recording as its files are now.
    const std::string key =
        settings.stripes != 0 ? rec.path + '\n' + std::to_string(recording_fingerprint(rec)) : std::string();

    // Without pattern noise, dual ISO and focus pixels between them, the
    // bad-pixel repair and what follows it (the smoothing, the stripe gains
    // once known) go through the frame in one pass, band by band.
    const bool one_pass = settings.badpix != 0 && settings.fix_pattern_noise == 0 && settings.dual_iso == 0;
    const stripe_record* gains_known =
        one_pass && settings.stripes != 0 ? find_stripe_record(ms.stripes, key.c_str(), &ms.workers) : nullptr;
    if (one_pass && (settings.chroma_smooth != 0 || gains_known) && !focus_pixels_listed(ms.focus_maps, where)) {
        const row_steps repair = bad_pixel_row_steps(view, settings.badpix == 2, false);
        const rows_handler gains = [&](int64_t begin, int64_t end) {
            if (gains_known)
                apply_stripe_factors_to_rows(view, gains_known, begin, end);
        };
        if (settings.chroma_smooth != 0)
            chroma_smooth_frame(view, settings.chroma_smooth, &ms.workers, gains, &repair);
        else
            run_row_steps(&ms.workers, view.height, repair, gains);
        if (settings.stripes != 0 && !gains_known)
            return measure_and_apply_stripes(ms, key, view, fh);
        return 0;
    }

    if (settings.badpix != 0)
        fix_bad_pixels(view, settings.badpix == 2, settings.dual_iso != 0 && dual_iso_interlaced(view), &ms.workers);

    if (settings.fix_pattern_noise != 0)
        fix_pattern_noise_frame(view, &ms.workers);

    bool rewritten = false;
    if (settings.dual_iso == 1) {
        rewritten = dual_iso_preview(ms.focus_maps, view, where, &ms.workers);
    } else if (settings.dual_iso == 2) {
        rewritten = dual_iso_reconstruct(ms.dual_iso, ms.focus_maps, view, where, settings.hdr_interpolation_method,
                                         settings.hdr_no_fullres == 0, settings.hdr_no_alias_map == 0,
                                         settings.chroma_smooth, &ms.workers);
    }
    if (rewritten) {
        // The header states the levels of the rewritten frame.
        store_levels(fh, view);
        if (write_dng_header(&fh, header, DNG_HEADER_SIZE, settings.fps, reel, clock_origin) != DNG_HEADER_SIZE)
            return -EIO;
    } else {
        fix_focus_pixels(ms.focus_maps, view, where, false);
    }

    // Once the stripe gains are known, they are applied to the rows as the
    // smoothing is done with them.
    bool stripes_applied = false;
    if (settings.chroma_smooth != 0 && settings.dual_iso != 2) {
        const stripe_record* known =
            settings.stripes != 0 ? find_stripe_record(ms.stripes, key.c_str(), &ms.workers) : nullptr;
        chroma_smooth_frame(view, settings.chroma_smooth, &ms.workers, [&](int64_t begin, int64_t end) {
            if (known)
                apply_stripe_factors_to_rows(view, known, begin, end);
        });
        stripes_applied = known != nullptr;
    }

    if (settings.stripes != 0 && !stripes_applied)
        return measure_and_apply_stripes(ms, key, view, fh);
    return 0;
}
