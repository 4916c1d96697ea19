// The producer of _PREVIEW.gif entries: ten grey frames of the recording.
#include "render/render_job.h"

#include "container/frame_budget.h"
#include "base/messages.h"
#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "outputs/gif_preview.h"
#include "render/render_memory.h"

#include <cerrno>

int produce_gif_preview(rendering& entry, const render_job& job)
{
    const recording& rec = *job.rec;
    frame_headers fh;
    if (!recording_frame_headers(rec, 0, &fh))
        return -EIO;
    // The preview is a fixed share of a frame, so the frame's allowance
    // bounds it too.
    if (fh.file_number >= rec.files.size() ||
        !rvf_frame_buffer_allowed("produce_gif_preview", &fh, rec.files[fh.file_number]))
        return -EIO;
    uint64_t size = gif_preview_size(fh.rawi.x_res, fh.rawi.y_res);
    // The file, and the frame of samples it is drawn from with its decoder's
    // staging while it is drawn.
    const byte_source& file = rec.files[fh.file_number];
    uint64_t working = gif_working_bytes(fh, rvf_payload_available(file, rvf_frame_payload(&fh)));
    if (int room = reserve_rendering(entry, size, working); room != 0)
        return room;
    // The entry's from the start: a failed rendering leaves it to the cache.
    if (rendering_bytes_allocate(entry.data, size, true) != 0) {
        msg_error("malloc error (requested size: %zu)\n", static_cast<size_t>(size));
        cache_return(entry, working);
        return -ENOMEM;
    }
    size_t written = write_gif_preview(rec, entry.data.get(), size);
    cache_return(entry, working);
    if (written == 0)
        return -EIO;
    return 0;
}
