// NAME.wav of a recording: the 1690-byte header followed by the audio data.
// The header and the place of every AUDF payload come from the recording's
// layout (wav_layout_cache), so a read touches only the bytes it asks for.
#include "outputs/wav.h"

#include "container/frame_index.h"
#include "outputs/wav_layout.h"
#include "outputs/wav_layout_cache.h"
#include "outputs/open_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

bool collect_audio_headers(const char* container_path, rvf_file_header* file_header,
                           rvf_wavi_block* wavi, rvf_rtci_block* rtci, rvf_idnt_block* idnt)
{
    wav_metadata meta{};
    bool found = false;
    open_set set(container_path);
    if (set.files) {
        if (rvf_xref_header* xref = rvf_lookup_index_in_set(container_path, set.files, set.count)) {
            found = collect_audio_records(set.files, set.count, xref, &meta);
            std::free(xref);
        }
    }
    *file_header = meta.file_header;
    *wavi = meta.wavi;
    *rtci = meta.rtci;
    *idnt = meta.idnt;
    return found;
}

uint64_t wav_file_size(const char* container_path)
{
    open_set set(container_path);
    if (!set.files)
        return 0;
    std::shared_ptr<const wav_layout> layout = wav_layout_get(container_path, set.files, set.count);
    return layout ? layout->file_length : 0;
}

uint64_t read_wav(const char* container_path, char* dest, uint64_t offset, uint64_t count)
{
    open_set set(container_path);
    if (!set.files)
        return 0;
    std::shared_ptr<const wav_layout> layout = wav_layout_get(container_path, set.files, set.count);
    if (!layout || layout->file_length == 0)
        return 0;
    uint64_t length = layout->file_length;
    offset = std::min(offset, length);
    count = std::min(count, length - offset);
    copy_wav_bytes(*layout, set.files, set.count, dest, offset, count);
    return count;
}
