// rvfgen: makes realistic RVF recordings from real photos, for the demo, the
// benchmarks and the end-to-end tests.
//
// A photo is rendered into the camera's own linear RGB (rvfgen_scene.py),
// then every frame samples it with a small sub-pixel camera motion, keeps one
// colour per pixel of an RGGB mosaic, scales it between the black and white
// levels, adds shot and read noise and is packed (and LZMA-compressed when
// asked). The recording carries the metadata a camera writes (RVFI, RAWI,
// RTCI, IDNT, EXPO, LENS, WBAL, WAVI, DEBG) and audio made by sox or
// espeak-ng, and is split into chunk files at the chunk size. The white
// balance is the camera's response to daylight (mode 6), so a raw converter
// that applies the camera's matrices gives back the photo's colours. The
// noise-free frames can be written beside the recording as ground truth.
//
// Dual-ISO recordings read the same noiseless mosaic twice, at the low gain
// and at a gain ratio times higher, and keep in every group of four rows the
// two rows the pattern names bright from the high-gain reading. The reading
// itself (electrons with shot noise, read noise at each gain, clipping) is
// dualiso_frames.py's, the one the quality benchmarks use, run once per frame
// on the mosaic that rvfgen samples here.
#include "tests/support/dcmtk_encoder.h"
#include "tests/support/rvf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* photo_dir = "/usr/lib/python3/dist-packages/skimage/data";
constexpr const char* camera_name = "Canon EOS 5D Mark III";
constexpr uint32_t camera_model = 0x80000285;
// Must stay above the largest shift motion() gives, 4.5 pixels in x and 3 in y, plus one pixel for
// the bilinear neighbour. With less, scene_at clamps at the scene's border and the frame's edge
// pixels stop following the motion.
constexpr int margin = 8;  // scene pixels around the frame, room for the motion

// Noise figures are held in 14-bit units whatever the recording's depth, and render_frame and
// read_dual_iso scale them, so the same options give a comparable picture at 10 or 16 bits.
struct gen_options {
    std::string name = "M00-0000";
    std::string out_dir;
    int width = 1920;
    int height = 1080;
    uint32_t frames = 300;
    int bits = 14;
    bool lzma = false;
    bool lj92 = false;              // lossless-JPEG frames, encoded by DCMTK
    uint64_t chunk_bytes = 4000ull << 20;
    uint32_t fps_numerator = 25000;
    uint32_t fps_denominator = 1000;
    std::string photo = "astronaut";
    std::string audio = "tone";     // tone, speech or none
    double read_noise = 4.0;        // DN at 14 bits
    double electrons_per_dn = 16.0; // shot noise: variance = signal / this; 0 turns it off
    uint32_t truth_frames = 0;
    uint32_t seed = 1;
    int start_minute = 58;
    bool gbrg = false;              // the mosaic one row down: row 0 is green/blue
    double ramp_stops = 0;          // darkening from the left edge to the right one
    std::string dual_iso;           // row pattern such as ddBB ('B': high gain), empty for none
    double dual_iso_gain = 8;       // high-to-low gain ratio
    // Left unset, it follows read_noise through dual_iso_high_noise, so the order of --noise and
    // --dual-iso-noise on the command line does not matter.
    std::optional<double> dual_iso_noise;  // read noise at the high gain, DN at 14 bits
};

constexpr const char* dual_iso_patterns[] = {"ddBB", "dBBd", "BBdd", "BddB"};

// The scene is larger than the frame by margin pixels on each side, so frame pixel (0, 0) without
// motion is scene pixel (8, 8). It is read-only once rendered, which lets the worker threads share
// it without a lock.
struct scene_image {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> rgb;      // interleaved, 65535 = white level above black
    double neutral[3] = {1, 1, 1};
};

// Ends the whole process with status 1, also when a worker thread of generate calls it. Callers
// rely on it not returning and use their results unchecked afterwards.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "rvfgen: %s\n", what.c_str());
    std::exit(1);
}

// Wraps a string as one single-quoted shell word. A quote inside closes the word, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Returns the command's standard output as bytes. The pipe is read to its end before pclose, as a
// child that still had output to write would otherwise block or be cut off. A non-zero exit status
// is fatal, and package only serves the hint in that message.
std::vector<uint8_t> run_and_read(const std::string& command, const char* package)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        fail("cannot run " + command);
    std::vector<uint8_t> out;
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0)
        fail(std::string("command failed (is the Debian package ") + package + " installed?): " + command);
    return out;
}

// A name with a slash is taken as a path and used as it stands; a bare name such as coffee becomes
// photo_dir/coffee.png. A PNG in the current directory therefore has to be given as ./x.png.
std::string photo_path(const std::string& photo)
{
    if (photo.find('/') != std::string::npos)
        return photo;
    return std::string(photo_dir) + "/" + photo + ".png";
}

// The script delivers its result in two ways: the neutral as text on standard output and the
// pixels in a scratch PPM, which is removed once it is loaded.
scene_image render_scene(const gen_options& o, const std::string& scratch)
{
    fs::path script = fs::path(__FILE__).parent_path() / "rvfgen_scene.py";
    // Named after the recording, so that generators writing into one directory
    // at the same time keep their scenes apart.
    std::string ppm = scratch + "/." + o.name + "_scene.ppm";
    std::string cmd = "/usr/bin/python3 " + shell_quote(script.string()) + " --photo " +
                      shell_quote(photo_path(o.photo)) + " --width " + std::to_string(o.width + 2 * margin) +
                      " --height " + std::to_string(o.height + 2 * margin) + " --out " + shell_quote(ppm);
    std::vector<uint8_t> printed = run_and_read(cmd, "python3-pil, python3-numpy");
    // The output is raw bytes without a terminator, which sscanf needs to stop at.
    printed.push_back(0);
    scene_image s;
    if (std::sscanf(reinterpret_cast<const char*>(printed.data()), "neutral %lf %lf %lf", &s.neutral[0],
                    &s.neutral[1], &s.neutral[2]) != 3)
        fail("scene script gave no neutral");

    FILE* f = std::fopen(ppm.c_str(), "rb");
    int maxval = 0;
    if (!f || std::fscanf(f, "P6 %d %d %d", &s.width, &s.height, &maxval) != 3 || maxval != 65535)
        fail("cannot read " + ppm);
    // Exactly one whitespace byte separates maxval from the pixels, and fscanf leaves it unread.
    // Skipping more could eat a pixel byte that happens to look like whitespace.
    std::fgetc(f);
    std::vector<uint8_t> bytes(size_t(s.width) * s.height * 6);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        fail("short scene file " + ppm);
    std::fclose(f);
    s.rgb.resize(bytes.size() / 2);
    // PPM stores 16-bit samples high byte first, so they are put together by hand, independent of
    // the host's byte order.
    for (size_t i = 0; i < s.rgb.size(); i++)
        s.rgb[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    std::remove(ppm.c_str());
    return s;
}

struct levels {
    int black;
    int white;
};

// Scales the 14-bit levels 2048 and 15000 to the given depth: 12 bits give 512 and 3750, 10 bits
// give 128 and 938 (937.5 rounded). The cap matters at the smallest depths: at 1 bit the white
// level would round to 2, which does not fit, and becomes 1.
levels levels_for(int bits)
{
    double scale = std::ldexp(1.0, bits - 14);
    return {int(std::lround(2048 * scale)), std::min(int(std::lround(15000 * scale)), (1 << bits) - 1)};
}

// The camera's position for frame k: a slow, bounded sub-pixel wander.
void motion(uint32_t k, double* dx, double* dy)
{
    // The periods are in frames and the amplitudes in scene pixels. The position depends on k
    // alone, so render_frame, write_truth and write_truth_description each compute it again and
    // agree.
    const double two_pi = 6.283185307179586;
    *dx = 3.0 * std::sin(two_pi * k / 60.0) + 1.5 * std::sin(two_pi * k / 23.0);
    *dy = 2.0 * std::sin(two_pi * k / 45.0 + 1.0) + 1.0 * std::sin(two_pi * k / 17.0);
}

// Channel c of the scene at (x, y), bilinear, as a fraction of the range.
inline double scene_at(const scene_image& s, double x, double y, int c)
{
    // The base pixel stops one short of the last column and row so that x0 + 1 and y0 + 1 stay
    // inside the image; this needs a scene of at least 2x2. Clamping the fractions makes positions
    // outside the scene take the border's value instead of extrapolating.
    int x0 = std::clamp(int(std::floor(x)), 0, s.width - 2);
    int y0 = std::clamp(int(std::floor(y)), 0, s.height - 2);
    double fx = std::clamp(x - x0, 0.0, 1.0), fy = std::clamp(y - y0, 0.0, 1.0);
    auto px = [&](int xx, int yy) { return double(s.rgb[(size_t(yy) * s.width + xx) * 3 + c]); };
    double top = px(x0, y0) * (1 - fx) + px(x0 + 1, y0) * fx;
    double bottom = px(x0, y0 + 1) * (1 - fx) + px(x0 + 1, y0 + 1) * fx;
    return (top * (1 - fy) + bottom * fy) / 65535.0;
}

// Returns 0 for red, 1 for green and 2 for blue. Even rows run red, green and odd rows green,
// blue.
inline int cfa_channel(int x, int y)
{
    return (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
}

// Moving the row by one turns RGGB into GBRG: pixel (0, 0) takes the colour of (0, 1), green, and
// (1, 0) that of (1, 1), blue. Only the choice of colour moves, not the place sampled in the
// scene.
inline int frame_channel(const gen_options& o, int x, int y)
{
    return cfa_channel(x, o.gbrg ? y + 1 : y);
}

// Channel c of the noiseless frame at pixel (x, y), as a fraction of the range.
inline double frame_signal(const gen_options& o, const scene_image& s, int x, int y, int c, double dx, double dy)
{
    double v = scene_at(s, x + margin + dx, y + margin + dy, c);
    // The exponent runs evenly from 0 at the left column to -ramp_stops at the right one, so with
    // 2 stops the right edge keeps a quarter of the light. The max avoids dividing by zero for a
    // frame one pixel wide.
    if (o.ramp_stops != 0)
        v *= std::exp2(-o.ramp_stops * x / std::max(o.width - 1, 1));
    return v;
}

// The result is in 14-bit units like the options, and callers multiply it by the depth scale. With
// the default read noise of 4 it is 8.
double dual_iso_high_noise(const gen_options& o)
{
    return o.dual_iso_noise ? *o.dual_iso_noise : 2 * o.read_noise;
}

// A dual-ISO frame: the noiseless mosaic goes to dualiso_frames.py through a
// scratch file and its reading comes back the same way.
std::vector<uint16_t> read_dual_iso(const gen_options& o, const std::vector<float>& truth, uint32_t k)
{
    levels lv = levels_for(o.bits);
    double depth_scale = std::ldexp(1.0, o.bits - 14);
    // Several workers run this at once for different frames, so the frame number in the name keeps
    // their scratch files apart, and the recording's name does so for generators sharing a
    // directory.
    std::string base = o.out_dir + "/." + o.name + "_dual_" + std::to_string(k);
    std::string in = base + ".f32", out = base + ".raw";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f || std::fwrite(truth.data(), sizeof(float), truth.size(), f) != truth.size() || std::fclose(f) != 0)
        fail("cannot write " + in);
    char numbers[256];
    // The full well is the range in 14-bit units times the electrons per unit, so it hardly
    // depends on the depth: 12952 * 16 = 207232 at 14 bits, and 3238 / 0.25 * 16 gives the same at
    // 12. Both read noises are passed in the recording's own units, and 17 digits carry a double
    // over without loss.
    std::snprintf(numbers, sizeof numbers,
                  " --ratio %.17g --seed %u --frame %u --black %d --white %d --full-well %.17g --read-noise %.17g %.17g",
                  o.dual_iso_gain, o.seed, k, lv.black, lv.white, (lv.white - lv.black) / depth_scale * o.electrons_per_dn,
                  o.read_noise * depth_scale, dual_iso_high_noise(o) * depth_scale);
    fs::path script = fs::path(__FILE__).parent_path() / "dualiso_frames.py";
    run_and_read("/usr/bin/python3 " + shell_quote(script.string()) + " --read-out " + shell_quote(in) + " " +
                     shell_quote(out) + " --width " + std::to_string(o.width) + " --height " +
                     std::to_string(o.height) + " --pattern " + o.dual_iso + numbers,
                 "python3-numpy");
    std::remove(in.c_str());
    // One 16-bit sample per pixel is expected back, in the host's byte order and in the row order
    // of truth. A shorter file is fatal.
    std::vector<uint16_t> samples(truth.size());
    f = std::fopen(out.c_str(), "rb");
    if (!f || std::fread(samples.data(), 2, samples.size(), f) != samples.size())
        fail("cannot read " + out);
    std::fclose(f);
    std::remove(out.c_str());
    return samples;
}

// The result depends only on the options, the scene and k, never on other frames, so frames can be
// rendered in any order and on any number of threads.
std::vector<uint16_t> render_frame(const gen_options& o, const scene_image& s, uint32_t k)
{
    levels lv = levels_for(o.bits);
    double range = lv.white - lv.black;
    double depth_scale = std::ldexp(1.0, o.bits - 14);
    double read = o.read_noise * depth_scale;
    double dx, dy;
    motion(k, &dx, &dy);
    if (!o.dual_iso.empty()) {
        std::vector<float> truth(size_t(o.width) * o.height);
        for (int y = 0; y < o.height; y++)
            for (int x = 0; x < o.width; x++)
                truth[size_t(y) * o.width + x] = float(frame_signal(o, s, x, y, frame_channel(o, x, y), dx, dy));
        // The script adds the noise and the levels itself from the seed and frame number it is
        // given, so the generator below is not used for these frames.
        return read_dual_iso(o, truth, k);
    }
    // Each frame has a generator of its own, with the seed in the upper 32 bits and the frame
    // number in the lower. One generator shared between frames would make the noise depend on how
    // the threads are scheduled.
    std::mt19937_64 rng((uint64_t(o.seed) << 32) ^ k);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<uint16_t> out(size_t(o.width) * o.height);
    for (int y = 0; y < o.height; y++)
        for (int x = 0; x < o.width; x++) {
            double signal = frame_signal(o, s, x, y, frame_channel(o, x, y), dx, dy) * range;
            double variance = read * read;
            // The signal is taken to 14-bit units, divided by the electrons per unit to give a
            // variance there, and brought back with the square of the scale. A signal of 1600 at
            // 14 bits gives 1600 / 16 = 100, a sigma of 10; the same light at 12 bits is 400 and
            // gives 400 / 0.25 / 16 * 0.0625 = 6.25, a sigma of 2.5.
            if (o.electrons_per_dn > 0)
                variance += signal / depth_scale / o.electrons_per_dn * depth_scale * depth_scale;
            double v = lv.black + signal + std::sqrt(variance) * gauss(rng);
            // The lower limit is 0 and not the black level, so noise in the shadows keeps its
            // negative half and dark areas still average to black. Highlights clip at the white
            // level.
            out[size_t(y) * o.width + x] = uint16_t(std::clamp(std::lround(v), 0L, long(lv.white)));
        }
    return out;
}

// Writes all three colours at each pixel, where the frame keeps one, using the same motion and
// ramp as render_frame, so the truth lines up with the mosaic pixel by pixel. Dual-ISO gain plays
// no part here. Each frame has its own file, so workers can call this side by side.
void write_truth(const gen_options& o, const scene_image& s, uint32_t k)
{
    levels lv = levels_for(o.bits);
    double dx, dy;
    motion(k, &dx, &dy);
    char name[64];
    std::snprintf(name, sizeof name, "_truth_%06u.ppm", k);
    std::string path = o.out_dir + "/" + o.name + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write " + path);
    std::fprintf(f, "P6\n%d %d\n65535\n", o.width, o.height);
    std::vector<uint8_t> row(size_t(o.width) * 6);
    for (int y = 0; y < o.height; y++) {
        for (int x = 0; x < o.width; x++)
            for (int c = 0; c < 3; c++) {
                double v = lv.black + frame_signal(o, s, x, y, c, dx, dy) * (lv.white - lv.black);
                uint16_t q = uint16_t(std::lround(v));
                // High byte first, as 16-bit PPM requires.
                row[size_t(x) * 6 + c * 2] = uint8_t(q >> 8);
                row[size_t(x) * 6 + c * 2 + 1] = uint8_t(q);
            }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

void write_truth_description(const gen_options& o, const scene_image& s)
{
    levels lv = levels_for(o.bits);
    std::string path = o.out_dir + "/" + o.name + "_truth.json";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        fail("cannot write " + path);
    // The read noise is written in the recording's own units, so 4 becomes 1.000 at 12 bits, while
    // electrons_per_dn is written as given, per 14-bit unit.
    std::fprintf(f,
                 "{\n  \"recording\": \"%s.RVF\",\n  \"photo\": \"%s\",\n  \"camera\": \"%s\",\n"
                 "  \"width\": %d,\n  \"height\": %d,\n  \"bits\": %d,\n  \"black_level\": %d,\n"
                 "  \"white_level\": %d,\n  \"cfa\": \"%s\",\n"
                 "  \"truth\": \"camera RGB without noise, in sample units (black level included)\",\n"
                 "  \"neutral\": [%.6f, %.6f, %.6f],\n  \"read_noise\": %.3f,\n  \"electrons_per_dn\": %.3f,\n"
                 "  \"truth_frames\": %u,\n",
                 o.name.c_str(), photo_path(o.photo).c_str(), camera_name, o.width, o.height, o.bits, lv.black,
                 lv.white, o.gbrg ? "GBRG" : "RGGB", s.neutral[0], s.neutral[1], s.neutral[2], o.read_noise * std::ldexp(1.0, o.bits - 14),
                 o.electrons_per_dn, o.truth_frames);
    if (o.ramp_stops != 0)
        std::fprintf(f, "  \"ramp_stops\": %.3f,\n", o.ramp_stops);
    if (!o.dual_iso.empty())
        std::fprintf(f,
                     "  \"dual_iso\": {\"pattern\": \"%s\", \"gain\": %.3f, \"read_noise_high\": %.3f},\n",
                     o.dual_iso.c_str(), o.dual_iso_gain, dual_iso_high_noise(o) * std::ldexp(1.0, o.bits - 14));
    // Covers every frame of the recording, not just the first truth_frames, so the shift between
    // two frames is known even where no truth image exists.
    std::fprintf(f, "  \"motion\": [");
    for (uint32_t k = 0; k < o.frames; k++) {
        double dx, dy;
        motion(k, &dx, &dy);
        std::fprintf(f, "%s[%.6f, %.6f]", k ? ", " : "", dx, dy);
    }
    std::fprintf(f, "]\n}\n");
    std::fclose(f);
}

// Audio of the recording's whole duration as 48 kHz stereo 16-bit PCM.
std::vector<uint8_t> make_audio(const gen_options& o, const std::string& scratch, uint64_t bytes)
{
    // 48000 sample frames a second, times 2 channels, times 2 bytes, makes 192000 bytes a second.
    double seconds = double(bytes) / 192000.0;
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.6f", seconds);
    const std::string raw = " -t raw -r 48000 -c 2 -b 16 -e signed-integer - ";
    std::string cmd = std::string("sox -n") + raw + "synth " + dur + " sine 440 sine 660 gain -12";
    std::string speech = scratch + "/speech.wav";
    if (o.audio == "speech") {
        run_and_read("espeak-ng -w " + shell_quote(speech) + " 'This is a test recording. One, two, three.'",
                     "espeak-ng");
        // Silence as long as the whole recording is appended and the result cut to that length,
        // which fits speech that is shorter as well as speech that is longer.
        cmd = "sox " + shell_quote(speech) + raw + "pad 0 " + dur + " trim 0 " + dur;
    }
    std::vector<uint8_t> pcm = run_and_read(cmd + " 2>/dev/null", "sox");
    std::remove(speech.c_str());
    // The duration is passed with six decimals, so sox may return slightly more or less than
    // asked. generate cuts pieces out of this buffer at computed offsets, so its length must be
    // exact; what is added is zeros, which are silence.
    pcm.resize(bytes, 0);
    return pcm;
}

// Writes blocks into NAME.RVF and its chunks, starting a new chunk (with
// its own file header) when a block would take a file past the chunk size.
struct chunk_writer {
    // Held by reference, so the options must outlive the writer.
    const gen_options& o;
    // A template for the header of each file: next_file copies it and changes only the file
    // number.
    rvf_file_header header;
    std::string main_path;
    FILE* file = nullptr;
    // Bytes written to the current file, its header included. Both the chunk limit and the frame
    // alignment are worked out from it, so everything written has to go through put.
    uint64_t size = 0;
    size_t files = 0;
    uint64_t total = 0;

    // Opens the first file and writes its header at once, so the writer is ready for blocks as
    // soon as it exists.
    chunk_writer(const gen_options& options, const rvf_file_header& h)
        : o(options), header(h), main_path(options.out_dir + "/" + options.name + ".RVF")
    {
        next_file();
    }

    // Calls put for the header, and put calls make_room, which can call this again. Setting size
    // to 0 first ends that circle, since make_room never switches files before something follows
    // the header.
    void next_file()
    {
        if (file && std::fclose(file) != 0)
            fail("write error");
        std::string path = rvfw_chunk_path(main_path, files);
        file = std::fopen(path.c_str(), "wb");
        if (!file)
            fail("cannot create " + path);
        size = 0;
        rvf_file_header h = header;
        h.file_number = uint16_t(files);
        files++;
        put(rvfw_record_bytes(h));
    }

    void make_room(uint64_t block_size)
    {
        // A block is never split. One larger than the chunk size still goes into a file that so
        // far holds only its header, which makes that file exceed the limit; without the first
        // condition it would open new files without end.
        if (size > sizeof(rvf_file_header) && size + block_size > o.chunk_bytes)
            next_file();
    }

    void put(const rvfw_bytes& block)
    {
        make_room(block.size());
        if (std::fwrite(block.data(), 1, block.size(), file) != block.size())
            fail("write error");
        size += block.size();
        total += block.size();
    }

    // A frame whose payload starts on a 4096-byte boundary of its file.
    void put_frame(uint64_t ts, uint32_t k, const rvfw_bytes& payload)
    {
        // Room is made for the largest possible padding before the padding is computed. If put
        // switched files afterwards, the padding would have been worked out for the old file's
        // size and the payload would start off its boundary.
        make_room(32 + 4095 + payload.size());
        // The 32 bytes are those of the block in front of the padding. At size 5000, 5032 is 936
        // past a boundary, so 3160 bytes of padding put the payload at 8192. The outer remainder
        // turns a full 4096 into 0 when it is already aligned.
        uint32_t space = uint32_t((4096 - (size + 32) % 4096) % 4096);
        put(rvfw_vidf(ts, k, payload, space));
    }

    // Must be called after the last block. Buffered data may reach the disk only on closing, so a
    // full disk can show up here first, and there is no destructor that would do this.
    void finish()
    {
        if (std::fclose(file) != 0)
            fail("write error");
        file = nullptr;
    }
};

// Writes one recording: the header and metadata, then batches of frames encoded in parallel and
// stored in order with their audio, then a closing debug block. The scene must come first because
// the white balance block needs its neutral, and all the audio is made before the first frame
// because it is cut up along the way.
void generate(gen_options o)
{
    // Width and height are narrowed to 16 bits further down, and both frame rate terms are used as
    // divisors, so values outside these ranges have to stop here.
    if (o.bits < 1 || o.bits > 16 || o.width < 2 || o.height < 2 || o.width > 65535 || o.height > 65535 ||
        o.fps_numerator == 0 || o.fps_denominator == 0)
        fail("bad geometry, depth or frame rate");
    std::error_code ec;
    fs::create_directories(o.out_dir, ec);
    scene_image scene = render_scene(o, o.out_dir);
    levels lv = levels_for(o.bits);
    bool audio = o.audio != "none";
    uint16_t video_class = o.lzma ? 0x81 : o.lj92 ? 0x101 : 0x01;
    // The second value is made from the seed and the frame count and not from a clock, so equal
    // options repeat it. Its lowest bits are 0x1012C for seed 1 and 300 frames. The files of one
    // recording share it, as they copy this header.
    rvf_file_header header = rvfw_file_header(0, 0x5256460000000000ull | (uint64_t(o.seed) << 16) | o.frames,
                                              video_class, audio ? 1 : 0, o.fps_numerator, o.fps_denominator);
    chunk_writer w(o, header);

    // The metadata blocks take the times 1 to 8, all before the first frame at 20000.
    rvf_rawi_block rawi = rvfw_rawi(1, uint16_t(o.width), uint16_t(o.height), o.bits, lv.black, lv.white);
    w.put(rvfw_record_bytes(rawi));
    w.put(rvfw_record_bytes(rvfw_rtci(2, 2016, 2, 27, 9, o.start_minute, 53)));
    w.put(rvfw_record_bytes(rvfw_idnt(3, camera_name, camera_model, "0123456789AB")));
    w.put(rvfw_record_bytes(rvfw_expo(4, 100, 20000)));
    w.put(rvfw_record_bytes(rvfw_lens(5, "EF24-70mm f/2.8L II USM", 35, 280, 300)));
    // Stored in units of 1/1024 with green fixed at 1024, so a red neutral of 0.5 becomes 512.
    w.put(rvfw_record_bytes(rvfw_wbal(6, 6, 6500, uint32_t(std::lround(scene.neutral[0] * 1024)), 1024,
                                      uint32_t(std::lround(scene.neutral[2] * 1024)))));
    if (audio)
        w.put(rvfw_record_bytes(rvfw_wavi(7, 2, 48000, 16)));
    char text[160];
    // A long recording name is cut off at the buffer's size instead of overrunning it.
    std::snprintf(text, sizeof text, "[rvfgen] recording %s started: %dx%d, %d bits, %u/%u fps\n", o.name.c_str(),
                  o.width, o.height, o.bits, o.fps_numerator, o.fps_denominator);
    w.put(rvfw_debg(8, text));

    // Audio bytes up to frame k, in whole 4-byte sample frames; the total is
    // the length the video's duration gives.
    auto audio_bytes_at = [&](uint64_t k) {
        // Computed from the start for each k, so rounding does not add up over the recording. At
        // 25 fps frame 1 is at 7680; at 30000/1001 it would be at 6406 and is lowered to 6404, as
        // a piece that ended inside a sample frame would swap bytes or channels in the next one.
        return k * o.fps_denominator * 192000ull / o.fps_numerator / 4 * 4;
    };
    std::vector<uint8_t> pcm;
    if (audio)
        pcm = make_audio(o, o.out_dir, audio_bytes_at(o.frames));
    // About half a second of frames: 12 at 25000/1000 and 11 at 24000/1001. The minimum of 1 keeps
    // slow rates from giving 0, which is used as a divisor below.
    uint32_t frames_per_audio = std::max<uint32_t>(1, o.fps_numerator / o.fps_denominator / 2);
    // Times are in microseconds from an offset of 20000, so at 25 fps the frames fall at 20000,
    // 60000, 100000 and so on.
    auto frame_time = [&](uint64_t k) { return 20000 + k * 1000000ull * o.fps_denominator / o.fps_numerator; };

    // hardware_concurrency may return 0 when the number is unknown, and a batch of 0 would never
    // advance the loop below.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (uint32_t first = 0; first < o.frames; first += workers) {
        uint32_t n = std::min<uint32_t>(workers, o.frames - first);
        // Sized before the threads start, so each one fills its own element without a lock and no
        // element moves.
        std::vector<rvfw_bytes> payloads(n);
        std::vector<std::thread> threads;
        // i is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays alive until the join.
        for (uint32_t i = 0; i < n; i++)
            threads.emplace_back([&, i] {
                uint32_t k = first + i;
                std::vector<uint16_t> samples = render_frame(o, scene, k);
                if (o.lj92) {
                    // Stored as the camera does: even rows and columns first.
                    std::vector<uint16_t> stored = camera_order(samples.data(), o.width, o.height);
                    std::vector<uint8_t> stream =
                        dcmtk_lossless_jpeg_encode(stored.data(), o.width, o.height, o.bits, 6);
                    payloads[i] = rvfw_lj92_payload(stream, uint32_t(samples.size() * 2));
                } else {
                    // LZMA works on the packed bits, so unpacking a frame means decompressing
                    // first and then splitting into samples.
                    payloads[i] = rvfw_pack(samples.data(), samples.size(), o.bits);
                    if (o.lzma)
                        payloads[i] = rvfw_lzma_payload(payloads[i], 1);
                }
                if (k < o.truth_frames)
                    write_truth(o, scene, k);
            });
        // The writer is used by this thread alone and only once the batch is complete, which keeps
        // blocks in frame order and holds at most one batch of payloads in memory.
        for (auto& t : threads)
            t.join();
        for (uint32_t i = 0; i < n; i++) {
            uint32_t k = first + i;
            // A piece of audio is written before the first frame it accompanies. The last one is
            // cut at the end of the recording: 25 frames at 12 a piece give pieces at frames 0, 12
            // and 24, the last covering one frame.
            if (audio && k % frames_per_audio == 0) {
                uint64_t end = std::min<uint64_t>(k + frames_per_audio, o.frames);
                rvfw_bytes piece(pcm.begin() + audio_bytes_at(k), pcm.begin() + audio_bytes_at(end));
                // Its time is one past that of the frame, although it comes first in the file.
                w.put(rvfw_audf(frame_time(k) + 1, piece));
            }
            w.put_frame(frame_time(k), k, payloads[i]);
        }
    }
    std::snprintf(text, sizeof text, "[rvfgen] recording %s stopped after %u frames\n", o.name.c_str(), o.frames);
    w.put(rvfw_debg(frame_time(o.frames), text));
    w.finish();
    if (o.truth_frames)
        write_truth_description(o, scene);

    char sound[48] = "no audio";
    if (audio)
        std::snprintf(sound, sizeof sound, "%.2f s audio", double(pcm.size()) / 192000.0);
    std::string kind = o.lzma ? " LZMA" : o.lj92 ? " lossless JPEG" : "";
    if (o.gbrg)
        kind += " GBRG";
    if (!o.dual_iso.empty()) {
        char dual[64];
        std::snprintf(dual, sizeof dual, " dual ISO %s x%g", o.dual_iso.c_str(), o.dual_iso_gain);
        kind += dual;
    }
    std::printf("rvfgen: wrote %s: %dx%d, %d bits%s, %u frames at %u/%u fps, %zu file%s, %s, %.1f MiB\n",
                w.main_path.c_str(), o.width, o.height, o.bits, kind.c_str(), o.frames, o.fps_numerator,
                o.fps_denominator, w.files, w.files == 1 ? "" : "s", sound, double(w.total) / (1 << 20));
}

// Makes four recordings that differ in what a reader has to handle: plain 14 bits, LZMA at 12
// bits, 10 bits without audio, and a chunked one at a fractional frame rate in a subdirectory.
void demo(const std::string& dir)
{
    auto base = [&](const char* name, const char* photo, int w, int h, uint32_t frames) {
        gen_options o;
        o.out_dir = dir;
        o.name = name;
        o.photo = photo;
        o.width = w;
        o.height = h;
        o.frames = frames;
        return o;
    };
    gen_options a = base("M27-0958", "astronaut", 1920, 1080, 25);
    generate(a);
    gen_options b = base("M27-1003", "coffee", 640, 360, 48);
    b.bits = 12;
    b.lzma = true;
    b.start_minute = 3;
    generate(b);
    gen_options c = base("M27-1010", "motorcycle_left", 960, 540, 60);
    c.bits = 10;
    c.audio = "none";
    c.start_minute = 10;
    generate(c);
    gen_options d = base("M28-0901", "chelsea", 640, 360, 40);
    d.out_dir = dir + "/day2";
    // A 640x360 frame at 14 bits packs to 403200 bytes, so about ten fit into 4 MiB and the 40
    // frames spread over several files.
    d.chunk_bytes = 4ull << 20;
    d.fps_numerator = 24000;
    d.fps_denominator = 1001;
    d.start_minute = 1;
    generate(d);
}

// Sets only the fields listed for the preset and leaves the rest alone. Options apply from left to
// right, so a preset given after --width replaces that width.
void apply_preset(gen_options& o, const std::string& preset)
{
    if (preset == "full") {
        o.width = 1920, o.height = 1080, o.frames = 300, o.bits = 14;
    } else if (preset == "chunked") {
        o.width = 1280, o.height = 720, o.frames = 120, o.chunk_bytes = 32ull << 20, o.photo = "chelsea";
    } else if (preset == "small") {
        o.width = 320, o.height = 180, o.frames = 12, o.photo = "coffee";
    } else {
        fail("unknown preset " + preset);
    }
}

void usage()
{
    std::printf(
        "usage: rvfgen [options] OUT_DIR\n"
        "       rvfgen demo DIR\n"
        "  --preset full|chunked|small  1920x1080 300 frames | 1280x720 120 frames in 32 MiB chunks |\n"
        "                               320x180 12 frames (later options override)\n"
        "  --name NAME          recording name (default M00-0000): writes NAME.RVF, NAME.R00, ...\n"
        "  --width W --height H frame size (default 1920x1080)\n"
        "  --frames N           frame count (default 300)\n"
        "  --bits B             bits per sample, 1 to 16 (default 14; 10, 12, 14, 16 as cameras record)\n"
        "  --lzma               LZMA-compressed frames\n"
        "  --lj92               lossless-JPEG frames (predictor 6, encoded by DCMTK)\n"
        "  --chunk-size MIB     start a chunk file when a file would grow past MIB MiB (default 4000)\n"
        "  --fps NUM/DEN        frame rate (default 25000/1000)\n"
        "  --photo NAME|PATH    astronaut, coffee, chelsea, motorcycle_left or a PNG path\n"
        "  --audio tone|speech|none  audio from sox tones or espeak-ng speech (default tone)\n"
        "  --noise SIGMA        read noise in 14-bit units (default 4)\n"
        "  --shot E             electrons per 14-bit unit for shot noise, 0 for none (default 16)\n"
        "  --truth N            write the noise-free camera RGB of the first N frames as\n"
        "                       NAME_truth_NNNNNN.ppm (16-bit) and NAME_truth.json\n"
        "  --seed S             noise seed (default 1)\n"
        "  --phase rggb|gbrg    Bayer phase of row 0 (default rggb; gbrg is the mosaic one row down)\n"
        "  --ramp STOPS         darken the scene from 0 stops at the left edge to STOPS at the right\n"
        "  --dual-iso PATTERN   dual-ISO frames: ddBB, dBBd, BBdd or BddB names which rows of every\n"
        "                       four ('B') are read at the high gain; the truth is on the low-gain scale\n"
        "  --dual-iso-gain R    high-to-low gain ratio (default 8, as ISO 100 and 800)\n"
        "  --dual-iso-noise S   read noise at the high gain in 14-bit units (default twice --noise)\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only exactly these two arguments select the demo; a lone demo is taken as the name of an
    // output directory.
    if (args.size() == 2 && args[0] == "demo") {
        demo(args[1]);
        return 0;
    }
    gen_options o;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not see it as an option. The reference a still
        // names the option, which the error messages rely on.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                fail("missing value for " + a);
            return args[++i];
        };
        try {
            if (a == "--preset")
                apply_preset(o, value());
            else if (a == "--name")
                o.name = value();
            else if (a == "--width")
                o.width = std::stoi(value());
            else if (a == "--height")
                o.height = std::stoi(value());
            else if (a == "--frames")
                o.frames = uint32_t(std::stoul(value()));
            else if (a == "--bits")
                o.bits = std::stoi(value());
            else if (a == "--lzma")
                o.lzma = true;
            else if (a == "--lj92")
                o.lj92 = true;
            else if (a == "--chunk-size")
                o.chunk_bytes = uint64_t(std::stod(value()) * (1 << 20));
            else if (a == "--fps") {
                std::string v = value();
                if (std::sscanf(v.c_str(), "%u/%u", &o.fps_numerator, &o.fps_denominator) != 2)
                    fail("--fps wants NUM/DEN");
            } else if (a == "--photo")
                o.photo = value();
            else if (a == "--audio")
                o.audio = value();
            else if (a == "--noise")
                o.read_noise = std::stod(value());
            else if (a == "--shot")
                o.electrons_per_dn = std::stod(value());
            else if (a == "--truth")
                o.truth_frames = uint32_t(std::stoul(value()));
            else if (a == "--seed")
                o.seed = uint32_t(std::stoul(value()));
            else if (a == "--phase") {
                std::string v = value();
                if (v != "rggb" && v != "gbrg")
                    fail("--phase wants rggb or gbrg");
                o.gbrg = v == "gbrg";
            } else if (a == "--ramp")
                o.ramp_stops = std::stod(value());
            else if (a == "--dual-iso")
                o.dual_iso = value();
            else if (a == "--dual-iso-gain")
                o.dual_iso_gain = std::stod(value());
            else if (a == "--dual-iso-noise")
                o.dual_iso_noise = std::stod(value());
            else if (a == "--help" || a == "-h") {
                usage();
                return 0;
            } else if (!a.empty() && a[0] != '-' && o.out_dir.empty())
                o.out_dir = a;
            else
                fail("unknown argument " + a + " (see --help)");
        } catch (const std::logic_error&) {
            // stoi, stoul and stod throw invalid_argument or out_of_range, both of which are logic
            // errors, for text that is no number or does not fit.
            fail("bad value for " + a);
        }
    }
    if (o.out_dir.empty()) {
        usage();
        return 1;
    }
    if (o.audio != "tone" && o.audio != "speech" && o.audio != "none")
        fail("--audio wants tone, speech or none");
    if (!o.dual_iso.empty()) {
        if (std::find(std::begin(dual_iso_patterns), std::end(dual_iso_patterns), o.dual_iso) ==
            std::end(dual_iso_patterns))
            fail("--dual-iso wants ddBB, dBBd, BBdd or BddB");
        // The conditions are negated comparisons so that a nan, which stod accepts, is refused
        // too. Shot noise is required because the full well passed to the script is a multiple of
        // the electrons per unit and would be 0 without it.
        if (!(o.dual_iso_gain > 1) || !(o.electrons_per_dn > 0) || (o.dual_iso_noise && !(*o.dual_iso_noise >= 0)))
            fail("dual-ISO frames want a gain ratio above 1, shot noise and a read noise of at least 0");
    }
    generate(o);
    return 0;
}
