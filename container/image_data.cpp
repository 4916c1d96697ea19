// Frame pixel extraction: the dispatch on the file header's video class, and
// the packed path. Packed data are read into a buffer of the packed size plus
// two words of slack, taking at most the payload's bytes; the bytes the read
// does not reach are zeroed, so a short payload gives zero samples and never
// the bytes of the next blocks or of earlier frames.
#include "container/image_data.h"

#include "container/frame_payload.h"
#include "base/messages.h"
#include "container/staging_buffer.h"
#include "container/unpack.h"

#include <algorithm>
#include <cstring>

uint64_t rvf_payload_available(const byte_source& file, const rvf_payload& payload)
{
    if (payload.length <= 0)
        return 0;
    int64_t size = source_size(file);
    if (size < 0 || static_cast<uint64_t>(size) <= payload.offset)
        return 0;
    return std::min(static_cast<uint64_t>(payload.length), static_cast<uint64_t>(size) - payload.offset);
}

bool get_image_data(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes)
{
    uint16_t video_class = fh->file_header.video_class;
    if (video_class & RVF_VIDEO_LZMA)
        return get_image_data_lzma(fh, file, samples, size_bytes);
    if (video_class & RVF_VIDEO_LJ92)
        return get_image_data_lossless_jpeg(fh, file, samples, size_bytes);
    return get_image_data_packed(fh, file, samples, size_bytes);
}

bool get_image_data_packed(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes)
{
    int bits = fh->rawi.raw_info.bits_per_pixel;
    if (bits < 1 || bits > 16) {
        msg_error("get_image_data: unsupported bits_per_pixel %d\n", bits);
        return false;
    }
    uint64_t count = size_bytes / 2;
    rvf_payload payload = rvf_frame_payload(fh);
    size_t available = std::min(rvf_packed_bytes(count, bits), rvf_payload_available(file, payload));
    // Only the samples the payload reaches (and a few beyond, for the words
    // they share) are unpacked; the rest are zero, as they would be from a
    // zero-padded buffer, without staging the whole frame's size for a
    // payload that is short.
    uint64_t covered = std::min<uint64_t>(count, (uint64_t(available) * 8 + bits - 1) / bits + 16);
    size_t wanted = std::min(available, rvf_packed_bytes(covered, bits));
    // The payload is read and unpacked a step at a time, through a buffer
    // that stays in the processor's cache between the read and the unpack
    // (a frame-sized one would be written out to memory by the read and
    // fetched back by the unpack). A step starts on a whole group of 16
    // samples, hence on a word, and its samples are those that unpacking
    // the whole frame at once gives: bytes past what the file gave are zero.
    constexpr uint64_t step_samples = 64 * 1024;
    staging_buffer packed = staging_allocate(rvf_packed_buffer_bytes(std::min(covered, step_samples), bits));
    if (!packed.bytes)
        return false;
    for (uint64_t first = 0; first < covered; first += step_samples) {
        uint64_t n = std::min(step_samples, covered - first);
        uint64_t at = first / 16 * 2 * static_cast<uint64_t>(bits);  // the step's first word
        size_t room = static_cast<size_t>(rvf_packed_buffer_bytes(n, bits));
        size_t ask = at < wanted ? std::min(room, wanted - static_cast<size_t>(at)) : 0;
        int64_t got = 0;
        if (ask > 0) {
            got = source_read(file, payload.offset + at, packed.bytes.get(), ask);
            if (got < 0) {
                msg_error("get_image_data: fread error: %s\n", std::strerror(static_cast<int>(-got)));
                return false;
            }
        }
        std::memset(packed.bytes.get() + got, 0, room - static_cast<size_t>(got));
        unpack_samples(fh, packed.bytes.get(), samples + first, n * 2);
        // What the file stopped giving stays zero for the later steps too.
        if (static_cast<size_t>(got) < ask)
            wanted = static_cast<size_t>(at) + static_cast<size_t>(got);
    }
    if (covered < count)
        std::memset(samples + covered, 0, (count - covered) * 2);
    return true;
}
