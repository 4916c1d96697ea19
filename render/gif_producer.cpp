// The producer of _PREVIEW.gif entries: ten grey frames of the recording.
#include "render/render_job.h"

#include "container/frame_budget.h"
#include "container/frame_headers.h"
#include "outputs/gif_preview.h"

#include <cerrno>
#include <cstdlib>

int produce_gif_preview(image_buffer* entry, const void* job_ptr)
{
    const render_job& job = *static_cast<const render_job*>(job_ptr);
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
    if (int room = cache_reserve(entry, size); room != 0)
        return room;
    auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data)
        return -ENOMEM;
    if (write_gif_preview(rec, data, size) == 0) {
        std::free(data);
        return -EIO;
    }
    entry->data = data;
    entry->data_size = size;
    entry->header_size = 0;
    entry->header = nullptr;
    return 0;
}
