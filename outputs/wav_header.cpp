// The header is laid out field by field at fixed offsets. Text fields are
// formatted into a scratch buffer first and then cut to their width, so a
// clock or identity block with out-of-range values can never widen a field
// or spill into the next one. The RIFF and data sizes are 32-bit fields and
// saturate for audio beyond 4 GiB.
#include "outputs/wav_header.h"

#include "base/clock_time_code.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t max_field = 0xFFFFFFFFu;

const char ixml_template[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.5</IXML_VERSION>"
    "<PROJECT>%s</PROJECT><NOTE>%s</NOTE><CIRCLED>FALSE</CIRCLED>"
    "<BLACKMAGIC-KEYWORDS>%s</BLACKMAGIC-KEYWORDS><TAPE>%d</TAPE><SCENE>%d</SCENE>"
    "<BLACKMAGIC-SHOT>%d</BLACKMAGIC-SHOT><TAKE>%d</TAKE><BLACKMAGIC-ANGLE>ms</BLACKMAGIC-ANGLE>"
    "<SPEED><MASTER_SPEED>%d/%d</MASTER_SPEED><CURRENT_SPEED>%d/%d</CURRENT_SPEED>"
    "<TIMECODE_RATE>%d/%d</TIMECODE_RATE><TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED></BWFXML>";

void put_tag(uint8_t* out, size_t at, const char* tag)
{
    std::memcpy(out + at, tag, 4);
}

void put_u16(uint8_t* out, size_t at, uint16_t value)
{
    std::memcpy(out + at, &value, sizeof value);
}

void put_u32(uint8_t* out, size_t at, uint32_t value)
{
    std::memcpy(out + at, &value, sizeof value);
}

// Copies at most `width` bytes of `text` into the zeroed field at `at`.
void put_text(uint8_t* out, size_t at, size_t width, const char* text, size_t length)
{
    std::memcpy(out + at, text, std::min(width, length));
}

// Formats into a scratch buffer wide enough for any argument values, then
// cuts the result to the field.
template <typename... Args>
void put_formatted(uint8_t* out, size_t at, size_t width, const char* format, Args... args)
{
    char scratch[128];
    int n = std::snprintf(scratch, sizeof scratch, format, args...);
    if (n > 0)
        put_text(out, at, width, scratch, std::min(static_cast<size_t>(n), sizeof scratch - 1));
}

std::string text_field(const char* field, size_t width)
{
    return std::string(field, rvf_text_length(field, width));
}

}  // namespace

uint64_t wav_data_length(uint32_t frames, const wav_metadata& meta)
{
    if (meta.file_header.fps_numerator == 0)
        return 0;
    // Both products first, then one truncating division; 128 bits so that no
    // product of 32-bit fields wraps.
    unsigned __int128 d = static_cast<unsigned __int128>(frames) * meta.file_header.fps_denominator *
                          meta.wavi.bytes_per_second / meta.file_header.fps_numerator;
    constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX) - WAV_HEADER_SIZE;
    return d > limit ? limit : static_cast<uint64_t>(d);
}

uint64_t wav_padding_bound(const wav_metadata& meta)
{
    return std::min<uint64_t>(WAV_PADDING_SECONDS * meta.wavi.bytes_per_second, WAV_PADDING_MAX);
}

uint64_t wav_data_length(uint32_t frames, uint64_t audio_bytes, const wav_metadata& meta)
{
    uint64_t duration = wav_data_length(frames, meta);
    uint64_t padding = wav_padding_bound(meta);
    if (audio_bytes >= duration || duration - audio_bytes <= padding)
        return duration;
    return audio_bytes + padding;
}

uint64_t wav_clock_time_reference(const frame_headers& first, const wav_metadata& meta)
{
    // The same label as the first DNG's time code.
    const rvf_rtci_block& rtci = first.rtci;
    if (!rvf_tag_is(rtci.header.block_type, "RTCI"))
        return 0;
    uint64_t after = first.vidf.header.timestamp >= rtci.header.timestamp
                         ? first.vidf.header.timestamp - rtci.header.timestamp
                         : 0;
    std::optional<clock_time_code> start = clock_time_code_at(rtci.hour, rtci.minute, rtci.second, after,
                                                              meta.file_header.fps_numerator,
                                                              meta.file_header.fps_denominator);
    return start ? clock_time_reference(*start, meta.wavi.sampling_rate) : 0;
}

void build_wav_header(uint8_t out[WAV_HEADER_SIZE], const wav_metadata& meta,
                      uint64_t data_length, int random_number)
{
    std::memset(out, 0, WAV_HEADER_SIZE);
    uint64_t file_length = WAV_HEADER_SIZE + data_length;

    put_tag(out, 0, "RIFF");
    put_u32(out, 4, static_cast<uint32_t>(std::min(file_length - 8, max_field)));
    put_tag(out, 8, "WAVE");

    put_tag(out, 12, "bext");
    put_u32(out, 16, 606);
    const rvf_idnt_block& idnt = meta.idnt;
    put_text(out, 276, 32, idnt.camera_name, rvf_text_length(idnt.camera_name, sizeof idnt.camera_name));
    std::string serial = text_field(idnt.camera_serial, sizeof idnt.camera_serial);
    const rvf_rtci_block& rtci = meta.rtci;
    put_formatted(out, 308, 32, "JPCAN%04d%.8s%02d%02d%02d%09d", static_cast<int32_t>(idnt.camera_model),
                  serial.c_str(), rtci.hour, rtci.minute, rtci.second, random_number);
    put_formatted(out, 340, 10, "%04d:%02d:%02d", rtci.year + 1900, rtci.month + 1, rtci.day);
    put_formatted(out, 350, 8, "%02d:%02d:%02d", rtci.hour, rtci.minute, rtci.second);
    put_u32(out, 358, static_cast<uint32_t>(meta.time_reference));
    put_u32(out, 362, static_cast<uint32_t>(meta.time_reference >> 32));

    put_tag(out, 626, "iXML");
    put_u32(out, 630, 1024);
    int num = static_cast<int32_t>(meta.file_header.fps_numerator);
    int den = static_cast<int32_t>(meta.file_header.fps_denominator);
    char ixml[1024];
    int n = std::snprintf(ixml, sizeof ixml, ixml_template, "Glimmerbright", "", "", 1, 1, 1, 1, num, den,
                          num, den, num, den);
    if (n > 0)
        put_text(out, 634, 1024, ixml, std::min(static_cast<size_t>(n), sizeof ixml - 1));

    put_tag(out, 1658, "fmt ");
    put_u32(out, 1662, 16);
    put_u16(out, 1666, 1);
    put_u16(out, 1668, meta.wavi.channels);
    put_u32(out, 1670, meta.wavi.sampling_rate);
    put_u32(out, 1674, meta.wavi.bytes_per_second);
    put_u16(out, 1678, 4);
    put_u16(out, 1680, meta.wavi.bits_per_sample);

    put_tag(out, 1682, "data");
    put_u32(out, 1686, static_cast<uint32_t>(std::min(data_length, max_field)));
}
