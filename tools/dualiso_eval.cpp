// dualiso_eval: runs the dual-ISO preview or the full reconstruction on one
// raw frame, for the quality measurements, the benchmarks and the tests that
// judge the resulting DNG with outside readers.
//
//   dualiso_eval preview|full WIDTH HEIGHT BLACK WHITE IN.raw OUT.raw
//                [--method N] [--no-fullres] [--no-alias-map] [--chroma N]
//                [--dng OUT.dng]
//
// IN.raw holds WIDTH × HEIGHT unsigned 16-bit little-endian samples in row
// order. OUT.raw receives the frame afterwards (as read when the step left it
// unchanged). The system's own lines go to standard output as usual; the
// last line is "result R black B white W": the step's result and the levels
// the frame's metadata holds afterwards. --dng also writes the frame as a DNG
// whose header is built from that metadata, as the rendering pipeline does.
// The rows are shared out over one thread per processor, as a mount's render
// workers share them.
#include "base/messages.h"
#include "base/worker_pool.h"
#include "corrections/frame_view_of.h"
#include "corrections/raw2ev.h"
#include "dng/dng_header.h"
#include "dualiso/dual_iso.h"
#include "tests/support/tool_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage()
{
    msg_error("usage: dualiso_eval preview|full WIDTH HEIGHT BLACK WHITE IN.raw OUT.raw "
              "[--method N] [--no-fullres] [--no-alias-map] [--chroma N] [--dng OUT.dng]\n");
    return 2;
}

bool write_file(const char* path, const void* a, size_t a_size, const void* b, size_t b_size)
{
    file_ptr out(std::fopen(path, "wb"));
    if (!out) {
        msg_error("dualiso_eval: fopen('%s') error: %s\n", path, std::strerror(errno));
        return false;
    }
    if (std::fwrite(a, 1, a_size, out.get()) != a_size || std::fwrite(b, 1, b_size, out.get()) != b_size ||
        std::fclose(out.release()) != 0) {
        msg_error("dualiso_eval: write('%s') error: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 8)
        return usage();
    const std::string mode = argv[1];
    if (mode != "preview" && mode != "full")
        return usage();
    int width, height, black, white;
    if (!parse_int(argv[2], 1, 65535, width) || !parse_int(argv[3], 1, 65535, height) ||
        !parse_int(argv[4], 0, 65535, black) || !parse_int(argv[5], 0, 65535, white))
        return usage();
    const char* in_path = argv[6];
    const char* out_path = argv[7];
    int method = 0, chroma = 0;
    bool fullres = true, alias_map = true;
    const char* dng_path = nullptr;
    for (int i = 8; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--no-fullres")
            fullres = false;
        else if (arg == "--no-alias-map")
            alias_map = false;
        else if (arg == "--method" && i + 1 < argc && parse_int(argv[i + 1], 0, 1, method))
            i++;
        else if (arg == "--chroma" && i + 1 < argc && parse_int(argv[i + 1], 0, 100, chroma))
            i++;
        else if (arg == "--dng" && i + 1 < argc)
            dng_path = argv[++i];
        else
            return usage();
    }

    const size_t count = static_cast<size_t>(width) * height;
    std::vector<uint16_t> samples(count);
    {
        file_ptr in(std::fopen(in_path, "rb"));
        if (!in) {
            msg_error("dualiso_eval: fopen('%s') error: %s\n", in_path, std::strerror(errno));
            return 1;
        }
        if (std::fread(samples.data(), 2, count, in.get()) != count || std::fgetc(in.get()) != EOF) {
            msg_error("dualiso_eval: '%s' does not hold %d x %d samples\n", in_path, width, height);
            return 1;
        }
    }

    // The tables every rendering thread reads, built first as at start-up.
    get_raw2ev_double(0);
    get_raw2ev(0);
    get_ev2raw();

    frame_headers fh{};
    fh.file_header.fps_numerator = 25;
    fh.file_header.fps_denominator = 1;
    std::strncpy(fh.idnt.camera_name, "Canon EOS 5D Mark III", sizeof fh.idnt.camera_name);
    fh.rawi.x_res = static_cast<uint16_t>(width);
    fh.rawi.y_res = static_cast<uint16_t>(height);
    rvf_raw_info& raw = fh.rawi.raw_info;
    raw.raw_width = width;
    raw.raw_height = height;
    raw.raw_pitch = width;
    raw.bits_per_pixel = 14;
    raw.black_level = black;
    raw.white_level = white;
    raw.active_y2 = height;
    raw.active_x2 = width;
    raw.exposure_bias_den = 1;

    dual_iso_tables tables;
    focus_map_cache maps;
    worker_pool pool;
    worker_pool_start(pool, std::max(std::thread::hardware_concurrency(), 1u) - 1);
    frame_view view = frame_view_of(fh, samples.data());
    const frame_on_sensor where = frame_on_sensor_of(fh);
    const bool result = mode == "preview"
                            ? dual_iso_preview(maps, view, where, &pool)
                            : dual_iso_reconstruct(tables, maps, view, where, method, fullres, alias_map, chroma,
                                                   &pool);
    if (result)
        store_levels(fh, view);
    msg_info("result %d black %d white %d\n", result ? 1 : 0, raw.black_level, raw.white_level);

    if (!write_file(out_path, samples.data(), count * 2, nullptr, 0))
        return 1;
    if (dng_path) {
        std::vector<uint8_t> header(DNG_HEADER_SIZE);
        if (write_dng_header(&fh, header.data(), header.size(), 0.0, "/dualiso_eval.RVF") != DNG_HEADER_SIZE) {
            msg_error("dualiso_eval: write_dng_header failed\n");
            return 1;
        }
        if (!write_file(dng_path, header.data(), header.size(), samples.data(), count * 2))
            return 1;
    }
    return 0;
}
