// develop_frame: develops one frame of a recording as the proxy movie does
// (render/develop.h) and writes it as an 8-bit binary PPM.
//   develop_frame CONTAINER FRAME SCALE OUT.ppm      (SCALE 1, 2 or 4)
#include "container/image_data.h"
#include "container/recording.h"
#include "render/develop.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

// Opens the recording, finds the frame's headers, decodes its samples and develops them into RGB,
// each stage feeding the next. The output file is opened last, so a failure before that leaves an
// existing file alone.
int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: develop_frame CONTAINER FRAME SCALE OUT.ppm\n");
        return 2;
    }
    recording_ref rec = recording_open(argv[1]);
    uint32_t n = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    int scale = std::atoi(argv[3]);
    frame_headers fh;
    // The null test has to come first, as the rest dereferences rec. The file number is checked
    // because it indexes rec->files below.
    if (!rec || !recording_frame_headers(*rec, n, &fh) || fh.file_number >= rec->files.size()) {
        std::fprintf(stderr, "develop_frame: %s has no frame %u\n", argv[1], n);
        return 1;
    }
    std::vector<uint16_t> samples(size_t{fh.rawi.x_res} * fh.rawi.y_res);
    // The capacity is given in bytes, two for each sample.
    if (!get_image_data(&fh, rec->files[fh.file_number], samples.data(), samples.size() * 2)) {
        std::fprintf(stderr, "develop_frame: frame %u cannot be decoded\n", n);
        return 1;
    }
    developed_image img = develop_frame(fh, samples.data(), scale);
    if (img.width == 0) {
        std::fprintf(stderr, "develop_frame: nothing to develop at scale %d\n", scale);
        return 1;
    }
    FILE* out = std::fopen(argv[4], "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P6\n%u %u\n255\n", img.width, img.height);
    bool ok = std::fwrite(img.rgb.data(), 1, img.rgb.size(), out) == img.rgb.size();
    // fclose stands first so that it runs even after a short write, and because buffered data may
    // fail only then.
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
