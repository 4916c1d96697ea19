// Runs DCMTK's command-line tools on a scratch directory: dump2dcm wraps the
// raw samples in a DICOM file, dcmcjpeg encodes it as lossless JPEG, and the
// stream is taken from the encapsulated pixel data of the result.
#include "tests/support/dcmtk_encoder.h"

#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program without a shell, its output into `log`; throws when it
// cannot start or exits with a failure.
void run(std::vector<std::string> args, const fs::path& log)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(args[0] + " cannot be run (" + std::strerror(rc) +
                                 "); install the Debian package dcmtk");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed: " + read_text(log));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The fragments of the encapsulated pixel data (7FE0,0010), OB with undefined
// length in explicit VR little endian: items (FFFE,E000) of which the first is
// the basic offset table, up to the sequence delimiter (FFFE,E0DD).
std::vector<uint8_t> pixel_fragments(const std::vector<uint8_t>& dcm)
{
    static const uint8_t tag[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto it = std::search(dcm.begin(), dcm.end(), std::begin(tag), std::end(tag));
    if (it == dcm.end())
        throw std::runtime_error("dcmcjpeg output holds no encapsulated pixel data");
    size_t at = size_t(it - dcm.begin()) + sizeof tag;
    std::vector<uint8_t> data;
    for (bool offset_table = true; at + 8 <= dcm.size(); offset_table = false) {
        uint32_t item = le32(dcm, at);
        uint32_t length = le32(dcm, at + 4);
        at += 8;
        if (item == 0xE0DDFFFEu)
            return data;
        if (item != 0xE000FFFEu || length > dcm.size() - at)
            break;
        if (!offset_table)
            data.insert(data.end(), dcm.begin() + at, dcm.begin() + at + length);
        at += length;
    }
    throw std::runtime_error("dcmcjpeg output has damaged pixel data items");
}

std::vector<uint8_t> read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<uint8_t> dcmtk_lossless_jpeg_encode(const uint16_t* samples, int width, int height,
                                                int precision, int predictor)
{
    if (width < 1 || height < 1 || precision < 2 || precision > 16 || predictor < 1 || predictor > 7)
        throw std::invalid_argument("dcmtk_lossless_jpeg_encode: bad image parameters");
    scratch_dir dir;
    fs::path raw = dir.file("pixels.raw");
    fs::path dump = dir.file("image.dump");
    fs::path in = dir.file("image.dcm");
    fs::path out = dir.file("image-jpeg.dcm");
    fs::path log = dir.file("log.txt");
    // Up to 8 bits the samples are stored one byte each, so that DCMTK codes
    // them at 8 bits; above that in 16-bit little-endian words.
    const bool bytes_per_sample_1 = precision <= 8;
    {
        std::ofstream f(raw, std::ios::binary);
        for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
            uint8_t le[2] = {uint8_t(samples[i]), uint8_t(samples[i] >> 8)};
            f.write(reinterpret_cast<const char*>(le), bytes_per_sample_1 ? 1 : 2);
        }
    }
    {
        std::ofstream f(dump);
        f << "(0008,0016) UI =SecondaryCaptureImageStorage\n"
          << "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n"
          << "(0028,0002) US 1\n"
          << "(0028,0004) CS [MONOCHROME2]\n"
          << "(0028,0010) US " << height << "\n"
          << "(0028,0011) US " << width << "\n"
          << "(0028,0100) US " << (bytes_per_sample_1 ? 8 : 16) << "\n"
          << "(0028,0101) US " << precision << "\n"
          << "(0028,0102) US " << precision - 1 << "\n"
          << "(0028,0103) US 0\n"
          << "(7fe0,0010) " << (bytes_per_sample_1 ? "OB" : "OW") << " =" << raw.string() << "\n";
    }
    run({"dump2dcm", "+te", dump.string(), in.string()}, log);
    run({"dcmcjpeg", "+el", "+sv", std::to_string(predictor), "+pt", "0", in.string(), out.string()}, log);

    std::vector<uint8_t> data = pixel_fragments(read_file(out));
    static const uint8_t soi[] = {0xFF, 0xD8};
    static const uint8_t eoi[] = {0xFF, 0xD9};
    auto begin = std::search(data.begin(), data.end(), std::begin(soi), std::end(soi));
    auto last = std::find_end(begin, data.end(), std::begin(eoi), std::end(eoi));
    if (begin == data.end() || last == data.end())
        throw std::runtime_error("dcmcjpeg output holds no complete JPEG stream");
    return std::vector<uint8_t>(begin, last + 2);
}

int camera_position(int i, int n)
{
    int half = (n + 1) / 2;
    return i % 2 == 0 ? i / 2 : half + i / 2;
}

std::vector<uint16_t> camera_order(const uint16_t* mosaic, int width, int height)
{
    std::vector<uint16_t> stored(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            stored[size_t(camera_position(y, height)) * width + camera_position(x, width)] =
                mosaic[size_t(y) * width + x];
    return stored;
}
