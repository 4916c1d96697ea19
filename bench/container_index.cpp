// Index and metadata costs on a 43,200-frame recording (30 minutes at 24
// frames per second) in 40 files: building the index from scratch
// (make_index over the open set, and count_frames with no index file, which
// also saves it), collecting the headers of the last frame when every call
// opens the recording, and the first read of a frame of an open recording
// near its start and near its end. The recording is made of sparse files of
// the real size (1920x1080 14-bit frames, audio every half second): only
// block headers are written, the payloads are holes. Also the walk of a
// hostile file of nothing but 16-byte blocks. "read_calls" is the
// number of read system calls per operation, from /proc/self/io.
#include "container/chunks.h"
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "container/image_data.h"
#include "container/recording.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr uint32_t frames = 43200;
constexpr size_t files = 40;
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

bench_recording& sparse_recording()
{
    static bench_recording rec;
    return rec;
}

// Builds the index of the recording at `path` once per iteration, counting
// the read calls and the blocks walked (`blocks` per build).
void measure_index_builds(benchmark::State& state, const std::string& path, double blocks)
{
    rvf_file_set set;
    if (!load_chunks(path.c_str(), &set))
        state.SkipWithError("no recording");
    uint64_t reads = read_syscalls();
    for (auto _ : state) {
        rvf_xref_header* xref = make_index(set.sources());
        benchmark::DoNotOptimize(xref);
        std::free(xref);
    }
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
    state.counters["blocks_per_s"] = benchmark::Counter(blocks * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_make_index(benchmark::State& state)
{
    measure_index_builds(state, sparse_recording().path, double(frames + frames / 12 + 17));
}
BENCHMARK(BM_make_index)->Unit(benchmark::kMillisecond);

// A hostile file: a file header and 64 MiB of 16-byte NULL blocks, the most
// blocks a walk can meet in those bytes.
void BM_make_index_small_blocks(benchmark::State& state)
{
    static scratch_dir dir;
    static const std::string path = [] {
        std::string p = dir.file("S001.RVF");
        FILE* f = std::fopen(p.c_str(), "wb");
        rvfw_bytes rvfi = rvfw_record_bytes(rvfw_file_header(0, 1));
        std::fwrite(rvfi.data(), 1, rvfi.size(), f);
        rvfw_bytes run;
        for (int i = 0; i < 65536; i++) {
            rvfw_bytes null = rvfw_null(16);
            run.insert(run.end(), null.begin(), null.end());
        }
        for (int mb = 0; mb < 64; mb++)
            std::fwrite(run.data(), 1, run.size(), f);
        std::fclose(f);
        return p;
    }();
    measure_index_builds(state, path, double(64 << 16));
}
BENCHMARK(BM_make_index_small_blocks)->Unit(benchmark::kMillisecond);

void BM_count_frames_without_index(benchmark::State& state)
{
    const std::string& path = sparse_recording().path;
    std::string idx = path.substr(0, path.size() - 3) + "IDX";
    for (auto _ : state) {
        unlink(idx.c_str());
        benchmark::DoNotOptimize(count_frames(path.c_str()));
    }
}
BENCHMARK(BM_count_frames_without_index)->Unit(benchmark::kMillisecond);

void BM_frame_headers_last_frame(benchmark::State& state)
{
    const std::string& path = sparse_recording().path;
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
    const std::string& path = sparse_recording().path;
    count_frames(path.c_str());
    uint64_t reads = read_syscalls();
    for (auto _ : state)
        benchmark::DoNotOptimize(count_frames(path.c_str()));
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
}
BENCHMARK(BM_count_frames_with_index)->Unit(benchmark::kMicrosecond);

// The recording opened once, then its index file and every file of the set
// renamed away: a read that opened a file or read the index by its path
// would fail. The set is renamed back when the benchmark is done.
struct opened_recording {
    recording_ref rec;
    std::vector<std::pair<std::string, std::string>> moved;

    opened_recording()
    {
        const std::string& path = sparse_recording().path;
        count_frames(path.c_str());  // the index file is present
        rec = recording_open(path.c_str());
        if (!rec)
            return;
        std::vector<std::string> names = rec->file_paths;
        names.push_back(path.substr(0, path.size() - 3) + "IDX");
        for (const std::string& name : names)
            if (std::rename(name.c_str(), (name + ".away").c_str()) == 0)
                moved.emplace_back(name + ".away", name);
    }
    ~opened_recording()
    {
        for (const auto& [from, to] : moved)
            std::rename(from.c_str(), to.c_str());
    }
};

// The first read of frame n of an open recording: its metadata, then its
// samples. False when either fails.
bool read_frame(const recording& rec, uint32_t n, std::vector<uint16_t>& samples, bool with_samples)
{
    frame_headers fh;
    if (!recording_frame_headers(rec, n, &fh) || fh.vidf.frame_number != n)
        return false;
    if (with_samples)
        get_image_data(&fh, rec.files[fh.file_number], samples.data(), samples.size() * 2);
    return true;
}

// Frame numbers read in turn: the first or the last thousand frames.
uint32_t frame_near(bool end, uint64_t k)
{
    uint32_t step = static_cast<uint32_t>(k % 1000);
    return end ? frames - 1 - step : step;
}

// range(0): 0 near the start, 1 near the end; range(1): 1 with the samples.
void BM_first_frame_read(benchmark::State& state)
{
    opened_recording open;
    if (!open.rec) {
        state.SkipWithError("no recording");
        return;
    }
    bool end = state.range(0) != 0;
    bool with_samples = state.range(1) != 0;
    std::vector<uint16_t> samples(size_t{1920} * 1080);
    uint64_t reads = read_syscalls();
    uint64_t k = 0;
    for (auto _ : state)
        if (!read_frame(*open.rec, frame_near(end, k++), samples, with_samples))
            state.SkipWithError("frame not read");
    state.counters["read_calls"] = double(read_syscalls() - reads) / double(state.iterations());
}
BENCHMARK(BM_first_frame_read)
    ->ArgNames({"near_end", "samples"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// Near the end against near the start in one run, alternating: the ratios of
// time and of read calls per frame (1.0: a frame costs the same wherever it
// lies in the recording).
void BM_first_frame_read_end_over_start(benchmark::State& state)
{
    opened_recording open;
    if (!open.rec) {
        state.SkipWithError("no recording");
        return;
    }
    std::vector<uint16_t> samples(size_t{1920} * 1080);
    // What reading the counter costs in read calls of its own.
    uint64_t before = read_syscalls();
    uint64_t counter_reads = read_syscalls() - before;
    using clock = std::chrono::steady_clock;
    clock::duration spent[2] = {};
    uint64_t calls[2] = {};
    uint64_t k = 0;
    for (auto _ : state) {
        for (int end = 0; end < 2; end++) {
            uint64_t reads = read_syscalls();
            clock::time_point start = clock::now();
            if (!read_frame(*open.rec, frame_near(end, k), samples, false))
                state.SkipWithError("frame not read");
            spent[end] += clock::now() - start;
            calls[end] += read_syscalls() - reads - counter_reads;
        }
        k++;
    }
    state.counters["time_ratio"] = double(spent[1].count()) / double(std::max<clock::rep>(spent[0].count(), 1));
    state.counters["calls_ratio"] = double(calls[1]) / double(std::max<uint64_t>(calls[0], 1));
    state.counters["read_calls_near_start"] = double(calls[0]) / double(state.iterations());
}
BENCHMARK(BM_first_frame_read_end_over_start)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
