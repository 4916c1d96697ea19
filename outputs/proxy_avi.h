// The layout of a proxy movie: an AVI file of uncompressed 8-bit 4:2:2 video
// (UYVY) and the recording's PCM audio, interleaved frame by frame. Every
// frame has a slot of the same size (its video chunk, its audio chunk and a
// JUNK chunk that fills the audio to the largest a frame can have), so the
// whole file, its indexes included, follows from the format alone: its size
// is known before any frame is rendered, and any byte range is made from
// the layout and the bytes of the frames and the audio it covers.
//
// The file is OpenDML: RIFF lists of at most 1 GiB (an 'AVI ' list, then
// 'AVIX' lists), each movi list ending in a standard index per stream, a
// super index per stream in the header, and the legacy idx1 index for the
// first list.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct proxy_avi_format {
    uint32_t width = 0;             // even
    uint32_t height = 0;
    uint32_t frames = 0;
    uint32_t fps_numerator = 25;
    uint32_t fps_denominator = 1;
    // Audio: none when channels, the sampling rate or the block alignment
    // (channels × bits / 8, even) is 0 or odd, or a frame's share of it is
    // more than 256 MiB.
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t sampling_rate = 0;
    uint64_t audio_bytes = 0;       // the audio stream, cut to whole blocks
};

struct proxy_avi_layout {
    proxy_avi_format format;
    bool audio = false;
    uint32_t block_align = 0;
    uint64_t video_bytes = 0;       // of one frame
    uint64_t audio_max = 0;         // the largest audio chunk of a frame
    uint64_t slot = 0;              // bytes of one frame's chunks
    uint32_t per_list = 0;          // frames in each RIFF list (the last may hold fewer)
    uint32_t lists = 0;
    uint64_t head = 0;              // bytes of the first list before its first slot
    uint64_t size = 0;              // of the whole file
};

// The layout of a file of this format. A format with no frames, an odd or
// zero size, or frames of more than 512 MiB gives a file of the headers
// alone, with no frames; frames beyond 65536 RIFF lists are left out.
[[nodiscard]] proxy_avi_layout proxy_avi_plan(const proxy_avi_format& format);

// Audio stream bytes [start, end) of frame k.
void proxy_avi_frame_audio(const proxy_avi_layout& layout, uint32_t k, uint64_t* start, uint64_t* end);

// Fills dest with the file bytes [offset, offset + n), which the caller has
// clipped to the file size. `video` gives bytes [at, at + n) of frame k's
// UYVY picture, `audio` bytes [at, at + n) of the audio stream; each returns
// false when it cannot, and so does this.
using proxy_video_source = std::function<bool(uint32_t frame, uint64_t at, uint64_t n, uint8_t* dest)>;
using proxy_audio_source = std::function<bool(uint64_t at, uint64_t n, uint8_t* dest)>;
[[nodiscard]] bool proxy_avi_read(const proxy_avi_layout& layout, uint8_t* dest, uint64_t offset, uint64_t n,
                                  const proxy_video_source& video, const proxy_audio_source& audio);
