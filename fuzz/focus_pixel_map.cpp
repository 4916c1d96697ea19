// libFuzzer target for the focus-pixel map reader: any bytes as the text of
// a map file, read from memory. The map then repairs frames of a few sizes
// and pan positions (as an ordinary and as a dual-ISO frame), so that
// whatever coordinates the text holds reach the repair. Nothing is written
// to disk: the map goes into the cache as a loaded map file would.
#include "corrections/focus_pixels.h"
#include "corrections/frame_view_of.h"
#include "corrections/raw2ev.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t model = 0x80000331;
constexpr int raw_width = 72;
constexpr int raw_height = 48;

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
    static const bool tables = (get_raw2ev(0), get_ev2raw(), true);
    (void)tables;
    auto map = std::make_unique<focus_pixel_map>();
    map->camera_model = model;
    map->raw_width = raw_width;
    map->raw_height = raw_height;
    fpm_read_pixels({data, size}, "memory", map.get());
    if (map->pixels.size() > FPM_MAX_PIXELS)
        std::abort();
    focus_map_cache cache;
    cache.maps.push_back(std::move(map));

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
        frame_view view = frame_view_of(fh, samples.data());
        fix_focus_pixels(cache, view, frame_on_sensor_of(fh), false);
        fix_focus_pixels(cache, view, frame_on_sensor_of(fh), true);
    }
    return 0;
}
