// Shared by the container fuzz targets: a per-process scratch directory in
// memory-backed storage where the fuzz input becomes a recording's files,
// and the consumers of a recording run over it.
#pragma once

#include "container/chunks.h"
#include "container/debug_log.h"
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "container/image_data.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline const std::string& fuzz_dir()
{
    static const std::string dir = [] {
        std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm/rvffs-fuzz-XXXXXX" : "/tmp/rvffs-fuzz-XXXXXX";
        if (!mkdtemp(templ.data()))
            std::abort();
        return templ;
    }();
    return dir;
}

inline void fuzz_write(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Frames larger than this are not extracted (the fuzz input cannot fill them
// anyway, and the sample buffer is the caller's allocation).
constexpr size_t fuzz_max_frame_bytes = size_t{8} << 20;

// Everything a consumer does with a recording: count, look up, collect the
// metadata of the first frames, extract their pixels (packed and LZMA), and
// gather the debug log.
inline void fuzz_consume(const std::string& path)
{
    uint32_t frames = count_frames(path.c_str());
    std::free(rvf_lookup_index(path.c_str()));
    for (uint32_t n = 0; n < frames && n < 4; n++) {
        frame_headers fh;
        if (!rvf_get_frame_headers(path.c_str(), n, &fh))
            continue;
        size_t bytes = size_t{fh.rawi.x_res} * fh.rawi.y_res * 2;
        bool lossless_jpeg = (fh.file_header.video_class & 0x180) == 0x100;
        if (bytes == 0 || bytes > fuzz_max_frame_bytes || lossless_jpeg)
            continue;
        int count = 0;
        FILE** files = load_chunks(path.c_str(), &count);
        if (!files)
            continue;
        if (fh.file_number < static_cast<uint32_t>(count)) {
            std::vector<uint16_t> samples(bytes / 2);
            get_image_data(&fh, files[fh.file_number], samples.data(), bytes);
        }
        close_chunks(files, count);
    }
    std::free(rvf_read_debug_log(path.c_str()));
}
