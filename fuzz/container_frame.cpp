// libFuzzer target over one frame's extraction: a small header picks the
// geometry, depth, compression and filler, the rest is the VIDF payload.
// Packed and LZMA frames of any content and any stated sizes must decode
// safely, or fail with their message.
//
// Input: u8 width (1..64), u8 height (1..64), u8 bits (taken as a signed
// value: depths outside 1..16 included), u8 class (bit 0: LZMA), u16 filler,
// then the payload.
#include "fuzz/container_fuzz.h"
#include "tests/support/rvf_writer.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    uint16_t width = 1 + data[0] % 64;
    uint16_t height = 1 + data[1] % 64;
    int bits = static_cast<int8_t>(data[2]);
    uint16_t video_class = (data[3] & 1) ? 0x81 : 0x01;
    uint16_t filler;
    std::memcpy(&filler, data + 4, 2);
    rvfw_bytes payload(data + 6, data + size);

    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1, video_class));
    rvfw_add(rec, 0, rvfw_rawi(1, width, height, bits));
    rvfw_bytes vidf = rvfw_vidf(2, 0, payload, filler % 4096);
    if (data[3] & 2)  // a block size that disagrees with the payload
        rvfw_set_block_size(vidf, static_cast<uint32_t>(vidf.size() / 2 + 16));
    rvfw_add(rec, 0, vidf);
    fuzz_consume(fuzz_sources(rec.files), nullptr);
    return 0;
}
