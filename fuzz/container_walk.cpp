// libFuzzer target over a recording's bytes: the walk of its files, the
// index (built, laid out as its file, parsed again and checked), the
// metadata collection, the packed and LZMA extraction and the debug log.
//
// Input: byte 0 gives the number of files (1 + byte % 3); for every file but
// the last a u32 length follows, then the files' bytes in order (the last
// file takes the rest). Seeds in fuzz/corpus/container_walk/.
#include "fuzz/container_fuzz.h"

#include "container/index_file.h"

#include <cstring>
#include <memory>

namespace {

struct xref_free {
    void operator()(rvf_xref_header* x) const { std::free(x); }
};
using xref_ptr = std::unique_ptr<rvf_xref_header, xref_free>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t count = 1 + data[0] % 3;
    std::vector<byte_source> files;
    size_t pos = 1;
    for (size_t k = 0; k < count; k++) {
        size_t length = size - pos;
        if (k + 1 < count) {
            uint32_t stated = 0;
            if (size - pos >= 4)
                std::memcpy(&stated, data + pos, 4);
            pos += size - pos >= 4 ? 4 : size - pos;
            length = std::min<size_t>(stated, size - pos);
        }
        files.push_back(byte_source_of_memory(data + pos, length));
        pos += length;
    }

    xref_ptr built(make_index(files));
    if (!built)
        return 0;
    // The index file as saving lays it out, read back the way loading does.
    rvf_file_header main_header;
    bool have_header = source_read_exact(files[0], 0, &main_header, sizeof main_header);
    rvf_file_header header = rvf_index_header(have_header ? &main_header : nullptr, static_cast<int>(count));
    std::vector<uint8_t> index_file(sizeof header + built->header.block_size);
    std::memcpy(index_file.data(), &header, sizeof header);
    std::memcpy(index_file.data() + sizeof header, built.get(), built->header.block_size);
    rvf_index_file info;
    xref_ptr loaded(rvf_parse_index_file(byte_view{index_file.data(), index_file.size()}, &info));
    if (!loaded || !rvf_index_fits_set(loaded.get(), info, files) ||
        std::memcmp(loaded.get(), built.get(), built->header.block_size) != 0)
        std::abort();  // an index just built must load back as itself and fit its set
    fuzz_consume(files, loaded.get());
    return 0;
}
