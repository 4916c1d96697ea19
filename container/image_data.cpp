// Frame pixel extraction: the dispatch on the file header's video class, and
// the packed path. Packed data are read into a zero-filled buffer of the
// packed size plus two words of slack, taking at most the payload's bytes, so
// a short payload gives zero samples and never the bytes of the next blocks.
#include "container/image_data.h"

#include "container/block_reader.h"
#include "container/frame_payload.h"
#include "base/messages.h"
#include "container/unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

uint64_t rvf_payload_available(FILE* file, const rvf_payload& payload)
{
    struct stat st;
    if (payload.length <= 0 || fstat(fileno(file), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) <= payload.offset)
        return 0;
    return std::min(static_cast<uint64_t>(payload.length), static_cast<uint64_t>(st.st_size) - payload.offset);
}

void get_image_data(const frame_headers* fh, FILE* file, uint16_t* samples, size_t size_bytes)
{
    uint16_t video_class = fh->file_header.video_class;
    if (video_class & RVF_VIDEO_LZMA)
        get_image_data_lzma(fh, file, samples, size_bytes);
    else if (video_class & RVF_VIDEO_LJ92)
        get_image_data_lossless_jpeg(fh, file, samples, size_bytes);
    else
        get_image_data_packed(fh, file, samples, size_bytes);
}

void get_image_data_packed(const frame_headers* fh, FILE* file, uint16_t* samples, size_t size_bytes)
{
    int bits = fh->rawi.raw_info.bits_per_pixel;
    if (bits < 1 || bits > 16) {
        msg_error("get_image_data: unsupported bits_per_pixel %d\n", bits);
        return;
    }
    uint64_t count = size_bytes / 2;
    std::vector<uint8_t> packed;
    try {
        packed.resize(rvf_packed_buffer_bytes(count, bits));
    } catch (const std::bad_alloc&) {
        return;
    }
    rvf_payload payload = rvf_frame_payload(fh);
    size_t wanted = std::min(rvf_packed_bytes(count, bits), rvf_payload_available(file, payload));
    if (wanted > 0) {
        if (!rvf_seek(file, payload.offset) ||
            (std::fread(packed.data(), 1, wanted, file) < wanted && std::ferror(file))) {
            msg_error("get_image_data: fread error: %s\n", std::strerror(errno));
            std::clearerr(file);
            return;
        }
    }
    unpack_samples(fh, packed.data(), samples, size_bytes);
}
