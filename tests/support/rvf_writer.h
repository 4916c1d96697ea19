// Writes RVF recordings for the tests, the benchmarks and the fixture tools:
// any sequence of blocks over any number of files, in any order, including
// blocks no camera writes (NULL filler, unknown tags, bad sizes, cut files).
// Blocks are built as byte vectors and appended to the files of a recording;
// rvfw_write puts them on disk as NAME.RVF, NAME.R00, NAME.R01, ...
#pragma once

#include "container/rvf_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using rvfw_bytes = std::vector<uint8_t>;

// files[0] is the main file, files[k] the chunk NAME.R(k-1).
struct rvfw_recording {
    std::vector<rvfw_bytes> files;
};

// The bytes of a block record as it stands.
template <typename T>
rvfw_bytes rvfw_record_bytes(const T& record)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return rvfw_bytes(p, p + sizeof record);
}

// A block of any tag: the 16-byte header, then `body`.
rvfw_bytes rvfw_block(const char* tag, uint64_t timestamp, const rvfw_bytes& body = {});

rvf_file_header rvfw_file_header(uint16_t file_number, uint64_t group_id, uint16_t video_class = 0,
                                 uint16_t audio_class = 0, uint32_t fps_numerator = 25000,
                                 uint32_t fps_denominator = 1000);
rvf_rawi_block rvfw_rawi(uint64_t timestamp, uint16_t width, uint16_t height, int bits_per_pixel,
                         int black_level = 2048, int white_level = 15000);
rvf_idnt_block rvfw_idnt(uint64_t timestamp, std::string_view camera_name, uint32_t camera_model,
                         std::string_view camera_serial);
rvf_rtci_block rvfw_rtci(uint64_t timestamp, int year, int month, int day, int hour, int minute, int second);
rvf_expo_block rvfw_expo(uint64_t timestamp, uint32_t iso, uint64_t shutter_us);
rvf_lens_block rvfw_lens(uint64_t timestamp, std::string_view lens_name, uint16_t focal_length,
                         uint16_t aperture, uint16_t focal_distance = 0);
rvf_wbal_block rvfw_wbal(uint64_t timestamp, uint32_t wb_mode, uint32_t kelvin, uint32_t gain_red,
                         uint32_t gain_green, uint32_t gain_blue);
rvf_wavi_block rvfw_wavi(uint64_t timestamp, uint16_t channels, uint32_t sampling_rate,
                         uint16_t bits_per_sample);

// A VIDF block around an already encoded payload, with `frame_space` filler
// bytes between the 32-byte header and the payload.
rvfw_bytes rvfw_vidf(uint64_t timestamp, uint32_t frame_number, const rvfw_bytes& payload,
                     uint32_t frame_space = 0, uint16_t pan_x = 0, uint16_t pan_y = 0);
rvfw_bytes rvfw_audf(uint64_t timestamp, const rvfw_bytes& pcm, uint32_t frame_space = 0);
// DEBG: `text` is stored as given, inner zero bytes included.
rvfw_bytes rvfw_debg(uint64_t timestamp, std::string_view text);
rvfw_bytes rvfw_null(uint32_t block_size);

// Payloads. Packed: the samples' low `bits` bits as one bit stream, most
// significant bit first, in 16-bit little-endian words (the last word filled
// with zero bits). LZMA: u32 size of `packed`, the 5 LZMA1 property bytes
// and liblzma's raw LZMA1 stream made with the given preset. Lossless JPEG: u32 frame size, then the
// stream as given.
rvfw_bytes rvfw_pack(const uint16_t* samples, size_t count, int bits);
rvfw_bytes rvfw_lzma_payload(const rvfw_bytes& packed, uint32_t preset = 6);
rvfw_bytes rvfw_lj92_payload(const rvfw_bytes& stream, uint32_t frame_size);

// Damage: overwrites the block_size field of a block.
void rvfw_set_block_size(rvfw_bytes& block, uint32_t block_size);

// Appends a block to file `file` of the recording, adding files as needed.
void rvfw_add(rvfw_recording& recording, size_t file, const rvfw_bytes& block);
template <typename T>
void rvfw_add(rvfw_recording& recording, size_t file, const T& record)
{
    rvfw_add(recording, file, rvfw_record_bytes(record));
}

// NAME.R(k-1) for k >= 1: the main path with its last two characters
// replaced by k - 1 as two digits.
std::string rvfw_chunk_path(const std::string& main_path, size_t file);

// Writes every file of the recording; false when a file cannot be written.
bool rvfw_write(const rvfw_recording& recording, const std::string& main_path);

// A typical recording: RVFI, RAWI, RTCI, IDNT, EXPO, LENS, WBAL (and WAVI and
// audio when asked) before the first frame, then `frames` frames of made-up
// samples, spread in order over `files` files that each start with their own
// file header. Frame k has timestamp first_frame_us + k × frame_us.
struct rvfw_clip_options {
    uint16_t width = 64;
    uint16_t height = 32;
    int bits = 14;
    uint32_t frames = 4;
    uint16_t video_class = 0;       // 0 packed, RVF_VIDEO_LZMA
    size_t files = 1;
    bool audio = false;
    uint32_t frame_space = 0;
    uint64_t group_id = 0x1234567890ABCDEFull;
    uint64_t first_frame_us = 1000;
    uint64_t frame_us = 40000;
};
rvfw_recording rvfw_clip(const rvfw_clip_options& options);

// The samples of frame k of such a clip: values of options.bits bits that
// differ from frame to frame and from sample to sample.
std::vector<uint16_t> rvfw_clip_samples(const rvfw_clip_options& options, uint32_t frame);
