// Shared by the container fuzz targets: the consumers of a recording run
// over file bytes held in memory, so no input is ever written to a file.
#pragma once

#include "base/byte_source.h"
#include "container/debug_log.h"
#include "container/frame_index.h"
#include "container/image_data.h"
#include "container/recording.h"

#include <cstdlib>
#include <span>
#include <vector>

// Frames larger than this are not extracted (the fuzz input cannot fill them
// anyway, and the sample buffer is the caller's allocation).
constexpr size_t fuzz_max_frame_bytes = size_t{8} << 20;

// Everything a consumer does with a recording: count, collect the metadata
// of the first frames, extract their pixels (packed and LZMA), and gather the
// debug log. `index` is the recording's XREF block, or nullptr to build one.
inline void fuzz_consume(std::span<const byte_source> files, const rvf_xref_header* index)
{
    recording_ref rec = recording_of_sources("F.RVF", files, index);
    if (!rec)
        return;
    for (uint32_t n = 0; n < rec->frame_count && n < 4; n++) {
        frame_headers fh;
        if (!recording_frame_headers(*rec, n, &fh))
            continue;
        size_t bytes = size_t{fh.rawi.x_res} * fh.rawi.y_res * 2;
        bool lossless_jpeg = (fh.file_header.video_class & 0x180) == 0x100;
        if (bytes == 0 || bytes > fuzz_max_frame_bytes || lossless_jpeg || fh.file_number >= rec->files.size())
            continue;
        std::vector<uint16_t> samples(bytes / 2);
        get_image_data(&fh, rec->files[fh.file_number], samples.data(), bytes);
    }
    std::free(rvf_read_debug_log(*rec));
}

// The memory sources of a recording's files.
template <typename Files>
std::vector<byte_source> fuzz_sources(const Files& files)
{
    std::vector<byte_source> out;
    for (const auto& f : files)
        out.push_back(byte_source_of_memory(f.data(), f.size()));
    return out;
}
