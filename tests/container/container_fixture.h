// Shared pieces of the container tests: a recording written into a scratch
// directory, and plain copies of an index's entries.
#pragma once

#include "container/frame_index.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

struct xref_free {
    void operator()(rvf_xref_header* x) const { std::free(x); }
};
using xref_ptr = std::unique_ptr<rvf_xref_header, xref_free>;

inline std::vector<rvf_xref_entry> entries_of(const rvf_xref_header* xref)
{
    std::vector<rvf_xref_entry> out(xref->entry_count);
    if (!out.empty())
        std::memcpy(out.data(), rvf_xref_entries(xref), out.size() * sizeof(rvf_xref_entry));
    return out;
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A recording in its own scratch directory, as NAME.RVF and its chunks.
struct recording_on_disk {
    scratch_dir dir;
    std::string path;
    std::string index_path;

    explicit recording_on_disk(const rvfw_recording& rec, const std::string& name = "A001.RVF")
        : path(dir.file(name)), index_path(path.substr(0, path.size() - 3) + "IDX")
    {
        EXPECT_TRUE(rvfw_write(rec, path));
    }
};
