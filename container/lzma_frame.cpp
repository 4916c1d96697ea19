// LZMA-compressed frames: a u32 decompressed size D, the 5 LZMA1 property
// bytes, then a raw LZMA1 stream without header, stored size or required end
// marker. Decoding stops once the frame's packed samples are complete: at D
// bytes, or at the frame's packed size when D claims more. The dictionary is
// never made larger than the output, which no back reference can reach
// beyond, so a stored dictionary size cannot make the decoder allocate more
// than the frame needs. Neither the payload nor the output buffer is
// zero-filled ahead; only what the read or the decoder leaves is zeroed.
#include "base/byte_view.h"
#include "container/frame_payload.h"
#include "container/image_data.h"
#include "base/messages.h"
#include "container/staging_buffer.h"
#include "container/unpack.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t props_offset = 4;
constexpr size_t props_size = 5;
constexpr size_t stream_offset = props_offset + props_size;

// Decodes the raw stream into exactly out_size bytes (fewer when the stream
// ends with an end marker first) and sets *produced to their number. False
// on corrupt data, unsupported properties, input that runs out, or lack of
// memory.
bool decode_raw_lzma1(byte_view props, byte_view stream, uint8_t* out, size_t out_size, size_t* produced)
{
    *produced = 0;
    if (out_size == 0)
        return true;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props.data, props.size) != LZMA_OK)
        return false;
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    uint64_t needed = std::max<uint64_t>(out_size, LZMA_DICT_SIZE_MIN);
    options->dict_size = static_cast<uint32_t>(std::min<uint64_t>(options->dict_size, needed));

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&strm, filters);
    std::free(options);
    if (ret != LZMA_OK)
        return false;
    strm.next_in = stream.data;
    strm.avail_in = stream.size;
    strm.next_out = out;
    strm.avail_out = out_size;
    do
        ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK && strm.avail_out > 0);
    lzma_end(&strm);
    *produced = out_size - strm.avail_out;
    return strm.avail_out == 0 || ret == LZMA_STREAM_END;
}

}  // namespace

bool get_image_data_lzma(const frame_headers* fh, const byte_source& file, uint16_t* samples, size_t size_bytes)
{
    int bits = fh->rawi.raw_info.bits_per_pixel;
    if (bits < 1 || bits > 16) {
        msg_error("get_image_data: unsupported bits_per_pixel %d\n", bits);
        return false;
    }
    rvf_payload payload = rvf_frame_payload(fh);
    uint64_t available = rvf_payload_available(file, payload);
    uint64_t count = size_bytes / 2;
    staging_buffer input = staging_allocate(available);
    staging_buffer packed = staging_allocate(rvf_packed_buffer_bytes(count, bits));
    if (!input.bytes || !packed.bytes)
        return false;
    int64_t got = 0;
    if (available > 0) {
        got = source_read(file, payload.offset, input.bytes.get(), input.size);
        if (got < 0) {
            msg_error("get_image_data: fread error: %s\n", std::strerror(static_cast<int>(-got)));
            return false;
        }
    }
    // A file that shrank since its size was taken: the payload ends in zeros.
    staging_zero_from(input, static_cast<size_t>(got));

    byte_view view{input.bytes.get(), input.size};
    uint32_t stored_size = 0;
    size_t produced = 0;
    if (!view.get(0, stored_size) || !view.has(props_offset, props_size) ||
        !decode_raw_lzma1(view.sub(props_offset, props_size), view.sub(stream_offset), packed.bytes.get(),
                          std::min<uint64_t>(stored_size, rvf_packed_bytes(count, bits)), &produced)) {
        msg_error("LZMA Failed!\n");
        return false;
    }
    // A stored size below the frame's packed size, or an end marker before
    // it: the samples the decompressed data do not cover are zeros.
    staging_zero_from(packed, produced);
    unpack_samples(fh, packed.bytes.get(), samples, size_bytes);
    return true;
}
