// The lossless-JPEG path of frame extraction. The payload of such a VIDF block
// is the frame's size in bytes as 16-bit samples (u32) followed by the JPEG
// stream. The camera encodes each frame with its even rows first and its odd
// rows after them, and within each row the even columns first; the decoded
// image is put back into mosaic order here.
#include "base/byte_view.h"
#include "container/image_data.h"
#include "container/lossless_jpeg.h"
#include "base/messages.h"
#include "container/staging_buffer.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char* LJ92_FAILED = "get_image_data: LJ92: Failed (%d)\n";

// Reads the payload: `block_size` - 32 - `frame_space` bytes after the VIDF
// header and its filler. A length below the four bytes of the stored size is
// a corrupt frame; a payload that runs past the end of the file is read as far
// as the file goes, so the allocation never exceeds the file's size. The
// payload's size is what the read delivered.
bool read_payload(const frame_headers* fh, const byte_source& file, staging_buffer* payload)
{
    int64_t length = int64_t(fh->vidf.header.block_size) - int64_t(sizeof(rvf_vidf_header)) -
                     int64_t(fh->vidf.frame_space);
    uint64_t offset = fh->vidf_offset + sizeof(rvf_vidf_header) + fh->vidf.frame_space;
    int64_t size = source_size(file);
    if (size < 0) {
        msg_error("get_image_data: fread error: %s\n", std::strerror(int(-size)));
        return false;
    }
    uint64_t file_size = uint64_t(size);
    uint64_t available = offset < file_size ? file_size - offset : 0;
    if (length < 4 || available < 4) {
        msg_error(LJ92_FAILED, LJPEG_CORRUPT);
        return false;
    }
    size_t wanted = size_t(uint64_t(length) < available ? uint64_t(length) : available);
    *payload = staging_allocate(wanted);
    if (!payload->bytes)
        return false;
    int64_t got = source_read(file, offset, payload->bytes.get(), wanted);
    if (got < 0) {
        msg_error("get_image_data: fread error: %s\n", std::strerror(int(-got)));
        return false;
    }
    payload->size = size_t(got);
    return true;
}

// Where the camera's row or column i of n lies in the mosaic: the first
// ceil(n / 2) go to the even positions, the rest to the odd ones.
inline size_t mosaic_position(size_t i, size_t n)
{
    size_t half = (n + 1) / 2;
    return i < half ? 2 * i : 2 * (i - half) + 1;
}

// Scatters the decoded image (read as rows of x_res samples) into the frame
// buffer. Writes stay inside the buffer, reads inside the decoded image, and
// every sample of the buffer that no decoded sample reaches is zero. When the
// buffer is w × h samples and the image holds as many, the h rows go to h
// distinct rows, each written whole, and nothing needs zeroing first.
void reorder_into_mosaic(const uint16_t* decoded, size_t decoded_count, size_t w, size_t h,
                         uint16_t* samples, size_t sample_count)
{
    if (!(sample_count == w * h && decoded_count >= sample_count))
        std::memset(samples, 0, sample_count * sizeof(uint16_t));
    size_t half = (w + 1) / 2;
    for (size_t r = 0; r < h && r * w < decoded_count; ++r) {
        size_t row = mosaic_position(r, h);
        if (row * w >= sample_count)
            continue;
        uint16_t* dst = samples + row * w;
        const uint16_t* src = decoded + r * w;
        size_t src_left = decoded_count - r * w;
        size_t dst_left = sample_count - row * w;
        if (src_left >= w && dst_left >= w) {
            for (size_t k = 0; k < half; ++k)
                dst[2 * k] = src[k];
            for (size_t k = 0; k < w - half; ++k)
                dst[2 * k + 1] = src[half + k];
        } else {
            for (size_t k = 0; k < w && k < src_left; ++k) {
                size_t col = mosaic_position(k, w);
                if (col < dst_left)
                    dst[col] = src[k];
            }
        }
    }
}

}  // namespace

bool get_image_data_lossless_jpeg(const frame_headers* fh, const byte_source& file, uint16_t* samples,
                                  size_t size_bytes)
{
    staging_buffer payload;
    if (!read_payload(fh, file, &payload))
        return false;
    byte_view view{payload.bytes.get(), payload.size};
    uint32_t stored_size = 0;
    view.get(0, stored_size);
    byte_view stream = view.sub(4);

    ljpeg_state* raw_state = nullptr;
    int x = 0, y = 0, precision = 0;
    int rc = ljpeg_open(stream.data, stream.size, &raw_state, &x, &y, &precision);
    std::unique_ptr<ljpeg_state, void (*)(ljpeg_state*)> state(raw_state, ljpeg_release);

    // 64-bit, so that no width and height can wrap the comparison or the text.
    long long decoded_bytes = static_cast<long long>(x) * y * 2;
    if (decoded_bytes != static_cast<long long>(stored_size))
        msg_error("LJ92: non-critical internal error occurred: frame size mismatch (%lld != %lld)\n",
                  decoded_bytes, static_cast<long long>(stored_size));
    if (rc != LJPEG_OK) {
        msg_error(LJ92_FAILED, rc);
        return false;
    }

    // Every difference takes at least one bit, so a stream cannot code more
    // samples than it has bits (plus the few bytes the reader may run past
    // its end). A header claiming more is corrupt, and is refused before the
    // image is allocated.
    size_t decoded_count = size_t(x) * size_t(y);
    if (decoded_count / 8 > stream.size + 8) {
        msg_error(LJ92_FAILED, LJPEG_CORRUPT);
        return false;
    }
    std::unique_ptr<uint16_t[]> decoded(new (std::nothrow) uint16_t[decoded_count]);
    if (!decoded) {
        msg_error("LJ92 malloc failed!\n");
        return false;
    }
    rc = ljpeg_decode(state.get(), decoded.get(), decoded_count);
    if (rc != LJPEG_OK) {
        msg_error(LJ92_FAILED, rc);
        return false;
    }
    reorder_into_mosaic(decoded.get(), decoded_count, fh->rawi.x_res, fh->rawi.y_res, samples,
                        size_bytes / 2);
    return true;
}
