// Index and metadata costs on a 10,000-frame recording in 10 files: building
// the index from scratch (make_index over the open set, and count_frames with
// no index file, which also saves it), and collecting the headers of the last
// frame with the index present. The recording is made of sparse files of the
// real size (1920x1080 14-bit frames, audio every half second): only block
// headers are written, as only they are read. "read_calls" is the number of
// read system calls per operation, from /proc/self/io.
#include "container/chunks.h"
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr uint32_t frames = 10000;
constexpr size_t files = 10;
constexpr uint32_t frame_payload = 1920 * 1080 * 14 / 8;

uint64_t read_syscalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return 0;
}

// Writes a block's leading bytes and leaves the rest of it as a hole.
void put_sparse(FILE* f, const rvfw_bytes& head, uint64_t block_size)
{
    uint64_t start = static_cast<uint64_t>(ftello(f));
    std::fwrite(head.data(), 1, head.size(), f);
    fseeko(f, static_cast<off_t>(start + block_size), SEEK_SET);
}

struct bench_recording {
    scratch_dir dir;
    std::string path = dir.file("B001.RVF");

    bench_recording()
    {
        const uint64_t group = 77;
        for (size_t k = 0; k < files; k++) {
            FILE* f = std::fopen(rvfw_chunk_path(path, k).c_str(), "wb");
            rvfw_bytes rvfi = rvfw_record_bytes(rvfw_file_header(static_cast<uint16_t>(k), group, 1, 1));
            std::fwrite(rvfi.data(), 1, rvfi.size(), f);
            if (k == 0) {
                for (const rvfw_bytes& b :
                     {rvfw_record_bytes(rvfw_rawi(1, 1920, 1080, 14)), rvfw_record_bytes(rvfw_rtci(2, 2016, 2, 27, 9, 58, 53)),
                      rvfw_record_bytes(rvfw_idnt(3, "Canon EOS 5D Mark III", 0x80000285, "1")),
                      rvfw_record_bytes(rvfw_expo(4, 100, 20000)), rvfw_record_bytes(rvfw_lens(5, "EF50mm", 50, 180)),
                      rvfw_record_bytes(rvfw_wbal(6, 6, 6500, 455, 1024, 722)),
                      rvfw_record_bytes(rvfw_wavi(7, 2, 48000, 16))})
                    std::fwrite(b.data(), 1, b.size(), f);
            }
            for (uint32_t n = static_cast<uint32_t>(k * frames / files); n < (k + 1) * frames / files; n++) {
                uint64_t ts = 20000 + n * 40000ull;
                if (n % 12 == 0) {
                    rvfw_bytes audf = rvfw_audf(ts + 1, {});
                    rvfw_set_block_size(audf, 24 + 12 * 7680);
                    put_sparse(f, audf, 24 + 12 * 7680);
                }
                rvfw_bytes vidf = rvfw_vidf(ts, n, {}, 4064);
                uint64_t size = 32 + 4064 + frame_payload;
                rvfw_set_block_size(vidf, static_cast<uint32_t>(size));
                put_sparse(f, rvfw_bytes(vidf.begin(), vidf.begin() + 32), size);
            }
            // The last block ends at the end of the file.
            fseeko(f, -1, SEEK_CUR);
            std::fputc(0, f);
            std::fclose(f);
        }
    }
};

bench_recording& recording()
{
    static bench_recording rec;
    return rec;
}

void BM_make_index(benchmark::State& state)
{
    const std::string& path = recording().path;
    int count = 0;
    FILE** set = load_chunks(path.c_str(), &count);
    uint64_t reads = read_syscalls();
    for (auto _ : state) {
        rvf_xref_header* xref = make_index(set, count);
        benchmark::DoNotOptimize(xref);
        std::free(xref);
    }
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
    state.counters["blocks_per_s"] =
        benchmark::Counter(double(frames + frames / 12 + 17) * double(state.iterations()), benchmark::Counter::kIsRate);
    close_chunks(set, count);
}
BENCHMARK(BM_make_index)->Unit(benchmark::kMillisecond);

void BM_count_frames_without_index(benchmark::State& state)
{
    const std::string& path = recording().path;
    std::string idx = path.substr(0, path.size() - 3) + "IDX";
    for (auto _ : state) {
        unlink(idx.c_str());
        benchmark::DoNotOptimize(count_frames(path.c_str()));
    }
}
BENCHMARK(BM_count_frames_without_index)->Unit(benchmark::kMillisecond);

void BM_frame_headers_last_frame(benchmark::State& state)
{
    const std::string& path = recording().path;
    count_frames(path.c_str());  // the index is present from here on
    frame_headers fh;
    uint64_t reads = read_syscalls();
    for (auto _ : state)
        benchmark::DoNotOptimize(rvf_get_frame_headers(path.c_str(), frames - 1, &fh));
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
    if (fh.vidf.frame_number != frames - 1)
        state.SkipWithError("wrong frame");
}
BENCHMARK(BM_frame_headers_last_frame)->Unit(benchmark::kMicrosecond);

void BM_count_frames_with_index(benchmark::State& state)
{
    const std::string& path = recording().path;
    count_frames(path.c_str());
    uint64_t reads = read_syscalls();
    for (auto _ : state)
        benchmark::DoNotOptimize(count_frames(path.c_str()));
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
}
BENCHMARK(BM_count_frames_with_index)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
