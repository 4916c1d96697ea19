// rvfframe: extracts frame N of a container as a 16-bit binary PGM of its raw
// samples (big-endian, as PGM stores them), for checks by other programs.
#include "container/image_data.h"
#include "container/recording.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: rvfframe CONTAINER.RVF N OUT.pgm\n");
        return 1;
    }
    recording_ref rec = recording_open(argv[1]);
    frame_headers fh;
    if (!rec || !recording_frame_headers(*rec, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), &fh))
        return 1;
    size_t w = fh.rawi.x_res, h = fh.rawi.y_res;
    std::vector<uint16_t> samples(w * h, 0);
    get_image_data(&fh, rec->files[fh.file_number], samples.data(), samples.size() * 2);

    FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    std::fprintf(out, "P5\n%zu %zu\n65535\n", w, h);
    for (uint16_t& s : samples)
        s = static_cast<uint16_t>(s >> 8 | s << 8);
    bool ok = std::fwrite(samples.data(), 2, samples.size(), out) == samples.size();
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : 1;
}
