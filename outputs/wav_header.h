// The fixed 1690-byte header of NAME.wav: RIFF, a bext chunk with the camera
// as originator, an iXML chunk, fmt and the data chunk's header.
#pragma once

#include "container/frame_headers.h"
#include "container/rvf_format.h"

#include <cstddef>
#include <cstdint>

constexpr size_t WAV_HEADER_SIZE = 1690;

// The metadata the header is built from; blocks that were not found are zeros.
struct wav_metadata {
    rvf_file_header file_header;
    rvf_wavi_block wavi;
    rvf_rtci_block rtci;
    rvf_idnt_block idnt;
    // The bext time reference: samples from midnight to the first sample
    // (0 unless the time codes come from the camera clock).
    uint64_t time_reference = 0;
};

// The time reference of a recording whose time codes come from the camera
// clock: the first frame's time-of-day label (the clock block's reading plus
// the time to the frame's timestamp, counted at the recording's frame rate)
// in samples at the WAVI sampling rate. 0 when the first frame has no clock
// block or the rates cannot give a label.
[[nodiscard]] uint64_t wav_clock_time_reference(const frame_headers& first, const wav_metadata& meta);

// Length of the audio data of a recording of `frames` frames: the video's
// duration in audio bytes, frames × fps_denominator × bytes_per_second /
// fps_numerator, truncated. 0 when fps_numerator is 0. Saturates so that the
// whole file length still fits a signed 64-bit file size.
uint64_t wav_data_length(uint32_t frames, const wav_metadata& meta);

// A recording with less audio than its video's duration gets a WAV of the
// audio it holds followed by silence, but by no more than ten seconds of
// silence at its stated rate, and never more than 16 MiB of it: the length
// of the audio data is the smaller of the video's duration and the audio
// present plus that padding. A header whose frame count or rates claim far
// more than the file holds thus cannot make a WAV of exabytes of zeros.
constexpr uint64_t WAV_PADDING_SECONDS = 10;
constexpr uint64_t WAV_PADDING_MAX = uint64_t{16} << 20;

// The most silence the WAV of a recording with these blocks may end in.
uint64_t wav_padding_bound(const wav_metadata& meta);

// Length of the audio data of a recording of `frames` frames that holds
// `audio_bytes` bytes of audio: wav_data_length, bounded by the audio plus
// wav_padding_bound.
uint64_t wav_data_length(uint32_t frames, uint64_t audio_bytes, const wav_metadata& meta);

// Fills `out` with the header of a file carrying `data_length` audio bytes.
// `random_number` (0 to 32767) ends the bext originator reference.
void build_wav_header(uint8_t out[WAV_HEADER_SIZE], const wav_metadata& meta,
                      uint64_t data_length, int random_number);
