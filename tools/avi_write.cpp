// avi_write: writes a proxy movie layout (outputs/proxy_avi.h) filled with
// test pictures, through reads of a chosen size, so that outside players can
// judge the layout alone. Frame k is a flat picture of luma 16 + k mod 220
// (chroma 128); the audio stream's byte i is i mod 251.
//   avi_write OUT WIDTH HEIGHT FRAMES FPS_NUM FPS_DEN CHANNELS RATE [READ_SIZE]
#include "outputs/proxy_avi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 9) {
        std::fprintf(stderr, "usage: avi_write OUT WIDTH HEIGHT FRAMES FPS_NUM FPS_DEN CHANNELS RATE [READ_SIZE]\n");
        return 2;
    }
    proxy_avi_format f;
    f.width = static_cast<uint32_t>(std::atol(argv[2]));
    f.height = static_cast<uint32_t>(std::atol(argv[3]));
    f.frames = static_cast<uint32_t>(std::atol(argv[4]));
    f.fps_numerator = static_cast<uint32_t>(std::atol(argv[5]));
    f.fps_denominator = static_cast<uint32_t>(std::atol(argv[6]));
    f.channels = static_cast<uint16_t>(std::atoi(argv[7]));
    f.bits = 16;
    f.sampling_rate = static_cast<uint32_t>(std::atol(argv[8]));
    f.audio_bytes = f.fps_numerator ? uint64_t{f.frames} * f.fps_denominator * f.sampling_rate * f.channels * 2 /
                                          f.fps_numerator
                                    : 0;
    uint64_t read_size = argc > 9 ? std::strtoull(argv[9], nullptr, 10) : 1 << 20;
    proxy_avi_layout l = proxy_avi_plan(f);
    auto video = [](uint32_t k, uint64_t at, uint64_t n, uint8_t* d) {
        for (uint64_t i = 0; i < n; i++)
            d[i] = (at + i) % 2 ? static_cast<uint8_t>(16 + k % 220) : 128;
        return true;
    };
    auto audio = [](uint64_t at, uint64_t n, uint8_t* d) {
        for (uint64_t i = 0; i < n; i++)
            d[i] = static_cast<uint8_t>((at + i) % 251);
        return true;
    };
    FILE* out = std::fopen(argv[1], "wb");
    if (!out)
        return 1;
    std::vector<uint8_t> buffer(read_size);
    for (uint64_t at = 0; at < l.size; at += read_size) {
        uint64_t n = std::min(read_size, l.size - at);
        if (!proxy_avi_read(l, buffer.data(), at, n, video, audio) || std::fwrite(buffer.data(), 1, n, out) != n) {
            std::fprintf(stderr, "avi_write: cannot make bytes at %llu\n", static_cast<unsigned long long>(at));
            return 1;
        }
    }
    std::printf("%llu bytes, %u lists of up to %u frames\n", static_cast<unsigned long long>(l.size), l.lists,
                l.per_list);
    return std::fclose(out) == 0 ? 0 : 1;
}
