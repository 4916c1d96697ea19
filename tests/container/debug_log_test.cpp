// The debug log: DEBG texts in time order, joined as zero-terminated texts.
#include "container/debug_log.h"
#include "tests/container/container_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Gives nullopt when the reader returns null, so a recording without a log stays distinct from one
// whose log is empty. The recording exists on disk only for the length of this call.
std::optional<std::string> log_of(const rvfw_recording& rec)
{
    recording_on_disk disk(rec);
    char* text = rvf_read_debug_log(disk.path.c_str());
    if (!text)
        return std::nullopt;
    // The copy stops at the first zero, so a terminator left between two joined pieces would cut
    // the result short and fail the comparison.
    std::string s(text);
    std::free(text);
    return s;
}

// Stamps the pieces 10, 11, 12 and so on in the order given; blocks a caller adds afterwards need
// later times to follow them in the log.
rvfw_recording with_pieces(std::initializer_list<std::string_view> pieces)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    uint64_t ts = 10;
    for (std::string_view p : pieces)
        rvfw_add(rec, 0, rvfw_debg(ts++, p));
    return rec;
}

using namespace std::string_view_literals;

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct log_case {
    const char* name;
    rvfw_recording rec;
    std::optional<std::string> expected;
};

class DebugLog : public testing::TestWithParam<log_case> {};

TEST_P(DebugLog, Joins)
{
    EXPECT_EQ(log_of(GetParam().rec), GetParam().expected);
}

rvfw_recording across_chunks()
{
    // A piece in the chunk, stored before the main file's, but later in time.
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_debg(10, "first "));
    rvfw_add(rec, 1, rvfw_file_header(1, 1));
    rvfw_add(rec, 1, rvfw_debg(30, "third"));
    // Stored after the block of time 30 but earlier than all others: the times 10, 30, 5, 20 must
    // come out as 5, 10, 20, 30.
    rvfw_add(rec, 1, rvfw_debg(5, "zeroth "));
    rvfw_add(rec, 0, rvfw_debg(20, "second "));
    return rec;
}

rvfw_recording length_beyond_block()
{
    // text_length says 40, but the block ends after 10 text bytes; the next
    // block follows directly. Its bytes must not become log text.
    rvfw_recording rec = with_pieces({"ok:"});
    rvfw_bytes piece = rvfw_debg(11, "0123456789");
    uint32_t claimed = 40;
    // Overwrites the length stored at byte 20 of the block and leaves the block's real size alone.
    // The expected log lacks even the ten digits that are present.
    std::memcpy(piece.data() + 20, &claimed, 4);
    rvfw_add(rec, 0, piece);
    rvfw_add(rec, 0, rvfw_debg(12, "next-block-text-here-long-enough-for-40"));
    rvfw_add(rec, 0, rvfw_debg(13, "!"));
    return rec;
}

rvfw_recording no_debg()
{
    rvfw_clip_options o;
    o.frames = 1;
    return rvfw_clip(o);
}

// The sv suffix keeps the zeros inside a literal; converted from a plain literal, "ab\0cd" would
// arrive as "ab" and test nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLog,
    testing::Values(log_case{"TwoPieces", with_pieces({"abc", "def\n"}), "abcdef\n"},
                    log_case{"InnerZero", with_pieces({"abc\0"sv, "def\n"}), "abcdef\n"},
                    log_case{"ZeroHidesTheRest", with_pieces({"ab\0cd"sv, "ef"}), "abef"},
                    log_case{"EmptyPiece", with_pieces({"", "x"}), "x"},
                    log_case{"AcrossChunks", across_chunks(), "zeroth first second third"},
                    log_case{"LengthBeyondBlock", length_beyond_block(),
                             "ok:next-block-text-here-long-enough-for-40!"},
                    log_case{"NoDebugBlocks", no_debg(), std::nullopt}),
    [](const testing::TestParamInfo<log_case>& row) { return std::string(row.param.name); });

TEST(DebugLogFile, PieceCutByTheEndOfTheFileAddsNothing)
{
    rvfw_recording rec = with_pieces({"kept"});
    rvfw_bytes last = rvfw_debg(20, "cut short");
    last.resize(last.size() - 4);  // the file ends inside the text
    rvfw_add(rec, 0, last);
    EXPECT_EQ(log_of(rec), "kept");
}

}  // namespace
