// libFuzzer target over an index file: a fixed, sound recording of two files
// with a fuzzed NAME.IDX beside it. Whatever the index file holds, the
// lookup must either use it safely or rebuild it.
#include "fuzz/container_fuzz.h"
#include "tests/support/rvf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const std::string& recording_path()
{
    static const std::string path = [] {
        rvfw_clip_options o;
        o.width = 16;
        o.height = 4;
        o.frames = 6;
        o.files = 2;
        rvfw_recording rec = rvfw_clip(o);
        rvfw_add(rec, 1, rvfw_debg(1000000, "log text\n"));
        std::string p = fuzz_dir() + "/I.RVF";
        if (!rvfw_write(rec, p))
            std::abort();
        // The recording is older than any index file written later.
        timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, p.c_str(), old, 0);
        utimensat(AT_FDCWD, rvfw_chunk_path(p, 1).c_str(), old, 0);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = recording_path();
    fuzz_write(path.substr(0, path.size() - 3) + "IDX", data, size);
    fuzz_consume(path);
    return 0;
}
