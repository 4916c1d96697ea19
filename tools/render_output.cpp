// render_output: writes one generated file of a recording to a path, as the
// mount would serve it: NAME.wav through read_wav in reads of a chosen size,
// or _PREVIEW.gif from write_gif_preview at the size the listing reports.
//   render_output wav CONTAINER OUT [READ_SIZE]
//   render_output gif CONTAINER OUT
#include "container/recording.h"
#include "outputs/gif_preview.h"
#include "outputs/wav.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: render_output wav CONTAINER OUT [READ_SIZE]\n"
                 "       render_output gif CONTAINER OUT\n");
    return 2;
}

// Opens the file on the first call and keeps it in *out for later calls, so nothing is created or
// truncated before there is data to write. The caller closes it. If the open fails, *out stays
// null and the result is false.
bool write_file(const char* path, const void* data, size_t size, FILE** out)
{
    if (!*out)
        *out = std::fopen(path, "wb");
    return *out && std::fwrite(data, 1, size, *out) == size;
}

int render_wav(const recording& rec, const char* out_path, uint64_t read_size)
{
    const char* container = rec.path.c_str();
    wav_layout_cache layouts;
    uint64_t length = wav_file_size(layouts, rec);
    if (length == 0) {
        std::fprintf(stderr, "render_output: %s has no WAV file\n", container);
        return 1;
    }
    std::vector<char> buffer(read_size);
    FILE* out = nullptr;
    // With the default size of 131072, a length of 300000 gives reads at 0, 131072 and 262144, the
    // last with 37856 bytes left. A length of 0 was refused above, so at least one write has
    // opened the file by the time it is closed.
    for (uint64_t offset = 0; offset < length; offset += read_size) {
        uint64_t n = read_wav(layouts, rec, buffer.data(), offset, read_size);
        if (n == 0 || !write_file(out_path, buffer.data(), n, &out)) {
            std::fprintf(stderr, "render_output: cannot write %s\n", out_path);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int render_gif(const recording& rec, const char* out_path)
{
    const char* container = rec.path.c_str();
    frame_headers first;
    if (!recording_frame_headers(rec, 0, &first)) {
        std::fprintf(stderr, "render_output: %s has no frame 0\n", container);
        return 1;
    }
    // The buffer size follows from the dimensions in frame 0, so that frame's headers must be read
    // first.
    std::vector<uint8_t> gif(gif_preview_size(first.rawi.x_res, first.rawi.y_res));
    if (write_gif_preview(rec, gif.data(), gif.size()) == 0) {
        std::fprintf(stderr, "render_output: no preview of %s\n", container);
        return 1;
    }
    FILE* out = nullptr;
    // fclose runs only after a successful write, when the file is known to be open, and its result
    // counts because buffered data may fail then.
    if (!write_file(out_path, gif.data(), gif.size(), &out) || std::fclose(out) != 0) {
        std::fprintf(stderr, "render_output: cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    std::string kind = argv[1];
    // Text that is not a number gives 0, which the next check refuses; a size of 0 would keep the
    // read loop from advancing.
    uint64_t read_size = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 128 * 1024;
    if (!((kind == "wav" && argc <= 5 && read_size) || (kind == "gif" && argc == 4)))
        return usage();
    recording_ref rec = recording_open(argv[2]);
    if (!rec) {
        std::fprintf(stderr, "render_output: cannot open %s\n", argv[2]);
        return 1;
    }
    // rec holds the recording until the render function returns, as both take it by reference.
    return kind == "wav" ? render_wav(*rec, argv[3], read_size) : render_gif(*rec, argv[3]);
}
