// What serving NAME.wav needs to know about a recording: its file length,
// its header bytes, and where every AUDF payload of the audio stream lies.
// Building it walks the index once; reads then find their bytes by position.
#pragma once

#include "base/byte_source.h"
#include "container/rvf_format.h"
#include "outputs/wav_header.h"

#include <cstdint>
#include <span>
#include <vector>

struct recording;

// One AUDF payload: stream bytes [stream_start, stream_start + length) are the
// file bytes [file_offset, file_offset + length) of file `file_number`.
struct audf_piece {
    uint64_t stream_start;
    uint64_t file_offset;
    uint32_t length;
    uint16_t file_number;
};

struct wav_layout {
    uint64_t file_length;               // 0: the recording has no WAV file
    uint8_t header[WAV_HEADER_SIZE];
    std::vector<audf_piece> pieces;     // in index order, none of length 0
};

// Walks the index entries in order and fills `meta` with the last file header
// and the first WAVI, RTCI and IDNT blocks, stopping once all four kinds were
// met. True when a WAVI block was found.
bool collect_audio_records(std::span<const byte_source> files, const rvf_xref_header* xref, wav_metadata* meta);

// The pieces of the audio stream, from the index entries of kind 2 whose
// blocks carry the tag "AUDF", in index order.
std::vector<audf_piece> collect_audf_pieces(std::span<const byte_source> files, const rvf_xref_header* xref);

// The audio bytes the files hold for these pieces: each piece as far as its
// file reaches, and no more than the files' sizes in all.
uint64_t audio_bytes_present(std::span<const byte_source> files, const std::vector<audf_piece>& pieces);

// Fills `layout` for the recording. The audio data are as long as the video,
// or as the audio present and the padding wav_data_length allows. False when it has no index; a recording
// without a WAV file gives file_length 0.
// With `clock_time_reference` the bext time reference is the first frame's
// time of day (wav_clock_time_reference).
bool build_wav_layout(const recording& rec, int random_number, wav_layout* layout, bool clock_time_reference = false);

// Copies the bytes [offset, offset + n) of the file that `layout` describes,
// a range the caller has clipped to the file length.
void copy_wav_bytes(const wav_layout& layout, std::span<const byte_source> files, char* dest, uint64_t offset,
                    uint64_t n);
