// Map files are named "%x_%ix%i.fpm" after the camera model id and the sensor
// raw size, and hold integers separated by white space, read two at a time as
// column and row; each may carry a sign and be written in decimal, in
// hexadecimal (0x) or in octal (leading 0). Reading ends at the first token
// that is not such an integer; the pairs before it are used.
#include "corrections/focus_pixels.h"

#include "base/asset_directories.h"
#include "base/byte_view.h"
#include "base/messages.h"
#include "base/sys_lock.h"
#include "corrections/raw2ev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

enum class token { number, end, not_number, error };

int digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text of a map file as the parser reads it: a bounds-checked view of
// the bytes at hand, refilled block by block from the file when it has one.
struct fpm_text {
    byte_view bytes;
    size_t at = 0;
    FILE* file = nullptr;
    uint8_t* block = nullptr;
    size_t block_size = 0;
    bool error = false;
};

// The next byte without taking it, or EOF at the end of the text (and after
// a read error, which `error` then records).
int peek(fpm_text& t)
{
    uint8_t c;
    if (t.bytes.get(t.at, c))
        return c;
    if (!t.file)
        return EOF;
    size_t n = std::fread(t.block, 1, t.block_size, t.file);
    if (n == 0) {
        t.error = std::ferror(t.file) != 0;
        t.file = nullptr;
        return EOF;
    }
    t.bytes = {t.block, n};
    t.at = 0;
    return t.bytes.get(t.at, c) ? c : EOF;
}

void advance(fpm_text& t)
{
    t.at++;
}

// Reads the next integer of the text, in the notation of C's "%i".
token read_integer(fpm_text& t, int32_t& out)
{
    while (is_space(peek(t)))
        advance(t);
    int c = peek(t);
    if (c == EOF)
        return t.error ? token::error : token::end;

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        advance(t);
        c = peek(t);
    }
    int base = 10;
    bool digits = false;
    if (c == '0') {
        digits = true;
        advance(t);
        c = peek(t);
        if (c == 'x' || c == 'X') {
            base = 16;
            digits = false;
            advance(t);
            c = peek(t);
        } else {
            base = 8;
        }
    }
    int64_t value = 0;
    for (; digit_value(c) < base; advance(t), c = peek(t)) {
        value = value * base + digit_value(c);
        digits = true;
        if (value > int64_t{INT32_MAX} + 1)
            return token::not_number;
    }
    if (c == EOF && t.error)
        return token::error;
    if (!digits)
        return token::not_number;
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return token::not_number;
    out = static_cast<int32_t>(value);
    return token::number;
}

void read_pairs(fpm_text& t, const char* path, focus_pixel_map* map)
{
    try {
        map->pixels.reserve(32);
        for (;;) {
            int32_t xy[2];
            for (int32_t& v : xy) {
                token k = read_integer(t, v);
                if (k == token::error)
                    msg_error("load_focus_pixel_maps: file error: %s\n", std::strerror(errno));
                if (k != token::number)
                    return;
            }
            if (map->pixels.size() == FPM_MAX_PIXELS) {
                msg_error("load_focus_pixel_maps: '%s' lists more than %zu pixels; the rest "
                          "is ignored\n",
                          path, FPM_MAX_PIXELS);
                return;
            }
            map->pixels.push_back({xy[0], xy[1]});
        }
    } catch (const std::bad_alloc&) {
        msg_error("malloc error\n");
        map->pixels.clear();
        map->pixels.shrink_to_fit();
    }
}

void read_map(FILE* f, const char* path, focus_pixel_map* map)
{
    uint8_t block[4096];
    fpm_text t;
    t.file = f;
    t.block = block;
    t.block_size = sizeof block;
    read_pairs(t, path, map);
}

// The fpm directory of the directory the command line names, then the
// working directory when only the process's user may write to it and the
// file is its own, then the fpm directory of each of the program's asset
// directories.
FILE* open_map(const focus_map_cache& cache, const char* name, std::string& path)
{
    std::string looked_in;
    int fd = open_asset(cache.asset_dir, ".", "fpm", name, false, &path, &looked_in);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

focus_pixel_map* load_locked(focus_map_cache& cache, uint32_t camera_model, uint32_t raw_width,
                             uint32_t raw_height)
{
    focus_pixel_map* map;
    try {
        cache.maps.push_back(std::make_unique<focus_pixel_map>());
        map = cache.maps.back().get();
        map->camera_model = camera_model;
        map->raw_width = raw_width;
        map->raw_height = raw_height;
    } catch (const std::bad_alloc&) {
        msg_error("malloc error\n");
        return nullptr;
    }

    char name[64];
    std::snprintf(name, sizeof name, "%x_%ix%i.fpm", camera_model,
                  static_cast<int>(raw_width), static_cast<int>(raw_height));
    std::string path;
    FILE* f = open_map(cache, name, path);
    if (!f)
        return nullptr;
    msg_info("Loading focus pixel map '%s'...\n", path.c_str());
    read_map(f, path.c_str(), map);
    std::fclose(f);
    return map;
}

// The sample two to the side that a corner or edge pixel copies, or −1 when
// the row is too narrow to have it.
inline int64_t copy_source(int64_t index, int64_t x, int64_t w)
{
    if (x <= 3)
        return x + 2 < w ? index + 2 : -1;
    return x - 2 >= 0 ? index - 2 : -1;
}

struct ev_lookup {
    const uint16_t* samples;
    const int32_t* raw2ev;
    int32_t operator()(int64_t i) const { return ev_of(raw2ev, samples[i]); }
};

// Along one line (stride 1 for a row, the pitch for a column): each side's
// same-colour sample is weighted by the gradient of the other side.
void interpolate_line(uint16_t* samples, int64_t i, int64_t s, const int32_t* raw2ev,
                      const int32_t* ev2raw, int32_t black)
{
    ev_lookup e{samples, raw2ev};
    const int32_t g1 = std::abs(e(i - s) - e(i - 3 * s));
    const int32_t g2 = std::abs(e(i + 3 * s) - e(i + s));
    const int32_t sum = g1 + g2;
    if (sum == 0) {
        samples[i] = samples[i + 2 * s];
        return;
    }
    const int32_t w1 = (g2 * 256) / sum;
    const int32_t w2 = (g1 * 256) / sum;
    const int32_t ev = ((e(i - 2 * s) * w1) >> 8) + ((e(i + 2 * s) * w2) >> 8);
    samples[i] = ev_to_raw(ev2raw, ev, black);
}

void interpolate_horizontal(uint16_t* samples, int64_t i, const int32_t* raw2ev,
                            const int32_t* ev2raw, int32_t black)
{
    interpolate_line(samples, i, 1, raw2ev, ev2raw, black);
}

void interpolate_vertical(uint16_t* samples, int64_t i, int64_t pitch, const int32_t* raw2ev,
                          const int32_t* ev2raw, int32_t black)
{
    interpolate_line(samples, i, pitch, raw2ev, ev2raw, black);
}

constexpr int32_t FPM_MEAN_MARGIN = 48;

void interpolate_around(uint16_t* samples, int64_t i, int64_t pitch, const int32_t* raw2ev,
                        const int32_t* ev2raw, int32_t black)
{
    ev_lookup e{samples, raw2ev};
    const int64_t step[4] = {-1, 1, -pitch, pitch}; // left, right, up, down
    int32_t g[4];
    int32_t total = 0;
    for (int k = 0; k < 4; k++) {
        g[k] = std::abs(e(i + step[k]) - e(i + 3 * step[k]));
        total += g[k];
    }
    if (total == 0) {
        samples[i] = samples[i + 2];
        return;
    }
    const int32_t d = 3 * total;
    int32_t ev = 0;
    for (int k = 0; k < 4; k++)
        ev += (e(i + 2 * step[k]) * (((total - g[k]) * 256) / d)) >> 8;
    const int32_t weighted = ev_to_raw(ev2raw, ev, black);
    // The better of the weighted estimate and the plain mean of the four
    // same-colour neighbours: the one closer to the mean along the smoother
    // axis (the pair of same-colour neighbours that differ the least), the
    // mean unless the weighted one is closer by more than FPM_MEAN_MARGIN.
    // The gradient weights read the other colour, so where the picture has
    // no clear direction they mostly follow noise.
    const int32_t l = samples[i - 2], r = samples[i + 2];
    const int32_t u = samples[i - 2 * pitch], dn = samples[i + 2 * pitch];
    const int32_t mean = (l + r + u + dn + 2) / 4;
    const int32_t along = std::abs(l - r) <= std::abs(u - dn) ? (l + r + 1) / 2 : (u + dn + 1) / 2;
    const bool weighted_closer = std::abs(weighted - along) + FPM_MEAN_MARGIN < std::abs(mean - along);
    samples[i] = static_cast<uint16_t>(weighted_closer ? weighted : mean);
}

} // namespace

void fpm_read_pixels(byte_view text, const char* path, focus_pixel_map* map)
{
    fpm_text t;
    t.bytes = text;
    read_pairs(t, path, map);
}

focus_pixel_map* load_focus_pixel_maps(focus_map_cache& cache, uint32_t camera_model,
                                       uint32_t raw_width, uint32_t raw_height)
{
    sys_lock_guard hold(cache.lock);
    return load_locked(cache, camera_model, raw_width, raw_height);
}

namespace {

// The map of `where`, loaded on first use; none when there is none.
const focus_pixel_map* map_of(focus_map_cache& cache, const frame_on_sensor& where)
{
    sys_lock_guard hold(cache.lock);
    for (const auto& entry : cache.maps)
        if (entry->camera_model == where.camera_model && entry->raw_width == where.raw_width &&
            entry->raw_height == where.raw_height)
            return entry.get();
    return load_locked(cache, where.camera_model, where.raw_width, where.raw_height);
}

} // namespace

bool focus_pixels_listed(focus_map_cache& cache, const frame_on_sensor& where)
{
    const focus_pixel_map* map = map_of(cache, where);
    return map && !map->pixels.empty();
}

void fix_focus_pixels(focus_map_cache& cache, const frame_view& frame,
                      const frame_on_sensor& where, bool dual_iso)
{
    const focus_pixel_map* map = map_of(cache, where);
    if (!map || map->pixels.empty())
        return;
    const fpm_pixel* pixels = map->pixels.data();
    const size_t count = map->pixels.size();

    const int32_t black = frame.black_level;
    const int32_t* raw2ev = get_raw2ev(black);
    if (!raw2ev) {
        msg_error("raw2ev LUT error\n");
        return;
    }
    const int32_t* ev2raw = get_ev2raw();

    uint16_t* samples = frame.samples;
    const int64_t w = frame.width;
    const int64_t h = frame.height;
    const int64_t pitch = frame.pitch;
    const int64_t col_offset = (int64_t{where.pan_x} + 7) & ~int64_t{7};
    const int64_t row_offset = int64_t{where.pan_y} & ~int64_t{1};

    for (size_t n = 0; n < count; n++) {
        const int64_t x = pixels[n].x - col_offset;
        const int64_t y = pixels[n].y - row_offset;
        if (x < 0 || x >= w || y < 0 || y >= h)
            continue;
        const int64_t i = x + y * pitch;
        if (i == 0)
            continue;

        if (x >= 3 && x <= w - 4 && y >= 3 && y <= h - 4) {
            if (dual_iso)
                interpolate_horizontal(samples, i, raw2ev, ev2raw, black);
            else
                interpolate_around(samples, i, pitch, raw2ev, ev2raw, black);
            continue;
        }
        const bool near_side = x <= 3 || x >= w - 3;
        const bool near_top_or_bottom = y <= 3 || y >= h - 3;
        if (near_side && !near_top_or_bottom && !dual_iso) {
            interpolate_vertical(samples, i, pitch, raw2ev, ev2raw, black);
        } else if (near_top_or_bottom && !near_side) {
            interpolate_horizontal(samples, i, raw2ev, ev2raw, black);
        } else {
            const int64_t from = copy_source(i, x, w);
            if (from >= 0)
                samples[i] = samples[from];
        }
    }
}
