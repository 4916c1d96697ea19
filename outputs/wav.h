// The Broadcast WAV file of a recording's audio: a fixed header followed by
// the AUDF payloads in index order.
#pragma once

#include "container/rvf_format.h"

#include <cstddef>
#include <cstdint>

bool collect_audio_headers(const char* container_path, rvf_file_header* file_header,
                           rvf_wavi_block* wavi, rvf_rtci_block* rtci, rvf_idnt_block* idnt);

// Length of NAME.wav, or 0 when the recording has no audio.
uint64_t wav_file_size(const char* container_path);

// Copies at most `count` bytes of NAME.wav from `offset` into `dest`; returns
// the number of bytes delivered.
uint64_t read_wav(const char* container_path, char* dest, uint64_t offset, uint64_t count);

// Releases the remembered layouts of every recording (teardown).
void release_wav_layouts();
