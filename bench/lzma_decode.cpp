// lzma_decode: how long liblzma alone takes to decode the frames of an LZMA
// recording on one core, the cost below which no reader of that recording can
// go. Reads every frame's payload into memory first (a u32 decompressed size,
// the 5 LZMA1 property bytes, then the raw stream), then decodes them one after
// the other with a raw LZMA1 decoder into one output buffer, PASSES times, and
// prints the median over the passes of the seconds per frame and the number
// of frames decoded:
//   lzma_decode CONTAINER.RVF [PASSES [FRAMES]]
// FRAMES takes only the first frames of the recording (default: all). Run it
// under taskset on one processor.
#include "container/frame_payload.h"
#include "container/recording.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct payload {
    std::vector<uint8_t> bytes;
    uint32_t output_size = 0;
};

bool decode(const payload& p, std::vector<uint8_t>& out)
{
    constexpr size_t props_size = 5, stream_offset = 4 + props_size;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, p.bytes.data() + 4, props_size) != LZMA_OK)
        return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&strm, filters);
    std::free(filters[0].options);
    if (ret != LZMA_OK)
        return false;
    strm.next_in = p.bytes.data() + stream_offset;
    strm.avail_in = p.bytes.size() - stream_offset;
    strm.next_out = out.data();
    strm.avail_out = p.output_size;
    do
        ret = lzma_code(&strm, LZMA_FINISH);
    while (ret == LZMA_OK && strm.avail_out > 0);
    lzma_end(&strm);
    return strm.avail_out == 0 || ret == LZMA_STREAM_END;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: lzma_decode CONTAINER.RVF [PASSES [FRAMES]]\n");
        return 2;
    }
    int passes = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
    uint32_t wanted = argc == 4 ? static_cast<uint32_t>(std::max(1, std::atoi(argv[3]))) : UINT32_MAX;
    recording_ref rec = recording_open(argv[1]);
    if (!rec || rec->frame_count == 0) {
        std::fprintf(stderr, "lzma_decode: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<payload> payloads;
    size_t largest = 0;
    for (uint32_t f = 0; f < rec->frame_count && payloads.size() < wanted; f++) {
        frame_headers fh;
        if (!recording_frame_headers(*rec, f, &fh))
            continue;
        rvf_payload where = rvf_frame_payload(&fh);
        const byte_source& file = rec->files[fh.file_number];
        uint64_t available = rvf_payload_available(file, where);
        if (available < 9)
            continue;
        payload p;
        p.bytes.resize(available);
        if (!source_read_exact(file, where.offset, p.bytes.data(), p.bytes.size()))
            continue;
        std::memcpy(&p.output_size, p.bytes.data(), 4);
        largest = std::max<size_t>(largest, p.output_size);
        payloads.push_back(std::move(p));
    }
    if (payloads.empty()) {
        std::fprintf(stderr, "lzma_decode: no LZMA payload in %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> out(largest);
    std::vector<double> per_frame;
    for (int pass = 0; pass < passes; pass++) {
        auto t0 = std::chrono::steady_clock::now();
        for (const payload& p : payloads) {
            if (!decode(p, out)) {
                std::fprintf(stderr, "lzma_decode: a payload does not decode\n");
                return 1;
            }
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        per_frame.push_back(took.count() / static_cast<double>(payloads.size()));
    }
    std::sort(per_frame.begin(), per_frame.end());
    std::printf("%.9f %zu\n", per_frame[per_frame.size() / 2], payloads.size());
    return 0;
}
