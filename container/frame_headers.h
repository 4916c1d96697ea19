// The metadata of one frame: its VIDF header and the latest block of every
// metadata kind before it in time order. A plain value owned by its caller;
// rendering steps may change their own copy (exposure bias, levels, active
// area) and such changes never reach the recording.
#pragma once

#include "container/rvf_format.h"

struct frame_headers {
    uint32_t file_number;           // position in the file set of the file holding the VIDF block
    uint64_t vidf_offset;           // offset of the VIDF block in that file
    rvf_vidf_header vidf;
    rvf_file_header file_header;
    rvf_rtci_block rtci;
    rvf_idnt_block idnt;
    rvf_rawi_block rawi;
    rvf_expo_block expo;
    rvf_lens_block lens;
    rvf_wbal_block wbal;
};

// Collects the metadata of frame n (counted over the VIDF entries of the
// index, from 0) of the container at `container_path`, opening the recording
// for this one call (recording_frame_headers does it for an open one).
// Returns 1 on success, 0 on failure (the record may then be partly filled).
int rvf_get_frame_headers(const char* container_path, uint32_t n, frame_headers* out);
