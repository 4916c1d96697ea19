// rvfwrap: wraps raw 16-bit frames (little-endian samples in row order) into
// an RVF recording, so that frames made elsewhere — with planted defects, say
// — can be rendered through the mount.
//
//   rvfwrap [options] OUT.RVF FRAME.raw [FRAME.raw ...]
//     --width W --height H    frame size (required)
//     --black B --white W     levels (default 2048, 15000)
//     --bits B                packed bits per sample (default 14)
//     --camera-model M        IDNT model id (default 0x80000285)
//     --raw-width W --raw-height H   full sensor size (default the frame size)
//     --pan X,Y               position of the frame on the sensor (default 0,0)
//     --repeat N              write every frame N times (default 1)
#include "tests/support/rvf_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr, "rvfwrap: %s\nusage: rvfwrap [--width W --height H ...] OUT.RVF FRAME.raw...\n", why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0, black = 2048, white = 15000, bits = 14, repeat = 1;
    int raw_width = 0, raw_height = 0, pan_x = 0, pan_y = 0;
    uint32_t camera_model = 0x80000285;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--width")
            width = std::stoi(value());
        else if (a == "--height")
            height = std::stoi(value());
        else if (a == "--black")
            black = std::stoi(value());
        else if (a == "--white")
            white = std::stoi(value());
        else if (a == "--bits")
            bits = std::stoi(value());
        else if (a == "--camera-model")
            camera_model = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
        else if (a == "--raw-width")
            raw_width = std::stoi(value());
        else if (a == "--raw-height")
            raw_height = std::stoi(value());
        else if (a == "--pan") {
            if (std::sscanf(value().c_str(), "%d,%d", &pan_x, &pan_y) != 2)
                usage("--pan wants X,Y");
        } else if (a == "--repeat")
            repeat = std::stoi(value());
        else if (!a.empty() && a[0] == '-')
            usage(("unknown option " + a).c_str());
        else
            positional.push_back(a);
    }
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || positional.size() < 2 ||
        bits < 1 || bits > 16 || repeat < 1)
        usage("bad arguments");
    size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);

    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 0x77726170ull, 0, 0, 25000, 1000));
    rvf_rawi_block rawi = rvfw_rawi(1, static_cast<uint16_t>(width), static_cast<uint16_t>(height), bits,
                                    black, white);
    rawi.raw_info.raw_width = raw_width ? raw_width : width;
    rawi.raw_info.raw_height = raw_height ? raw_height : height;
    rvfw_add(rec, 0, rawi);
    rvfw_add(rec, 0, rvfw_rtci(2, 2016, 2, 27, 9, 58, 53));
    rvfw_add(rec, 0, rvfw_idnt(3, "Canon EOS 5D Mark III", camera_model, "0123456789AB"));
    rvfw_add(rec, 0, rvfw_expo(4, 100, 20000));
    rvfw_add(rec, 0, rvfw_lens(5, "EF24-70mm f/2.8L II USM", 35, 280));
    rvfw_add(rec, 0, rvfw_wbal(6, 0, 5500, 0, 0, 0));
    uint32_t k = 0;
    for (int r = 0; r < repeat; r++) {
        for (size_t f = 1; f < positional.size(); f++) {
            std::ifstream in(positional[f], std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.size() != samples * 2)
                usage(("frame of the wrong size: " + positional[f]).c_str());
            std::vector<uint16_t> frame(samples);
            std::memcpy(frame.data(), bytes.data(), bytes.size());
            rvfw_add(rec, 0,
                     rvfw_vidf(1000 + k * 40000ull, k, rvfw_pack(frame.data(), samples, bits), 0,
                               static_cast<uint16_t>(pan_x), static_cast<uint16_t>(pan_y)));
            k++;
        }
    }
    if (!rvfw_write(rec, positional[0])) {
        std::fprintf(stderr, "rvfwrap: cannot write %s\n", positional[0].c_str());
        return 1;
    }
    std::printf("rvfwrap: wrote %s: %dx%d, %d bits, %u frames\n", positional[0].c_str(), width, height, bits, k);
    return 0;
}
