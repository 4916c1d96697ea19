// The Broadcast WAV file of a recording's audio: a fixed header followed by
// the AUDF payloads in index order.
#pragma once

#include "container/recording.h"
#include "container/rvf_format.h"
#include "outputs/wav_layout_cache.h"

#include <cstddef>
#include <cstdint>

// The blocks the header is built from: the last file header and the first
// WAVI, RTCI and IDNT blocks of the index (zeros for those not found). True
// when a WAVI block was found.
bool collect_audio_headers(const recording& rec, rvf_file_header* file_header, rvf_wavi_block* wavi,
                           rvf_rtci_block* rtci, rvf_idnt_block* idnt);

// Length of NAME.wav, or 0 when the recording has no audio.
uint64_t wav_file_size(wav_layout_cache& cache, const recording& rec);

// Copies at most `count` bytes of NAME.wav from `offset` into `dest`; returns
// the number of bytes delivered.
uint64_t read_wav(wav_layout_cache& cache, const recording& rec, char* dest, uint64_t offset, uint64_t count);
