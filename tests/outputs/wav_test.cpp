// NAME.wav: length, header fields and the audio stream as the recording
// stores it, for reads of every size and start. The expected audio is the
// test's own payloads, concatenated; the header values are the documented
// examples of the format.
#include "outputs/wav.h"

#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the mount holds for serving NAME.wav: its open recordings (reopened
// when their files change) and the WAV layouts.
struct mount_outputs {
    recording_table recordings;
    wav_layout_cache layouts;
};

// One table and one cache serve all tests of the program, as they would a mount. The static is
// built on first use, which the language makes safe against several threads arriving together.
// Tests that need fresh layouts clear the cache themselves.
mount_outputs& held()
{
    static mount_outputs outputs;
    return outputs;
}

// Zero stands both for a recording that cannot be opened and for one that has no WAV, since a WAV
// that exists has at least its 1690 header bytes.
uint64_t wav_size(const std::string& path)
{
    recording_ref rec = recording_get(held().recordings, path.c_str());
    return rec ? wav_file_size(held().layouts, *rec) : 0;
}

// Looks the recording up again for each read, so a file changed between two reads is noticed.
// `rec` keeps the recording open until the read has returned.
uint64_t wav_read(const std::string& path, char* dest, uint64_t offset, uint64_t count)
{
    recording_ref rec = recording_get(held().recordings, path.c_str());
    return rec ? read_wav(held().layouts, *rec, dest, offset, count) : 0;
}

// The defaults give 25 frames a second and 48000 * 2 channels * 2 bytes = 192000 bytes a second,
// so one frame lasts 7680 bytes. Most expected lengths below are a frame count times this number.
struct wav_clip {
    uint32_t frames = 10;
    uint32_t fps_numerator = 25000;
    uint32_t fps_denominator = 1000;
    bool wavi = true;
    uint16_t channels = 2;
    uint32_t sampling_rate = 48000;
    uint16_t bits = 16;
    std::vector<rvfw_bytes> audio;      // AUDF payloads in time order
    std::vector<uint32_t> frame_space;  // filler of AUDF block j (cycled), none when empty
    size_t files = 1;
    // Clock reading of 27 February 2016, 09:58:53, stamped 2 microseconds into the recording.
    rvf_rtci_block rtci = rvfw_rtci(2, 2016, 2, 27, 9, 58, 53);
    // Model 0x285 is 645 in decimal, the form in which it appears in the originator reference.
    rvf_idnt_block idnt = rvfw_idnt(3, "Canon EOS 5D Mark III", 0x285, "012345678901");
    uint64_t first_frame_us = 1000;     // timestamp of the first frame
};

// Payloads of the given sizes, each byte telling its payload and position.
std::vector<rvfw_bytes> payloads(std::initializer_list<size_t> sizes)
{
    std::vector<rvfw_bytes> out;
    for (size_t n : sizes) {
        rvfw_bytes p(n);
        // `out.size()` is the index of the payload being filled, since it is appended only
        // afterwards. Payload 0 starts with 7 and payload 1 with 108, so swapped or skipped
        // payloads are noticed.
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>(i * 31 + out.size() * 101 + 7);
        out.push_back(p);
    }
    return out;
}

// RVFI, RAWI, RTCI, IDNT, WAVI, then frames and AUDF blocks alternating;
// files after the first start with their own file header.
rvfw_recording make_clip(const wav_clip& c)
{
    // Blocks are appended in file order, and the main file gets all its describing blocks before
    // the first frame.
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 77, 0, c.wavi ? 1 : 0, c.fps_numerator, c.fps_denominator));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 8, 16));
    rvfw_add(rec, 0, c.rtci);
    rvfw_add(rec, 0, c.idnt);
    if (c.wavi)
        rvfw_add(rec, 0, rvfw_wavi(4, c.channels, c.sampling_rate, c.bits));
    // The chunk files carry the same id, 77, and the same rate as the main file; only their number
    // differs.
    for (size_t k = 1; k < c.files; k++)
        rvfw_add(rec, k, rvfw_file_header(static_cast<uint16_t>(k), 77, 0, c.wavi ? 1 : 0, c.fps_numerator,
                                          c.fps_denominator));
    // Frames and payloads may differ in number. The loop runs to the larger count, and the shorter
    // kind simply stops appearing.
    size_t blocks = std::max<size_t>(c.frames, c.audio.size());
    std::vector<uint16_t> samples(64, 3000);
    for (size_t j = 0; j < blocks; j++) {
        // Spreads the blocks evenly and in order: with 12 blocks in 3 files, blocks 0 to 3 go to
        // the main file, 4 to 7 to the next and 8 to 11 to the last.
        size_t file = j * c.files / std::max<size_t>(blocks, 1);
        // Blocks are 40 ms apart whatever frame rate the clip states, so a test that changes the
        // rate changes the header fields but not the timestamps.
        uint64_t ts = c.first_frame_us + j * 40000;
        if (j < c.frames)
            rvfw_add(rec, file, rvfw_vidf(ts, static_cast<uint32_t>(j), rvfw_pack(samples.data(), 64, 16)));
        if (j < c.audio.size()) {
            // The filler sizes repeat: with four of them, block 5 takes the second.
            uint32_t space = c.frame_space.empty() ? 0 : c.frame_space[j % c.frame_space.size()];
            // One microsecond after its frame, so that no two blocks share a timestamp and the
            // time order is unambiguous.
            rvfw_add(rec, file, rvfw_audf(ts + 1, c.audio[j], space));
        }
    }
    return rec;
}

std::string write_clip(const scratch_dir& dir, const wav_clip& c, const std::string& name = "A001.RVF")
{
    std::string path = dir.file(name);
    // GoogleTest's ASSERT macros need a function returning void. A failed write is therefore
    // recorded here and the test goes on with the path.
    EXPECT_TRUE(rvfw_write(make_clip(c), path));
    return path;
}

// The audio data as the file must deliver it: the payloads in order, cut or
// padded with zeros to `data_length`.
std::vector<uint8_t> expected_audio(const std::vector<rvfw_bytes>& audio, uint64_t data_length)
{
    std::vector<uint8_t> out;
    for (const rvfw_bytes& p : audio)
        out.insert(out.end(), p.begin(), p.end());
    // One call does both: it drops the surplus bytes or appends zeros.
    out.resize(data_length, 0);
    return out;
}

// Reads until a read comes back short. When the length is a multiple of `read_size`, that takes
// one more read, which delivers 0 bytes. `read_size` must be above zero, or the loop would not
// end.
std::vector<uint8_t> read_all(const std::string& path, uint64_t read_size)
{
    std::vector<uint8_t> out;
    std::vector<char> buffer(read_size);
    for (uint64_t offset = 0;; offset += read_size) {
        uint64_t n = wav_read(path, buffer.data(), offset, read_size);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        if (n < read_size)
            return out;
    }
}

// Copies the bytes because header fields need not be aligned: 630 and 1686 are not multiples of 4.
// The value comes out in the machine's byte order, which matches the little-endian RIFF fields on
// a little-endian machine.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

uint16_t u16_at(const std::vector<uint8_t>& bytes, size_t at)
{
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
}

// Gives the text up to the first zero byte. A field filled to its last byte has none; `find` then
// returns npos and the whole width is kept.
std::string text_at(const std::vector<uint8_t>& bytes, size_t at, size_t width)
{
    std::string s(reinterpret_cast<const char*>(bytes.data() + at), width);
    return s.substr(0, s.find('\0'));
}

// Equal except for the originator reference (bytes 308 to 339).
bool same_but_reference(std::vector<uint8_t> a, std::vector<uint8_t> b)
{
    // The length check comes first because the fills below touch bytes up to 339. Both arguments
    // are copies, so blanking them leaves the caller's data as it was.
    if (a.size() < 340 || a.size() != b.size())
        return false;
    std::fill(a.begin() + 308, a.begin() + 340, 0);
    std::fill(b.begin() + 308, b.begin() + 340, 0);
    return a == b;
}

// The 1690 bytes in front of the audio. If fewer are delivered the test is marked failed and the
// rest of the result stays zero.
std::vector<uint8_t> header_of(const std::string& path)
{
    std::vector<uint8_t> h(1690);
    EXPECT_EQ(wav_read(path, reinterpret_cast<char*>(h.data()), 0, h.size()), 1690u);
    return h;
}

TEST(WavFile, LengthAndSizeFieldsFollowTheVideoDuration)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 100;
    // With the denominator of 1000 this is 23.976 frames a second.
    c.fps_numerator = 23976;
    c.audio = payloads({8008, 8008});
    std::string path = write_clip(dir, c);
    // 100 * 1000 * 192000 / 23976 is 800800.8, rounded down to 800800 bytes of audio; the header
    // adds 1690. The two payloads hold only 16016 bytes, so the length comes from the video and
    // not from the audio stored.
    ASSERT_EQ(wav_size(path), 802490u);
    std::vector<uint8_t> h = header_of(path);
    // The RIFF size is the file length less the 8 bytes of the RIFF id and the size itself.
    EXPECT_EQ(u32_at(h, 4), 802482u);
    EXPECT_EQ(u32_at(h, 1686), 800800u);
}

TEST(WavFile, HeaderFields)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({100});
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> h = header_of(path);
    EXPECT_EQ(text_at(h, 0, 4), "RIFF");
    EXPECT_EQ(text_at(h, 8, 4), "WAVE");
    EXPECT_EQ(text_at(h, 12, 4), "bext");
    // The bext data run from byte 20 to byte 626, where the iXML chunk begins.
    EXPECT_EQ(u32_at(h, 16), 606u);
    // The 256-byte description field is left empty.
    EXPECT_TRUE(std::all_of(h.begin() + 20, h.begin() + 276, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(text_at(h, 276, 32), "Canon EOS 5D Mark III");
    std::string reference = text_at(h, 308, 32);
    // JPCAN, the model as 0645, the first 8 characters of the serial number and the time 095853: 5
    // + 4 + 8 + 6 = 23 characters.
    EXPECT_EQ(reference.substr(0, 23), "JPCAN064501234567095853");
    // Nine more characters follow the 23 fixed ones and fill the field. Their value is not
    // checked, because it can differ from one layout to the next.
    EXPECT_EQ(reference.size(), 32u);
    EXPECT_EQ(text_at(h, 340, 10), "2016:02:27");
    EXPECT_EQ(text_at(h, 350, 8), "09:58:53");
    // From the time reference to the end of the chunk everything is zero, as no camera clock time
    // codes were asked for.
    EXPECT_TRUE(std::all_of(h.begin() + 358, h.begin() + 626, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(text_at(h, 626, 4), "iXML");
    // The chunk has a fixed size of 1024 bytes with zeros after the text, so the later chunks keep
    // their offsets however long the text is.
    EXPECT_EQ(u32_at(h, 630), 1024u);
    EXPECT_EQ(text_at(h, 634, 1024),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.5</IXML_VERSION>"
              "<PROJECT>Glimmerbright</PROJECT><NOTE></NOTE><CIRCLED>FALSE</CIRCLED>"
              "<BLACKMAGIC-KEYWORDS></BLACKMAGIC-KEYWORDS><TAPE>1</TAPE><SCENE>1</SCENE>"
              "<BLACKMAGIC-SHOT>1</BLACKMAGIC-SHOT><TAKE>1</TAKE><BLACKMAGIC-ANGLE>ms</BLACKMAGIC-ANGLE>"
              "<SPEED><MASTER_SPEED>25000/1000</MASTER_SPEED><CURRENT_SPEED>25000/1000</CURRENT_SPEED>"
              "<TIMECODE_RATE>25000/1000</TIMECODE_RATE><TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED></BWFXML>");
    EXPECT_EQ(text_at(h, 1658, 4), "fmt ");
    EXPECT_EQ(u32_at(h, 1662), 16u);
    EXPECT_EQ(u16_at(h, 1666), 1u);
    EXPECT_EQ(u16_at(h, 1668), 2u);
    EXPECT_EQ(u32_at(h, 1670), 48000u);
    // Bytes a second: 48000 samples * 2 channels * 2 bytes.
    EXPECT_EQ(u32_at(h, 1674), 192000u);
    // Bytes of one sample across both channels, 2 * 16 / 8.
    EXPECT_EQ(u16_at(h, 1678), 4u);
    EXPECT_EQ(u16_at(h, 1680), 16u);
    EXPECT_EQ(text_at(h, 1682, 4), "data");
}

TEST(WavFile, OriginatorTextsAreCutToTheirFields)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({100});
    // A name that fills its field has no terminator; a model id with the top
    // bit set prints as an 11-character negative number.
    c.idnt = rvfw_idnt(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 0x80000285, "SERIAL-NUMBER-12");
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> h = header_of(path);
    EXPECT_EQ(text_at(h, 276, 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // 0x80000285 read as a signed number is -2147483003. The fixed part grows to 5 + 11 + 8 + 6 =
    // 30 characters, which leaves room for just two of the nine that follow it.
    EXPECT_EQ(text_at(h, 308, 32).substr(0, 30), "JPCAN-2147483003SERIAL-N095853");
    // The date begins right after the reference, so a reference that ran over its 32 bytes would
    // spoil it.
    EXPECT_EQ(text_at(h, 340, 10), "2016:02:27");
}

TEST(WavFile, OutOfRangeClockValuesStayInsideTheirFields)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({100});
    c.rtci = rvfw_rtci(2, 1900, 1, 1, 0, 0, 0);
    // The block stores years since 1900 and months from 0, so 0xFFFF prints as year 67435 and
    // month 65536.
    c.rtci.year = c.rtci.month = c.rtci.day = 0xFFFF;
    c.rtci.hour = c.rtci.minute = c.rtci.second = 0xFFFF;
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> h = header_of(path);
    // 5 + 4 + 8 characters and three times the five digits of 65535 make exactly 32, so none of
    // the nine extra characters fit.
    EXPECT_EQ(text_at(h, 308, 32), "JPCAN064501234567655356553565535");
    // The full text would be 67435:65536:65535; the field keeps its first 10 characters.
    EXPECT_EQ(text_at(h, 340, 10), "67435:6553");
    EXPECT_EQ(text_at(h, 350, 8), "65535:65");
    // Text too long for the time field would run into these bytes, which have to stay zero.
    EXPECT_TRUE(std::all_of(h.begin() + 358, h.begin() + 626, [](uint8_t b) { return b == 0; }));
}

TEST(WavFile, MissingClockAndIdentityGiveEmptyFields)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({100});
    // Only the type is overwritten. The block keeps its size, so the blocks behind it, WAVI among
    // them, are still found.
    std::memcpy(c.rtci.header.block_type, "XXXX", 4);
    std::memcpy(c.idnt.header.block_type, "YYYY", 4);
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> h = header_of(path);
    EXPECT_EQ(text_at(h, 276, 32), "");
    std::string reference = text_at(h, 308, 32);
    // Without an IDNT block the model prints as 0000 and the serial number as nothing; without a
    // clock the time is 000000. That is 5 + 4 + 0 + 6 = 15 characters.
    EXPECT_EQ(reference.substr(0, 15), "JPCAN0000000000");
    // The 15 fixed characters and the same nine that follow them in a full reference.
    EXPECT_EQ(reference.size(), 24u);
    // All clock fields are zero: year 0 prints as 1900, month 0 as 01 and day 0 as 00, which is
    // not a real date.
    EXPECT_EQ(text_at(h, 340, 10), "1900:01:00");
    EXPECT_EQ(text_at(h, 350, 8), "00:00:00");
}

// The audio data are the payloads in index order across chunk files, past
// fillers, whatever the read size.
class WavReadSizes : public ::testing::TestWithParam<uint64_t> {};

TEST_P(WavReadSizes, WholeFileIsHeaderThenPayloads)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 12;
    c.files = 3;
    // Sizes from 3 to 12000 bytes, many of them no multiple of a sample or of a read size, 79864
    // bytes in all.
    c.audio = payloads({7680, 5000, 9001, 7680, 3, 12000, 7680, 7680, 100, 7680, 7680, 7680});
    c.frame_space = {0, 4064, 1, 511};
    std::string path = write_clip(dir, c);
    // 92160 bytes, more than the payloads hold, so the last 12296 bytes of the file have to be
    // zeros.
    uint64_t data_length = 12 * 1000 * uint64_t{192000} / 25000;
    ASSERT_EQ(wav_size(path), 1690 + data_length);
    std::vector<uint8_t> all = read_all(path, GetParam());
    ASSERT_EQ(all.size(), 1690 + data_length);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 1690), header_of(path));
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1690, all.end()), expected_audio(c.audio, data_length));
}

// Reads of one byte start at every position of the file, while the largest size takes the whole
// file at once and with it all payload and file boundaries.
INSTANTIATE_TEST_SUITE_P(ReadSizes, WavReadSizes, ::testing::Values(1, 7, 1000, 4096, 131072, 1u << 24),
                         testing::PrintToStringParamName());

TEST(WavRead, RangeAcrossHeaderAndAudio)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({200, 200, 200});
    std::string path = write_clip(dir, c);
    std::vector<char> buf(1000);
    // The header ends 690 bytes into this read. The other 310 bytes are the first payload's 200
    // and 110 of the second.
    ASSERT_EQ(wav_read(path, buf.data(), 1000, 1000), 1000u);
    std::vector<uint8_t> h = header_of(path);
    EXPECT_EQ(std::memcmp(buf.data(), h.data() + 1000, 690), 0);
    std::vector<uint8_t> audio = expected_audio(c.audio, 310);
    EXPECT_EQ(std::memcmp(buf.data() + 690, audio.data(), 310), 0);
}

TEST(WavRead, StartInsideThirdPayloadContinuesIntoFourth)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({300, 400, 500, 600, 700});
    c.frame_space = {4064};
    std::string path = write_clip(dir, c);
    // Byte 950 of the audio. The third payload covers bytes 700 to 1199, so the read starts 250
    // bytes into it and has 250 left there. The filler in front of the fourth payload must not be
    // delivered.
    uint64_t p = 300 + 400 + 250;
    std::vector<char> buf(500);
    ASSERT_EQ(wav_read(path, buf.data(), 1690 + p, buf.size()), 500u);
    EXPECT_EQ(std::memcmp(buf.data(), c.audio[2].data() + 250, 250), 0);
    EXPECT_EQ(std::memcmp(buf.data() + 250, c.audio[3].data(), 250), 0);
}

TEST(WavRead, ClipsToTheFileLength)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 1;
    c.audio = payloads({7680});
    std::string path = write_clip(dir, c);
    uint64_t length = wav_size(path);
    ASSERT_EQ(length, 1690u + 7680u);
    std::vector<char> buf(100, 'x');
    // Asking for 100 bytes with 10 left gives 10, and those are the end of the payload, from byte
    // 7670.
    EXPECT_EQ(wav_read(path, buf.data(), length - 10, 100), 10u);
    EXPECT_EQ(std::memcmp(buf.data(), c.audio[0].data() + 7670, 10), 0);
    EXPECT_EQ(wav_read(path, buf.data(), length, 100), 0u);
    // Offset plus count passes the top of 64 bits here. A sum that wrapped round to 94 would look
    // like a range inside the file.
    EXPECT_EQ(wav_read(path, buf.data(), UINT64_MAX - 5, 100), 0u);
    EXPECT_EQ(wav_read(path, buf.data(), 0, 0), 0u);
}

TEST(WavRead, RecordingWithoutFramesIsTheHeaderAlone)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 0;
    c.audio = payloads({500});
    std::string path = write_clip(dir, c);
    // With no frames the duration is zero, and the 500 bytes of stored audio are not shown at all.
    EXPECT_EQ(wav_size(path), 1690u);
    std::vector<char> buf(4096);
    ASSERT_EQ(wav_read(path, buf.data(), 0, buf.size()), 1690u);
    std::vector<uint8_t> h(buf.begin(), buf.begin() + 1690);
    EXPECT_EQ(u32_at(h, 4), 1682u);
    EXPECT_EQ(u32_at(h, 1686), 0u);
}

TEST(WavRead, ShortAudioReadsAsZerosAndSurplusIsDropped)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 2;   // 15360 data bytes
    c.audio = payloads({5000});
    std::string path = write_clip(dir, c);
    // The first 5000 audio bytes are the payload and the other 10360 are zeros.
    EXPECT_EQ(read_all(path, 4096), [&] {
        std::vector<uint8_t> all = header_of(path);
        std::vector<uint8_t> audio = expected_audio(c.audio, 15360);
        all.insert(all.end(), audio.begin(), audio.end());
        return all;
    }());

    wav_clip more = c;
    // 20000 bytes against a duration of 15360: the second payload is cut after 5360 bytes.
    more.audio = payloads({10000, 10000});
    std::string longer = write_clip(dir, more, "B001.RVF");
    std::vector<uint8_t> all = read_all(longer, 4096);
    ASSERT_EQ(all.size(), 1690u + 15360u);
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1690, all.end()), expected_audio(more.audio, 15360));
}

// A payload cut short by the end of its file reads as zeros in its own place:
// the bytes after it keep their positions, wherever a read starts.
TEST(WavRead, PayloadCutByTheEndOfItsFileKeepsLaterBytesInPlace)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 4;
    c.files = 2;
    c.audio = payloads({7680, 7680, 7680, 7680});
    // Four blocks in two files put payloads 0 and 1 in the main file, and its last bytes are the
    // end of payload 1.
    rvfw_recording rec = make_clip(c);
    rec.files[0].resize(rec.files[0].size() - 1000);    // the second payload loses its last 1000 bytes
    std::string path = dir.file("A001.RVF");
    ASSERT_TRUE(rvfw_write(rec, path));

    std::vector<uint8_t> audio = expected_audio(c.audio, 4 * 7680);
    // The missing bytes are 14360 to 15359 of the audio. They read as zeros and the third payload
    // still starts at 15360, because the length stated by the block counts and not what the file
    // still holds.
    std::fill(audio.begin() + 2 * 7680 - 1000, audio.begin() + 2 * 7680, 0);
    std::vector<uint8_t> all = read_all(path, 131072);
    ASSERT_EQ(all.size(), 1690u + audio.size());
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1690, all.end()), audio);
    std::vector<char> buf(100);
    // Starts exactly at the third payload, so its place is checked without a read that passes
    // through the gap first.
    ASSERT_EQ(wav_read(path, buf.data(), 1690 + 2 * 7680, 100), 100u);
    EXPECT_EQ(std::memcmp(buf.data(), c.audio[2].data(), 100), 0);
}

TEST(WavRead, FillerPastTheBlockEndLeavesNoPayload)
{
    scratch_dir dir;
    wav_clip c;
    c.frames = 1;
    c.audio = payloads({100, 100, 100});
    rvfw_recording rec = make_clip(c);
    // The second AUDF block claims 0xFFFFFFF0 filler bytes.
    rvfw_bytes& main = rec.files[0];
    size_t found = 0;
    // Finds the second AUDF block by its type text. The filler size is the 32-bit field 20 bytes
    // into the block.
    for (size_t at = 0; at + 4 <= main.size(); at++) {
        if (std::memcmp(main.data() + at, "AUDF", 4) == 0 && ++found == 2) {
            uint32_t space = 0xFFFFFFF0u;
            std::memcpy(main.data() + at + 20, &space, 4);
            break;
        }
    }
    ASSERT_EQ(found, 2u);
    std::string path = dir.file("A001.RVF");
    ASSERT_TRUE(rvfw_write(rec, path));
    std::vector<uint8_t> all = read_all(path, 4096);
    ASSERT_EQ(all.size(), 1690u + 7680u);
    // The block is left out altogether, and the third payload follows directly on the first. This
    // differs from a payload cut by the end of its file, whose place is kept.
    std::vector<rvfw_bytes> kept = {c.audio[0], c.audio[2]};
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1690, all.end()), expected_audio(kept, 7680));
}

// `damage` has to build the recording itself, because some cases change the clip before the blocks
// are made and others change the bytes afterwards. The lambdas capture nothing, which is what lets
// them convert to a plain function pointer.
struct no_wav_case {
    const char* name;
    void (*damage)(wav_clip&, rvfw_recording&);
};

class WavAbsent : public ::testing::TestWithParam<no_wav_case> {};

TEST_P(WavAbsent, LengthIsZeroAndReadsDeliverNothing)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({7680});
    rvfw_recording rec;
    GetParam().damage(c, rec);
    std::string path = dir.file("A001.RVF");
    ASSERT_TRUE(rvfw_write(rec, path));
    // Length and read are checked separately, as a read must refuse on its own and not rely on the
    // caller having asked for the length.
    EXPECT_EQ(wav_size(path), 0u);
    std::vector<char> buf(4096);
    EXPECT_EQ(wav_read(path, buf.data(), 0, buf.size()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WavAbsent,
    ::testing::Values(
        no_wav_case{"NoWaviBlock",
                    [](wav_clip& c, rvfw_recording& r) {
                        // This leaves out the WAVI block and also clears the audio field of the
                        // file headers.
                        c.wavi = false;
                        r = make_clip(c);
                    }},
        no_wav_case{"FpsNumeratorZero",
                    [](wav_clip& c, rvfw_recording& r) {
                        // The duration is divided by the numerator, so zero gives no length at
                        // all.
                        c.fps_numerator = 0;
                        r = make_clip(c);
                    }},
        no_wav_case{"MainFileWithoutFileHeader",
                    [](wav_clip& c, rvfw_recording& r) {
                        r = make_clip(c);
                        // Overwrites the type at the very start of the main file, so its first
                        // block is no longer a file header.
                        std::memcpy(r.files[0].data(), "RVFX", 4);
                    }},
        no_wav_case{"MainFileShorterThanItsHeader",
                    [](wav_clip& c, rvfw_recording& r) {
                        r = make_clip(c);
                        // Keeps a single file made of the first 40 bytes of the main one. The
                        // shortened copy is complete before `assign` replaces the element it was
                        // taken from.
                        r.files.assign(1, rvfw_bytes(r.files[0].begin(), r.files[0].begin() + 40));
                    }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WavRead, MissingContainerDeliversNothing)
{
    scratch_dir dir;
    std::string path = dir.file("NONE.RVF");
    std::vector<char> buf(16);
    // No file was written under this name. Lookup fails, and both helpers turn that into 0.
    EXPECT_EQ(wav_size(path), 0u);
    EXPECT_EQ(wav_read(path, buf.data(), 0, buf.size()), 0u);
}

// Rates that claim far more audio than the recording holds: the file is the
// audio present and the bounded silence after it (ten seconds at the stated
// rate, at most 16 MiB), not the claimed duration (6 GB for one frame, or a
// product beyond 64 bits).
TEST(WavFile, HugeRatesShowTheAudioPresentAndBoundedSilence)
{
    scratch_dir dir;
    struct rate {
        uint32_t fps_numerator, fps_denominator, bytes_per_second;
    };
    const rate cases[] = {
        {1, 1000, 6000000},
        {1, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    int i = 0;
    for (const rate& r : cases) {
        wav_clip c;
        c.frames = 1;
        c.fps_numerator = r.fps_numerator;
        c.fps_denominator = r.fps_denominator;
        c.audio = payloads({100});
        rvfw_recording rec = make_clip(c);
        size_t at = 0;
        // Needs no end check, since a clip built with the defaults has a WAVI block in its main
        // file.
        while (std::memcmp(rec.files[0].data() + at, "WAVI", 4) != 0)
            at++;
        // Changes the stated bytes a second alone; channels, sampling rate and sample size keep
        // their usual values.
        std::memcpy(rec.files[0].data() + at + 24, &r.bytes_per_second, 4);
        std::string path = dir.file("C" + std::to_string(i++) + ".RVF");
        ASSERT_TRUE(rvfw_write(rec, path));
        // Ten seconds would be 60000000 bytes at the lower of the two rates, so the 16 MiB limit
        // applies in both cases: 100 + 16777216 bytes.
        const uint64_t data = 100 + (16u << 20);
        uint64_t length = wav_size(path);
        EXPECT_EQ(length, 1690 + data);
        std::vector<uint8_t> h = header_of(path);
        EXPECT_EQ(u32_at(h, 4), 1682 + data);
        EXPECT_EQ(u32_at(h, 1686), data);
        // Filled with x so that the zeros checked below must have been written by the read.
        std::vector<char> buf(4096, 'x');
        ASSERT_EQ(wav_read(path, buf.data(), length - 4096, 8192), 4096u);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char b) { return b == 0; }));
        ASSERT_EQ(wav_read(path, buf.data(), 1690, 100), 100u);
        EXPECT_EQ(std::memcmp(buf.data(), c.audio[0].data(), 100), 0);
    }
}

// The header's 32-bit size fields of a file beyond 4 GiB hold their largest
// value.
TEST(WavFile, SizeFieldsSaturateBeyondThirtyTwoBits)
{
    // The header is built directly from a zeroed record, so lengths of several GB can be tested
    // without a recording of that size.
    wav_metadata meta{};
    meta.file_header.fps_numerator = 25;
    meta.file_header.fps_denominator = 1;
    struct field_case {
        uint64_t data_length;
        uint32_t riff, data;
    };
    // In the second case the RIFF size, 1682 more than the data, just reaches the largest 32-bit
    // value. In the third both fields would pass it and are held there.
    const field_case cases[] = {
        {1000, 1682 + 1000, 1000},
        {0xFFFFFFFFull - 1682, 0xFFFFFFFFu, 0xFFFFFFFFu - 1682},
        {6000000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const field_case& c : cases) {
        std::vector<uint8_t> h(WAV_HEADER_SIZE);
        build_wav_header(h.data(), meta, c.data_length, 0);
        EXPECT_EQ(u32_at(h, 4), c.riff) << c.data_length;
        EXPECT_EQ(u32_at(h, 1686), c.data) << c.data_length;
    }
}

// Audio shorter than the video is padded with silence as far as the video
// lasts, but by ten seconds at most (192000 bytes a second here: 1920000
// bytes); the duration is 1000 frames at 25 fps, 7680000 bytes.
TEST(WavRead, SilenceAfterTheAudioIsBounded)
{
    scratch_dir dir;
    struct pad_case {
        const char* name;
        uint32_t frames;
        std::vector<rvfw_bytes> audio;
        uint64_t data_length;
    };
    // The first two cases sit on either side of the limit: 5760000 + 1920000 bytes just reach the
    // 7680000 of the video, while one byte less of audio leaves the file one byte short of it. In
    // the last case the video ends long before the ten seconds do.
    const pad_case cases[] = {
        {"within-the-bound", 1000, payloads({7680000 - 1920000}), 7680000},
        {"one-byte-beyond", 1000, payloads({7680000 - 1920001}), 7680000 - 1},
        {"little-audio", 1000, payloads({5000}), 5000 + 1920000},
        {"no-audio-blocks", 1000, {}, 1920000},
        {"short-video", 2, payloads({5000}), 15360},
    };
    for (const pad_case& t : cases) {
        wav_clip c;
        c.frames = t.frames;
        c.audio = t.audio;
        std::string path = write_clip(dir, c, std::string(t.name) + ".RVF");
        ASSERT_EQ(wav_size(path), 1690 + t.data_length) << t.name;
        std::vector<uint8_t> h = header_of(path);
        EXPECT_EQ(u32_at(h, 1686), t.data_length) << t.name;
        std::vector<uint8_t> all = read_all(path, 1 << 20);
        ASSERT_EQ(all.size(), 1690 + t.data_length) << t.name;
        // Compares every byte, so silence placed before or between the payloads would fail even
        // though the length is right.
        EXPECT_TRUE(std::vector<uint8_t>(all.begin() + 1690, all.end()) == expected_audio(t.audio, t.data_length))
            << t.name;
    }
}

TEST(WavFile, CollectAudioHeadersFillsTheFourRecords)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({10});
    std::string path = write_clip(dir, c);
    rvf_file_header fh;
    rvf_wavi_block wavi;
    rvf_rtci_block rtci;
    rvf_idnt_block idnt;
    recording_ref rec = recording_open(path.c_str());
    ASSERT_NE(rec, nullptr);
    ASSERT_TRUE(collect_audio_headers(*rec, &fh, &wavi, &rtci, &idnt));
    EXPECT_EQ(fh.fps_numerator, 25000u);
    EXPECT_EQ(wavi.bytes_per_second, 192000u);
    // Years are counted from 1900, so 2016 is 116.
    EXPECT_EQ(rtci.year, 116);
    EXPECT_EQ(idnt.camera_model, 0x285u);

    c.wavi = false;
    std::string silent = write_clip(dir, c, "B001.RVF");
    recording_ref silent_rec = recording_open(silent.c_str());
    ASSERT_NE(silent_rec, nullptr);
    // The records still hold the first recording's values here. The zero below therefore shows
    // that a missing WAVI block is cleared and not left over.
    EXPECT_FALSE(collect_audio_headers(*silent_rec, &fh, &wavi, &rtci, &idnt));
    EXPECT_EQ(wavi.bytes_per_second, 0u);
    // Identity is filled in even though the result is false, so false does not mean that nothing
    // was found.
    EXPECT_EQ(idnt.camera_model, 0x285u);
}

// The bytes of NAME.wav do not change from one read to the next, and when the
// recording changes its reads follow the new recording with the same
// originator reference.
TEST(WavFile, BytesAreStableAcrossReadsAndFollowAChangedRecording)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({7680, 7680});
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> first = read_all(path, 4096);
    // Reads of 1690 bytes split the file exactly between header and audio, unlike the 4096 of the
    // first pass.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_all(path, 1690), first);

    // More frames and different payloads, so both the length and the content have to change under
    // the same name.
    c.frames = 20;
    c.audio = payloads({9000, 9000, 9000});
    ASSERT_TRUE(rvfw_write(make_clip(c), path));
    // The index is rebuilt when the files are newer than it.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(5));
    std::vector<uint8_t> changed = read_all(path, 4096);
    // 20 frames last 153600 bytes; the new payloads fill 27000 of them and the rest is silence.
    ASSERT_EQ(changed.size(), 1690u + 20u * 7680u);
    EXPECT_EQ(std::vector<uint8_t>(changed.begin() + 1690, changed.end()), expected_audio(c.audio, 20 * 7680));
    // The layout is built anew, yet the reference stays, because the cache was not cleared and the
    // path is the same.
    EXPECT_EQ(text_at(changed, 308, 32), text_at(first, 308, 32));
}

TEST(WavFile, ReleasedLayoutsAreBuiltAgain)
{
    scratch_dir dir;
    wav_clip c;
    c.audio = payloads({7680, 7680});
    std::string path = write_clip(dir, c);
    std::vector<uint8_t> before = read_all(path, 4096);
    // Drops the layouts and the references kept with them, so the next read builds both again.
    // Everything outside the reference has to come out the same.
    wav_layout_cache_clear(held().layouts);
    EXPECT_TRUE(same_but_reference(read_all(path, 4096), before));
}

TEST(WavFile, ConcurrentReadersSeeTheSameBytes)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    // The sizes of the three recordings differ by one byte a payload, so their payload boundaries
    // lie at different places and bytes from a wrong recording do not line up.
    for (int r = 0; r < 3; r++) {
        wav_clip c;
        c.frames = 30;
        c.files = 2;
        for (int j = 0; j < 30; j++)
            c.audio.push_back(payloads({size_t(7000 + 97 * j + r)})[0]);
        paths.push_back(write_clip(dir, c, "R" + std::to_string(r) + ".RVF"));
    }
    // Sized before the threads start. Each thread writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<std::vector<uint8_t>> results(12);
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop changes it while earlier threads are running. The
    // vectors are captured by reference and outlive the threads, which are joined below.
    for (size_t t = 0; t < results.size(); t++)
        threads.emplace_back([&, t] {
            // Every thread clears the shared cache while others may be reading, so a layout in use
            // has to stay valid for its reader.
            wav_layout_cache_clear(held().layouts);
            // Threads 0, 3, 6 and 9 read the first recording, and so on, each with its own read
            // size from 1000 to 9547 bytes.
            results[t] = read_all(paths[t % 3], 1000 + 777 * t);
        });
    // All results must be complete before they are compared.
    for (std::thread& th : threads)
        th.join();
    for (size_t t = 3; t < results.size(); t++) {
        // Releasing the cache may draw a new originator reference.
        EXPECT_TRUE(same_but_reference(results[t], results[t % 3]));
    }
}

}  // namespace

namespace {

// The clock reading was taken at `rtci_us` on the recording's own time scale. The first frame's
// time of day is the reading plus the distance from there to `first_frame_us`.
struct time_reference_case {
    const char* name;
    uint16_t hour, minute, second;
    uint64_t rtci_us, first_frame_us;
    uint32_t fps_numerator, fps_denominator, sampling_rate;
    // When false, the clock block is renamed so that it is not found, and the time reference has
    // to stay zero.
    bool clock_block;
    uint64_t want;
};

class WavTimeReference : public testing::TestWithParam<time_reference_case> {};

// With time codes from the camera clock the bext time reference is the first
// frame's time of day in samples, as a 64-bit count over the two words; the
// rest of the header is as without it.
TEST_P(WavTimeReference, FirstFrameTimeOfDayInSamples)
{
    const time_reference_case& t = GetParam();
    scratch_dir dir;
    wav_clip c;
    c.fps_numerator = t.fps_numerator;
    c.fps_denominator = t.fps_denominator;
    c.sampling_rate = t.sampling_rate;
    c.rtci = rvfw_rtci(t.rtci_us, 2016, 2, 27, t.hour, t.minute, t.second);
    c.first_frame_us = t.first_frame_us;
    // Renamed and not removed, so the other blocks keep their places.
    if (!t.clock_block)
        std::memcpy(c.rtci.header.block_type, "CLKX", 4);
    c.audio = payloads({100});
    std::string path = write_clip(dir, c);
    recording_ref rec = recording_get(held().recordings, path.c_str());
    ASSERT_TRUE(rec);
    wav_layout with_clock{}, without{};
    // Both layouts get the same second argument, so their headers can be compared whole. Only the
    // last argument, which turns the clock time on, differs.
    ASSERT_TRUE(build_wav_layout(*rec, 5, &with_clock, true));
    ASSERT_TRUE(build_wav_layout(*rec, 5, &without));
    std::vector<uint8_t> a(with_clock.header, with_clock.header + WAV_HEADER_SIZE);
    std::vector<uint8_t> b(without.header, without.header + WAV_HEADER_SIZE);
    // The low word is at 358 and the high word at 362. The high word is widened before the shift,
    // because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(u32_at(a, 358) | uint64_t{u32_at(a, 362)} << 32, t.want);
    EXPECT_EQ(u32_at(b, 358), 0u);
    EXPECT_EQ(u32_at(b, 362), 0u);
    // Blanks the 8 bytes of the time reference; after that the two headers must agree in every
    // byte.
    std::fill(a.begin() + 358, a.begin() + 366, 0);
    EXPECT_EQ(a, b);
}

// 09:58:53 is 9 * 3600 + 58 * 60 + 53 = 35933 seconds. In the first case the frame follows the
// reading by 998 microseconds, less than one frame, so nothing is added. In the last, 86399 *
// 96000 = 8294304000 needs a high word of 1.
INSTANTIATE_TEST_SUITE_P(
    Clock, WavTimeReference,
    testing::Values(
        time_reference_case{"pal", 9, 58, 53, 2, 1000, 25000, 1000, 48000, true, 35933ull * 48000},
        // 1.5 s from the clock reading to the first frame: 12 whole frames
        // into the next second at 25 fps, 1920 samples each.
        time_reference_case{"later_frame", 9, 58, 52, 2, 1500002, 25, 1, 48000, true,
                            35933ull * 48000 + 12 * 1920},
        // 999 ms: 23 of 24 labels into the second at 23.976.
        time_reference_case{"film", 9, 58, 53, 2, 999002, 24000, 1001, 48000, true, 35933ull * 48000 + 23 * 2000},
        time_reference_case{"no_clock_block", 9, 58, 53, 2, 1000, 25, 1, 48000, false, 0},
        // Beyond 32 bits: the high word carries.
        time_reference_case{"late_at_high_rate", 23, 59, 59, 2, 1000, 25, 1, 96000, true, 86399ull * 96000}),
    [](const testing::TestParamInfo<time_reference_case>& row) { return std::string(row.param.name); });

}  // namespace
