// The allowance for frame buffers: the fixed ceiling, or what the payload the
// file holds could expand to, whichever is larger.
#include "container/frame_budget.h"

#include "container/frame_payload.h"
#include "base/messages.h"

#include <algorithm>

uint64_t rvf_frame_bytes_allowed(const frame_headers* fh, uint64_t payload_bytes)
{
    // A payload is shorter than its block's u32 size, so the product cannot wrap.
    uint64_t expansion = (fh->file_header.video_class & RVF_VIDEO_LZMA) ? RVF_LZMA_EXPANSION : RVF_PLAIN_EXPANSION;
    return std::max(RVF_FRAME_BYTES_CEILING, expansion * payload_bytes);
}

bool rvf_frame_buffer_allowed(const char* caller, const frame_headers* fh, const byte_source& file)
{
    uint64_t bytes = rvf_frame_bytes(fh);
    if (bytes <= RVF_FRAME_BYTES_CEILING)
        return true;
    uint64_t payload = rvf_payload_available(file, rvf_frame_payload(fh));
    if (bytes <= rvf_frame_bytes_allowed(fh, payload))
        return true;
    msg_error("%s: frame of %u x %u samples refused: %llu payload bytes cannot fill %llu bytes\n", caller,
              static_cast<unsigned>(fh->rawi.x_res), static_cast<unsigned>(fh->rawi.y_res),
              static_cast<unsigned long long>(payload), static_cast<unsigned long long>(bytes));
    return false;
}
