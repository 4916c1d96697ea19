/*
 * Assembles recordings in memory as raw bytes, which reach the disk only in rvfw_write. Fixed-size
 * blocks are built as zero-initialised records with their header filled in; blocks with a payload
 * come back as byte vectors whose size field, at offset 4, is set to cover the payload too.
 * rvfw_add appends either kind to one file of a recording, so the order of calls is the order on
 * disk. rvfw_clip chains these steps: setup blocks, generated samples, packing, optional LZMA,
 * then framing. Integers are copied in the host's byte order.
 */
#include "tests/support/rvf_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

template <typename T>
void set_header(T& record, const char* tag, uint64_t timestamp)
{
    std::memcpy(record.header.block_type, tag, 4);
    // This counts the record alone; for a block with a payload, block_with_payload overwrites it
    // with the full length.
    record.header.block_size = sizeof record;
    record.header.timestamp = timestamp;
}

// Text shorter than the field is padded with zeros; text of N or more characters is cut at N and
// leaves no terminating zero.
template <size_t N>
void set_text(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

void put_u32(rvfw_bytes& bytes, size_t offset, uint32_t v)
{
    // memcpy works at any alignment; the caller must make sure that four bytes exist at `offset`.
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}

// A block: a fixed-size header record, `filler` zero bytes, then `payload`.
template <typename T>
rvfw_bytes block_with_payload(const T& head, uint32_t filler, const rvfw_bytes& payload)
{
    rvfw_bytes bytes = rvfw_record_bytes(head);
    bytes.resize(bytes.size() + filler, 0);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The total is known only now: a 32-byte VIDF header with 16 filler bytes and a 100-byte
    // payload gives 148.
    put_u32(bytes, 4, static_cast<uint32_t>(bytes.size()));
    return bytes;
}

}  // namespace

rvfw_bytes rvfw_block(const char* tag, uint64_t timestamp, const rvfw_bytes& body)
{
    rvf_block_header header;
    std::memcpy(header.block_type, tag, 4);
    header.block_size = static_cast<uint32_t>(sizeof header + body.size());
    header.timestamp = timestamp;
    rvfw_bytes bytes = rvfw_record_bytes(header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

rvf_file_header rvfw_file_header(uint16_t file_number, uint64_t group_id, uint16_t video_class,
                                 uint16_t audio_class, uint32_t fps_numerator, uint32_t fps_denominator)
{
    rvf_file_header h{};
    std::memcpy(h.block_type, "RVFI", 4);
    h.block_size = sizeof h;
    // The literal has a zero byte in the middle, so the length is given explicitly; a string copy
    // would stop after "RVF".
    std::memcpy(h.unused0, "RVF\0v2.0", 8);
    h.group_id = group_id;
    h.file_number = file_number;
    h.video_class = video_class;
    h.audio_class = audio_class;
    h.video_frame_count = 0;
    h.audio_frame_count = 0;
    h.fps_numerator = fps_numerator;
    h.fps_denominator = fps_denominator;
    return h;
}

rvf_rawi_block rvfw_rawi(uint64_t timestamp, uint16_t width, uint16_t height, int bits_per_pixel,
                         int black_level, int white_level)
{
    rvf_rawi_block r{};
    set_header(r, "RAWI", timestamp);
    r.x_res = width;
    r.y_res = height;
    rvf_raw_info& ri = r.raw_info;
    ri.raw_width = width;
    ri.raw_height = height;
    // The pitch is in bytes and the division truncates, so it is exact only when width × bits is a
    // multiple of 8. For 64 samples of 14 bits it is 112, and 32 rows make 3584 bytes, the length
    // rvfw_pack produces for the same image.
    ri.raw_pitch = width * bits_per_pixel / 8;
    ri.raw_frame_size = ri.raw_pitch * height;
    ri.bits_per_pixel = bits_per_pixel;
    ri.black_level = black_level;
    ri.white_level = white_level;
    ri.active_y1 = 0;
    ri.active_x1 = 0;
    ri.active_y2 = height;
    ri.active_x2 = width;
    ri.exposure_bias_num = 0;
    ri.exposure_bias_den = 1;
    return r;
}

rvf_idnt_block rvfw_idnt(uint64_t timestamp, std::string_view camera_name, uint32_t camera_model,
                         std::string_view camera_serial)
{
    rvf_idnt_block b{};
    set_header(b, "IDNT", timestamp);
    set_text(b.camera_name, camera_name);
    b.camera_model = camera_model;
    set_text(b.camera_serial, camera_serial);
    return b;
}

rvf_rtci_block rvfw_rtci(uint64_t timestamp, int year, int month, int day, int hour, int minute, int second)
{
    rvf_rtci_block b{};
    set_header(b, "RTCI", timestamp);
    // Years are stored from 1900 and months from 0, as in struct tm: February 2016 becomes 116 and
    // 1. The other fields are stored as passed.
    b.year = static_cast<uint16_t>(year - 1900);
    b.month = static_cast<uint16_t>(month - 1);
    b.day = static_cast<uint16_t>(day);
    b.hour = static_cast<uint16_t>(hour);
    b.minute = static_cast<uint16_t>(minute);
    b.second = static_cast<uint16_t>(second);
    return b;
}

rvf_expo_block rvfw_expo(uint64_t timestamp, uint32_t iso, uint64_t shutter_us)
{
    rvf_expo_block b{};
    set_header(b, "EXPO", timestamp);
    b.iso = iso;
    b.shutter_us = shutter_us;
    return b;
}

rvf_lens_block rvfw_lens(uint64_t timestamp, std::string_view lens_name, uint16_t focal_length,
                         uint16_t aperture, uint16_t focal_distance)
{
    rvf_lens_block b{};
    set_header(b, "LENS", timestamp);
    b.focal_length = focal_length;
    b.focal_distance = focal_distance;
    b.aperture = aperture;
    set_text(b.lens_name, lens_name);
    return b;
}

rvf_wbal_block rvfw_wbal(uint64_t timestamp, uint32_t wb_mode, uint32_t kelvin, uint32_t gain_red,
                         uint32_t gain_green, uint32_t gain_blue)
{
    rvf_wbal_block b{};
    set_header(b, "WBAL", timestamp);
    b.wb_mode = wb_mode;
    b.kelvin = kelvin;
    b.gain_red = gain_red;
    b.gain_green = gain_green;
    b.gain_blue = gain_blue;
    return b;
}

rvf_wavi_block rvfw_wavi(uint64_t timestamp, uint16_t channels, uint32_t sampling_rate, uint16_t bits_per_sample)
{
    rvf_wavi_block b{};
    set_header(b, "WAVI", timestamp);
    b.wav_format = 1;
    b.channels = channels;
    b.sampling_rate = sampling_rate;
    b.bytes_per_second = sampling_rate * channels * (bits_per_sample / 8);
    // Despite its name the field gets the bytes of one sample for all channels together: 2
    // channels of 16 bits give 4.
    b.unused = static_cast<uint16_t>(channels * (bits_per_sample / 8));
    b.bits_per_sample = bits_per_sample;
    return b;
}

rvfw_bytes rvfw_vidf(uint64_t timestamp, uint32_t frame_number, const rvfw_bytes& payload, uint32_t frame_space,
                     uint16_t pan_x, uint16_t pan_y)
{
    rvf_vidf_header h{};
    set_header(h, "VIDF", timestamp);
    h.frame_number = frame_number;
    h.pan_x = pan_x;
    h.pan_y = pan_y;
    h.frame_space = frame_space;
    return block_with_payload(h, frame_space, payload);
}

rvfw_bytes rvfw_audf(uint64_t timestamp, const rvfw_bytes& pcm, uint32_t frame_space)
{
    rvf_audf_header h{};
    set_header(h, "AUDF", timestamp);
    h.frame_space = frame_space;
    return block_with_payload(h, frame_space, pcm);
}

rvfw_bytes rvfw_debg(uint64_t timestamp, std::string_view text)
{
    rvf_debg_header h{};
    set_header(h, "DEBG", timestamp);
    h.text_length = static_cast<uint32_t>(text.size());
    return block_with_payload(h, 0, rvfw_bytes(text.begin(), text.end()));
}

rvfw_bytes rvfw_null(uint32_t block_size)
{
    // The block cannot be shorter than its 16-byte header. A size below 16 therefore yields a bare
    // header whose size field still holds the requested value, which is why that field is written
    // again below.
    rvfw_bytes bytes = rvfw_block("NULL", 0, rvfw_bytes(block_size > 16 ? block_size - 16 : 0, 0));
    put_u32(bytes, 4, block_size);
    return bytes;
}

rvfw_bytes rvfw_pack(const uint16_t* samples, size_t count, int bits)
{
    // Bits go into a big-endian bit stream first, then every pair of bytes
    // is stored as a little-endian word.
    size_t total_bits = count * static_cast<size_t>(bits);
    // Rounds up to whole 16-bit words: three 14-bit samples are 42 bits, so they take 6 bytes, and
    // the last 6 bits stay zero.
    rvfw_bytes stream((total_bits + 15) / 16 * 2, 0);
    size_t bit = 0;
    for (size_t i = 0; i < count; i++)
        for (int b = bits - 1; b >= 0; b--, bit++)
            if ((samples[i] >> b) & 1)
                stream[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    // The length is even, so i + 1 stays in range. A single 14-bit sample 0x2000 sets the first
    // bit of the stream, giving 80 00, and is stored as 00 80.
    for (size_t i = 0; i < stream.size(); i += 2)
        std::swap(stream[i], stream[i + 1]);
    return stream;
}

rvfw_bytes rvfw_lzma_payload(const rvfw_bytes& packed, uint32_t preset)
{
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure, unlike the lzma_ret calls below.
    if (lzma_lzma_preset(&options, preset))
        throw std::runtime_error("lzma preset");
    // The LZMA_VLI_UNKNOWN entry ends the filter chain. The first entry points at `options`, which
    // must therefore live until encoding is done.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Raw LZMA1 has no stored blocks to fall back on: noise-like samples come
    // out somewhat larger than they went in.
    rvfw_bytes out(9 + packed.size() + packed.size() / 4 + 4096);
    put_u32(out, 0, static_cast<uint32_t>(packed.size()));
    uint32_t props_size = 0;
    // The size is checked before the properties are written, because exactly 5 bytes fit between
    // the size field at 0 and the stream at 9.
    if (lzma_properties_size(&props_size, &filters[0]) != LZMA_OK || props_size != 5 ||
        lzma_properties_encode(&filters[0], out.data() + 4) != LZMA_OK)
        throw std::runtime_error("lzma properties");
    // The encoder starts writing at out_pos and advances it, so afterwards it is the length of the
    // whole payload, prefix included. If the buffer were too small, the call would fail and throw.
    size_t out_pos = 9;
    if (lzma_raw_buffer_encode(filters, nullptr, packed.data(), packed.size(), out.data(), &out_pos,
                               out.size()) != LZMA_OK)
        throw std::runtime_error("lzma encode");
    out.resize(out_pos);
    return out;
}

rvfw_bytes rvfw_lj92_payload(const rvfw_bytes& stream, uint32_t frame_size)
{
    rvfw_bytes out(4);
    put_u32(out, 0, frame_size);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

void rvfw_set_block_size(rvfw_bytes& block, uint32_t block_size)
{
    put_u32(block, 4, block_size);
}

void rvfw_add(rvfw_recording& recording, size_t file, const rvfw_bytes& block)
{
    // Skipped indexes become empty files: adding to file 3 of an empty recording also creates
    // files 0 to 2.
    if (recording.files.size() <= file)
        recording.files.resize(file + 1);
    recording.files[file].insert(recording.files[file].end(), block.begin(), block.end());
}

std::string rvfw_chunk_path(const std::string& main_path, size_t file)
{
    if (file == 0)
        return main_path;
    char digits[3];
    // File 1 of clip.RVF becomes clip.R00 and file 2 clip.R01. The remainder keeps the number to
    // two digits, so file 101 gets 00 again.
    std::snprintf(digits, sizeof digits, "%02zu", (file - 1) % 100);
    return main_path.substr(0, main_path.size() - 2) + digits;
}

bool rvfw_write(const rvfw_recording& recording, const std::string& main_path)
{
    for (size_t k = 0; k < recording.files.size(); k++) {
        FILE* f = std::fopen(rvfw_chunk_path(main_path, k).c_str(), "wb");
        if (!f)
            return false;
        const rvfw_bytes& bytes = recording.files[k];
        bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose stands first so that it runs even after a short write; its result counts because
        // buffered bytes may reach the disk only here.
        ok = std::fclose(f) == 0 && ok;
        if (!ok)
            return false;
    }
    return true;
}

std::vector<uint16_t> rvfw_clip_samples(const rvfw_clip_options& options, uint32_t frame)
{
    size_t count = size_t{options.width} * options.height;
    std::vector<uint16_t> samples(count);
    // For 14 bits the mask is 0x3FFF; it keeps the low bits of each generated value.
    uint32_t mask = (1u << options.bits) - 1;
    // The seed depends only on the frame number, so a test can call this again to get the samples
    // it should find in a clip. The loop is a xorshift generator, in which a state of zero would
    // stay zero.
    uint32_t state = 0x9E3779B9u ^ (frame * 0x85EBCA6Bu);
    for (size_t i = 0; i < count; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        samples[i] = static_cast<uint16_t>(state & mask);
    }
    return samples;
}

rvfw_recording rvfw_clip(const rvfw_clip_options& o)
{
    rvfw_recording rec;
    uint16_t audio_class = o.audio ? 1 : 0;
    rvfw_add(rec, 0, rvfw_file_header(0, o.group_id, o.video_class, audio_class));
    // The setup blocks take timestamps 1 to 7, below the default first frame at 1000.
    rvfw_add(rec, 0, rvfw_rawi(1, o.width, o.height, o.bits));
    rvfw_add(rec, 0, rvfw_rtci(2, 2016, 2, 27, 9, 58, 53));
    rvfw_add(rec, 0, rvfw_idnt(3, "Canon EOS 5D Mark III", 0x80000285, "012345678901"));
    rvfw_add(rec, 0, rvfw_expo(4, 100, 20000));
    rvfw_add(rec, 0, rvfw_lens(5, "EF24-70mm f/2.8L II USM", 50, 280));
    rvfw_add(rec, 0, rvfw_wbal(6, 6, 6500, 455, 1024, 722));
    if (o.audio)
        rvfw_add(rec, 0, rvfw_wavi(7, 2, 48000, 16));
    // File 0 already has its header; each further file gets its own number but shares the group id
    // and classes.
    for (size_t k = 1; k < o.files; k++)
        rvfw_add(rec, k, rvfw_file_header(static_cast<uint16_t>(k), o.group_id, o.video_class, audio_class));

    size_t files = std::max<size_t>(o.files, 1);
    for (uint32_t f = 0; f < o.frames; f++) {
        // Multiplying before dividing gives each file a consecutive run of frames: 4 frames over 2
        // files go to 0, 0, 1, 1, and 5 frames to 0, 0, 0, 1, 1.
        size_t file = size_t{f} * files / std::max<uint32_t>(o.frames, 1);
        uint64_t ts = o.first_frame_us + f * o.frame_us;
        std::vector<uint16_t> samples = rvfw_clip_samples(o, f);
        rvfw_bytes payload = rvfw_pack(samples.data(), samples.size(), o.bits);
        // Compression works on the packed words, so decoding must undo LZMA first and unpack
        // afterwards.
        if (o.video_class & RVF_VIDEO_LZMA)
            payload = rvfw_lzma_payload(payload);
        rvfw_add(rec, file, rvfw_vidf(ts, f, payload, o.frame_space));
        if (o.audio) {
            // 48 kHz stereo 16-bit: the audio of one frame's duration.
            rvfw_bytes pcm(o.frame_us * 192000 / 1000000);
            // At the default 40000 µs this fills 7680 bytes. Adding f shifts the pattern, so
            // neighbouring frames carry different audio.
            for (size_t i = 0; i < pcm.size(); i++)
                pcm[i] = static_cast<uint8_t>(i * 7 + f);
            // The audio goes into the same file as its frame, directly after it and with a
            // timestamp one higher.
            rvfw_add(rec, file, rvfw_audf(ts + 1, pcm));
        }
    }
    return rec;
}
