// libFuzzer target over a recording's bytes: the walk of its files, the
// index (built, saved, loaded again and checked), the metadata collection,
// the packed and LZMA extraction and the debug log.
//
// Input: byte 0 gives the number of files (1 + byte % 3); for every file but
// the last a u32 length follows, then the files' bytes in order (the last
// file takes the rest). Seeds in fuzz/corpus/container_walk/.
#include "fuzz/container_fuzz.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string main_path = fuzz_dir() + "/W.RVF";
    const char* names[] = {"W.RVF", "W.R00", "W.R01", "W.IDX"};
    for (const char* name : names)
        unlink((fuzz_dir() + "/" + name).c_str());

    size_t files = 1 + data[0] % 3;
    size_t pos = 1;
    for (size_t k = 0; k < files; k++) {
        size_t length = size - pos;
        if (k + 1 < files) {
            uint32_t stated = 0;
            if (size - pos >= 4)
                std::memcpy(&stated, data + pos, 4);
            pos += size - pos >= 4 ? 4 : size - pos;
            length = std::min<size_t>(stated, size - pos);
        }
        fuzz_write(fuzz_dir() + "/" + names[k], data + pos, length);
        pos += length;
    }
    fuzz_consume(main_path);
    return 0;
}
