// libFuzzer target over an index file: a fixed, sound recording of two files
// with a fuzzed NAME.IDX beside it. Whatever the index file holds, it is
// either used safely (when it passes the checks that decide whether it fits
// the set) or replaced by a fresh build, as the lookup does.
#include "fuzz/container_fuzz.h"

#include "container/index_file.h"
#include "tests/support/rvf_writer.h"

#include <memory>

namespace {

const rvfw_recording& fixed_recording()
{
    static const rvfw_recording rec = [] {
        rvfw_clip_options o;
        o.width = 16;
        o.height = 4;
        o.frames = 6;
        o.files = 2;
        rvfw_recording r = rvfw_clip(o);
        rvfw_add(r, 1, rvfw_debg(1000000, "log text\n"));
        return r;
    }();
    return rec;
}

struct xref_free {
    void operator()(rvf_xref_header* x) const { std::free(x); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<byte_source> files = fuzz_sources(fixed_recording().files);
    rvf_index_file info;
    std::unique_ptr<rvf_xref_header, xref_free> xref(rvf_parse_index_file(byte_view{data, size}, &info));
    // Bytes in memory count as older than any index file (see rvf_index_fits_set).
    if (size > rvf_index_size_limit(files) || !xref || !rvf_index_fits_set(xref.get(), info, files))
        xref.reset(make_index(files));
    if (xref)
        fuzz_consume(files, xref.get());
    return 0;
}
