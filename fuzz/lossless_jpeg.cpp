// libFuzzer target for the lossless JPEG decoder: any bytes as a stream,
// opened and, when the header parses, decoded. Seeds in
// fuzz/corpus/lossless_jpeg/ are DCMTK streams for every predictor and a
// hand-made stream with stuffed bytes.
#include "container/lossless_jpeg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ljpeg_state* state = nullptr;
    int width = 0, height = 0, precision = 0;
    if (ljpeg_open(data, size, &state, &width, &height, &precision) != LJPEG_OK)
        return 0;
    // As in the frame path: every sample takes at least one bit, so a header
    // claiming more samples than the stream has bits is not decoded.
    size_t count = size_t(width) * size_t(height);
    if (count / 8 <= size + 8) {
        std::vector<uint16_t> out(count);
        ljpeg_decode(state, out.data(), out.size());
    }
    ljpeg_release(state);
    return 0;
}
