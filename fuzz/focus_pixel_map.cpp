// libFuzzer target for the focus-pixel map reader: any bytes as the text of
// a map file. The text is read twice, from memory and from a map file in the
// working directory (block by block, as the system loads it); both readings
// must list the same pixels. The map from the file then repairs frames of a
// few sizes and pan positions, so that whatever coordinates the text holds
// reach the repair.
#include "corrections/focus_pixels.h"
#include "corrections/raw2ev.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t model = 0x80000331;
constexpr int raw_width = 72;
constexpr int raw_height = 48;

// A scratch directory in memory-backed storage, made once and removed at exit
// (a plain array, so that it outlives the static destructors). The map is
// looked up in the working directory, so each run enters it and goes back
// after (libFuzzer reads its corpus by relative paths).
const char* scratch_dir()
{
    static char dir[64];
    if (!dir[0]) {
        std::snprintf(dir, sizeof dir, "%s/rvffs-fpm-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (!mkdtemp(dir))
            std::abort();
        std::atexit([] { rmdir(dir); });
        get_raw2ev(0);
        get_ev2raw();
    }
    return dir;
}

frame_headers frame_of(int width, int height, uint16_t pan_x, uint16_t pan_y, int black)
{
    frame_headers fh{};
    fh.idnt.camera_model = model;
    fh.rawi.x_res = static_cast<uint16_t>(width);
    fh.rawi.y_res = static_cast<uint16_t>(height);
    fh.rawi.raw_info.raw_width = raw_width;
    fh.rawi.raw_info.raw_height = raw_height;
    fh.rawi.raw_info.black_level = black;
    fh.vidf.pan_x = pan_x;
    fh.vidf.pan_y = pan_y;
    return fh;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(scratch_dir()) != 0)
        std::abort();
    focus_pixel_map in_memory{};
    fpm_read_pixels({data, size}, "memory", &in_memory);

    char name[64];
    std::snprintf(name, sizeof name, "%x_%ix%i.fpm", model, raw_width, raw_height);
    FILE* f = std::fopen(name, "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    focus_pixel_map* loaded = load_focus_pixel_maps(model, raw_width, raw_height);
    if (!loaded || loaded->pixels.size() != in_memory.pixels.size())
        std::abort();
    for (size_t i = 0; i < loaded->pixels.size(); i++)
        if (loaded->pixels[i].x != in_memory.pixels[i].x || loaded->pixels[i].y != in_memory.pixels[i].y)
            std::abort();

    struct shape {
        int width, height;
        uint16_t pan_x, pan_y;
        int black;
    };
    const shape shapes[] = {{raw_width, raw_height, 0, 0, 2048}, {7, 5, 9, 3, 0}, {1, 1, 0, 0, 128},
                            {16, 9, 65535, 65535, 16384}};
    for (const shape& s : shapes) {
        frame_headers fh = frame_of(s.width, s.height, s.pan_x, s.pan_y, s.black);
        std::vector<uint16_t> samples(size_t(s.width) * s.height);
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<uint16_t>(s.black + (i * 2654435761u >> 20) % 4096);
        fix_focus_pixels(&fh, samples.data(), 0);
        fix_focus_pixels(&fh, samples.data(), 1);
    }
    release_focus_pixel_maps();
    unlink(name);
    if (fchdir(home) != 0)
        std::abort();
    close(home);
    return 0;
}
