// NAME.wav of a recording: the 1690-byte header followed by the audio data.
// The header and the place of every AUDF payload come from the recording's
// layout (wav_layout_cache), so a read touches only the bytes it asks for.
#include "outputs/wav.h"

#include "outputs/wav_layout.h"

#include <algorithm>

bool collect_audio_headers(const recording& rec, rvf_file_header* file_header, rvf_wavi_block* wavi,
                           rvf_rtci_block* rtci, rvf_idnt_block* idnt)
{
    wav_metadata meta{};
    bool found = false;
    if (const rvf_xref_header* xref = recording_index(rec))
        found = collect_audio_records(rec.files, xref, &meta);
    *file_header = meta.file_header;
    *wavi = meta.wavi;
    *rtci = meta.rtci;
    *idnt = meta.idnt;
    return found;
}

uint64_t wav_file_size(wav_layout_cache& cache, const recording& rec)
{
    std::shared_ptr<const wav_layout> layout = wav_layout_get(cache, rec);
    return layout ? layout->file_length : 0;
}

uint64_t read_wav(wav_layout_cache& cache, const recording& rec, char* dest, uint64_t offset, uint64_t count)
{
    std::shared_ptr<const wav_layout> layout = wav_layout_get(cache, rec);
    if (!layout || layout->file_length == 0)
        return 0;
    uint64_t length = layout->file_length;
    offset = std::min(offset, length);
    count = std::min(count, length - offset);
    copy_wav_bytes(*layout, rec.files, dest, offset, count);
    return count;
}
