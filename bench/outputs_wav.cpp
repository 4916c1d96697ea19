// Copying NAME.wav of a recording with 30 minutes of audio (48 kHz, stereo,
// 16-bit, one AUDF block per frame at 25 fps) through read_wav in 128 KiB
// reads, as the mount does (each read looks the recording up in the table of
// open recordings and its layout in the layout cache), against reading an
// ordinary file of the same bytes in the same read sizes. Both are served
// from the page cache, so the ratio of their throughputs shows what the WAV
// assembly costs.
#include "outputs/wav.h"
#include "outputs/wav_header.h"

#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t minutes = 30;
constexpr uint32_t frames = minutes * 60 * 25;
constexpr size_t read_size = 128 * 1024;

std::string container_path;
std::string real_path;
uint64_t wav_length = 0;

// What the mount holds for serving NAME.wav.
struct mount_outputs {
    recording_table recordings;
    wav_layout_cache layouts;
};

mount_outputs& held()
{
    static mount_outputs outputs;
    return outputs;
}

// One read as the mount serves it.
uint64_t mount_read(char* dest, uint64_t offset, uint64_t count)
{
    recording_ref rec = recording_get(held().recordings, container_path.c_str());
    return rec ? read_wav(held().layouts, *rec, dest, offset, count) : 0;
}

void make_recording(const scratch_dir& dir)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1, 0, 1, 25000, 1000));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 8, 16));
    rvfw_add(rec, 0, rvfw_rtci(2, 2016, 2, 27, 9, 58, 53));
    rvfw_add(rec, 0, rvfw_idnt(3, "Canon EOS 5D Mark III", 0x285, "012345678901"));
    rvfw_add(rec, 0, rvfw_wavi(4, 2, 48000, 16));
    std::vector<uint16_t> samples(64, 3000);
    rvfw_bytes frame = rvfw_pack(samples.data(), samples.size(), 16);
    rvfw_bytes pcm(7680);
    for (uint32_t f = 0; f < frames; f++) {
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = static_cast<uint8_t>(i + f);
        rvfw_add(rec, 0, rvfw_vidf(1000 + uint64_t{f} * 40000, f, frame));
        rvfw_add(rec, 0, rvfw_audf(1001 + uint64_t{f} * 40000, pcm, 488));
    }
    container_path = dir.file("LONG.RVF");
    if (!rvfw_write(rec, container_path))
        std::abort();
}

// The same bytes as an ordinary file, written from one pass over the WAV.
void make_real_file(const scratch_dir& dir)
{
    recording_ref rec = recording_get(held().recordings, container_path.c_str());
    wav_length = rec ? wav_file_size(held().layouts, *rec) : 0;
    real_path = dir.file("LONG.wav");
    FILE* out = std::fopen(real_path.c_str(), "wb");
    std::vector<char> buffer(read_size);
    for (uint64_t offset = 0; offset < wav_length; offset += read_size) {
        uint64_t n = mount_read(buffer.data(), offset, read_size);
        std::fwrite(buffer.data(), 1, n, out);
    }
    std::fclose(out);
}

void BM_copy_wav(benchmark::State& state)
{
    std::vector<char> buffer(read_size);
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < wav_length; offset += read_size)
            benchmark::DoNotOptimize(mount_read(buffer.data(), offset, read_size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wav_length));
}

void BM_copy_real_file(benchmark::State& state)
{
    std::vector<char> buffer(read_size);
    for (auto _ : state) {
        int fd = open(real_path.c_str(), O_RDONLY);
        for (uint64_t offset = 0; offset < wav_length; offset += read_size)
            benchmark::DoNotOptimize(pread(fd, buffer.data(), read_size, static_cast<off_t>(offset)));
        close(fd);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wav_length));
}

// The first read of a recording: the layout is built from the index.
void BM_first_read(benchmark::State& state)
{
    std::vector<char> buffer(read_size);
    for (auto _ : state) {
        wav_layout_cache_clear(held().layouts);
        benchmark::DoNotOptimize(mount_read(buffer.data(), wav_length / 2, read_size));
    }
}

// The fixed cost of a read: the recording's files checked, the header copied.
void BM_header_read(benchmark::State& state)
{
    std::vector<char> buffer(WAV_HEADER_SIZE);
    for (auto _ : state)
        benchmark::DoNotOptimize(mount_read(buffer.data(), 0, WAV_HEADER_SIZE));
}

}  // namespace

BENCHMARK(BM_copy_wav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_copy_real_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_first_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_header_read);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    scratch_dir dir;
    make_recording(dir);
    make_real_file(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
