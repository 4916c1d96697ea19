// The page fragments: the directory table with its placeholder rows, the
// page of one recording, and a recording's metadata cells.
#include "tests/web/web_fixture.h"
#include "web/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds the last twelve column headings and closes the heading row, which the text put in front of
// it must have opened.
constexpr const char* metadata_headers =
    "<th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th><th>Duration</th>"
    "<th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

// Leaves its row open for metadata_headers to finish. The button copies each image's delayedsrc
// into src, so previews are requested only after a click; the rows must use that same attribute
// name.
constexpr const char* directory_header =
    "<table><tr><th>Filename</th><th>Preview <input type=button onclick=\"$(this).hide(); "
    "$('img').each(function(){$(this).attr('src', $(this).attr('delayedsrc'));"
    "$(this).attr('width','100');});\" value=\"Load\"></input></th>";

std::string cells_of(web_source& src, const std::string& q)
{
    fragment f;
    build_row_cells(src.ms, q, f);
    return f.text;
}

// The status is optional, and from is the index of the first directory entry to show, so by
// default a page starts at the beginning.
std::string page_of(web_source& src, const std::string& p, int* status = nullptr, size_t from = 0)
{
    std::string body;
    int s = build_page_body(src.ms, p, from, &body);
    if (status)
        *status = s;
    return body;
}

// Moves on by one character after a match, so overlapping matches would each count; the texts
// searched for here cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(RowCells, ShowTheMetadataOfFrameZero)
{
    web_source src;
    web_clip clip;
    clip.frames = 240;
    clip.fps_numerator = 24000;
    // 24000/1001 is 23.976 frames a second, so 240 frames last 10.01 seconds, shown as 00:10.
    clip.fps_denominator = 1001;
    src.add("A001.RVF", clip);
    EXPECT_EQ(cells_of(src, "/A001.RVF"),
              "<td>240</td><td>no</td><td>16 x 8</td><td>23.976</td><td>00:10</td>"
              "<td>Canon EOS 5D Mark III</td><td>012345678901</td><td>EF50mm f/1.8 STM</td>"
              "<td>2016-02-27 09:58:53</td><td>20ms</td><td>800</td><td>f/2.8</td>");
}

TEST(RowCells, WithoutMetadataShowOnlyFramesAndAudio)
{
    web_source src;
    web_clip clip;
    clip.metadata = false;
    clip.audio = true;
    src.add("A001.RVF", clip);
    // The other ten cells are left out altogether, not filled with blanks.
    EXPECT_EQ(cells_of(src, "/A001.RVF"), "<td>3</td><td>yes</td>");
}

TEST(RowCells, EscapeMetadataTextAndUseTheLowBitsOfTheShutter)
{
    web_source src;
    web_clip clip;
    clip.camera = "<b>Cam & \"Co\"</b>";
    clip.lens = "f/1.4 > f/2";
    // The added 0x100000000 is the first value beyond 32 bits. With only the low 32 bits used,
    // 33333 microseconds remain, shown as 33ms.
    clip.shutter_us = 0x100000000ull + 33333;
    clip.fps_denominator = 0;
    src.add("A001.RVF", clip);
    std::string cells = cells_of(src, "/A001.RVF");
    EXPECT_NE(cells.find("<td>&lt;b&gt;Cam &amp; &quot;Co&quot;&lt;/b&gt;</td>"), std::string::npos) << cells;
    EXPECT_NE(cells.find("<td>f/1.4 &gt; f/2</td>"), std::string::npos) << cells;
    EXPECT_NE(cells.find("<td>33ms</td>"), std::string::npos) << cells;
    // No rate without a denominator; 3 frames at 25000/0 last 0 seconds.
    EXPECT_NE(cells.find("<td>0.000</td><td>00:00</td>"), std::string::npos) << cells;
}

TEST(RowData, LinksTheRecordingAndItsPreview)
{
    web_source src;
    fs::create_directory(src.dir.file("clips"));
    // The name has characters that need different treatment in an address and in text: space, #
    // and ? are encoded only in the link, while < becomes %3C there and &lt; in the visible name.
    src.add("clips/A<1 #?.RVF");
    std::string row;
    ASSERT_EQ(build_row_data(src.ms, "/clips/A<1 #?.RVF", &row), 200);
    const std::string start = "<td><a href=\"/clips/A%3C1%20%23%3F.RVF\">A&lt;1 #?.RVF</a></td>"
                              "<td><img src=\"#\" delayedsrc=\"/clips/A%3C1%20%23%3F.RVF/_PREVIEW.gif\"/></td>"
                              "<td>3</td><td>no</td><td>16 x 8</td>";
    // Only the beginning is compared, since the remaining metadata cells have their own tests.
    EXPECT_EQ(row.substr(0, start.size()), start);
}

TEST(RowData, OnlyForARegularRecordingFile)
{
    web_source src;
    {
        // The inner block closes the stream, so the text is in the file before the requests below
        // and can be compared afterwards.
        std::ofstream notes(src.dir.file("notes.txt"));
        notes << "my notes";
    }
    // A folder with a recording's name shows that the ending alone is not enough.
    fs::create_directory(src.dir.file("folder.RVF"));
    std::string row;
    for (const char* q : {"/notes.txt", "/missing.RVF", "/folder.RVF", "/", "/notes"}) {
        EXPECT_EQ(build_row_data(src.ms, q, &row), 404) << q;
    }

    // A refused name must leave nothing behind: no .IDX file is created beside it, and the notes
    // keep their text.
    EXPECT_FALSE(fs::exists(src.dir.file("notes.IDX")));
    EXPECT_FALSE(fs::exists(src.dir.file("missing.IDX")));
    EXPECT_FALSE(fs::exists(src.dir.file("folder.IDX")));
    std::ifstream notes(src.dir.file("notes.txt"));
    std::string text((std::istreambuf_iterator<char>(notes)), {});
    EXPECT_EQ(text, "my notes");
}

TEST(PageBody, DirectoryRowsInEnumerationOrder)
{
    web_source src;
    src.add("A.RVF");
    src.add("B.rvf");
    fs::create_directory(src.dir.file("clips"));
    // Neither this folder nor notes.txt appears in the expected page, although both are in the
    // directory.
    fs::create_directory(src.dir.file("A.RVD"));
    std::ofstream(src.dir.file("notes.txt")) << "x";

    std::vector<std::string> listed;
    // The file system gives no fixed order, so the expected rows are built from an enumeration of
    // the same directory and not from a sorted list.
    for (const auto& entry : fs::directory_iterator(src.dir.path)) {
        std::string name = entry.path().filename().string();
        if (name == "A.RVF" || name == "B.rvf" || name == "clips")
            listed.push_back(name);
    }
    std::string expected = std::string(directory_header) + metadata_headers;
    for (size_t i = 0; i < listed.size(); i++) {
        // The stripe counts listed rows only, so a skipped entry does not disturb the alternation.
        const char* odd = i % 2 == 0 ? "odd" : "even";
        const std::string& n = listed[i];
        // A folder's row is complete at once: its link ends in a slash, and one cell spans the
        // preview and twelve metadata columns. A recording gets a placeholder that names the
        // address its real row is loaded from.
        if (n == "clips")
            expected += "<tr class=\"" + std::string(odd) + "\"><td><a href=\"clips/\">clips</a></td><td colspan=13 /></tr>";
        else
            expected += "<tr class=\"delayed" + std::string(odd) + "\" delayedsrc=\"" + n + "_ROWDATA.html\"><td><a href=\"" +
                        n + "\">" + n + "</a> (Loading...)</td></tr>";
    }
    expected += "</table>";
    int status = 0;
    EXPECT_EQ(page_of(src, "/", &status), expected);
    EXPECT_EQ(status, 200);
}

TEST(PageBody, NamesAreEscapedAndLinksEncoded)
{
    web_source src;
    src.add("a\"<b>&#?.RVF");
    // At the start of a relative link, a name with a colon would be read as a scheme. Encoding the
    // colon as %3A keeps it the name of a folder.
    fs::create_directory(src.dir.file("javascript:x"));
    std::string body = page_of(src, "/");
    EXPECT_NE(body.find("delayedsrc=\"a%22%3Cb%3E%26%23%3F.RVF_ROWDATA.html\"><td><a href=\"a%22%3Cb%3E%26%23%3F.RVF\">"
                        "a&quot;&lt;b&gt;&amp;#?.RVF</a> (Loading...)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<a href=\"javascript%3Ax/\">javascript:x</a>"), std::string::npos) << body;
}

TEST(PageBody, RecordingPageHasItsRowAndFullPreview)
{
    web_source src;
    fs::create_directory(src.dir.file("clips"));
    src.add("clips/A001.RVF");
    // The log is captured around this one call only; cells_of runs later, so its messages are not
    // in the text compared. The exact match also shows that the file is scanned and analyzed once
    // for the page.
    testing::internal::CaptureStderr();
    std::string body = page_of(src, "/clips/A001.RVF");
    std::string log = testing::internal::GetCapturedStderr();
    // This table has no Preview column, because the page shows the image in full below it, so
    // directory_header is not used.
    EXPECT_EQ(body, std::string("<table><tr><th>Filename</th>") + metadata_headers + "<tr><td>A001.RVF</td>" +
                        cells_of(src, "/clips/A001.RVF") + "</tr></table><hr/><img src=\"/clips/A001.RVF/_PREVIEW.gif\"/>");
    EXPECT_EQ(log, "webgui: scanning " + src.dir.path + "/clips/A001.RVF...\nwebgui: analyzing " + src.dir.path +
                       "/clips/A001.RVF...\n");
}

TEST(PageBody, NothingThereIsNotFound)
{
    web_source src;
    std::ofstream(src.dir.file("x.RVF")) << "";
    std::ofstream(src.dir.file("notes.txt")) << "x";
    fs::create_directory(src.dir.file("y.RVF"));
    // The trailing slash asks for a folder, so /x.RVF/ is not found although a file x.RVF exists.
    for (const char* p : {"/missing/", "/missing.RVF", "/notes.txt", "/notes.txt/", "/x.RVF/"}) {
        int status = 0;
        EXPECT_EQ(page_of(src, p, &status), "<p class=\"empty\">Nothing here: no folder or recording of that name.</p>")
            << p;
        EXPECT_EQ(status, 404) << p;
    }
    // A directory that happens to end in .RVF is listed, not read as a recording.
    int status = 0;
    // The folder is listed even without a trailing slash, and being empty it gives just the
    // heading row.
    EXPECT_EQ(page_of(src, "/y.RVF", &status), std::string(directory_header) + metadata_headers + "</table>");
    EXPECT_EQ(status, 200);
}

TEST(PageBody, ListsEveryEntryWithoutACut)
{
    web_source src;
    for (int i = 0; i < 1000; i++) {
        char name[128];
        std::snprintf(name, sizeof name, "%04d_a_rather_long_recording_name_from_a_long_day.RVF", i);
        // Empty files are enough, because a recording's row in the listing is a placeholder that
        // needs only its name.
        std::ofstream(src.dir.file(name)) << "";
    }
    std::string body = page_of(src, "/");
    // The page must be longer than twice 65535 bytes, and the end of the table is checked as well,
    // so a cut at such a size would show.
    EXPECT_GT(body.size(), 65535u * 2);
    EXPECT_EQ(count_of(body, "(Loading...)</td></tr>"), 1000u);
    EXPECT_EQ(body.substr(body.size() - 13), "</tr></table>");
    EXPECT_EQ(body.find("class=\"more\""), std::string::npos);
}

TEST(PageBody, ALongerDirectoryIsShownInPagesThatSaySo)
{
    web_source src;
    // Three entries more than one page holds: the first page is full with 5000 and the second has
    // the remaining 3.
    const size_t total = directory_page_entries + 3;
    for (size_t i = 0; i < total; i++)
        std::ofstream(src.dir.file("R" + std::to_string(i) + ".RVF")) << "";
    std::string first = page_of(src, "/");
    EXPECT_EQ(count_of(first, "(Loading...)"), directory_page_entries);
    EXPECT_EQ(first.substr(first.find("</table>")),
              "</table><p class=\"more\">Entries 1 to 5000 of 5003 are shown here; 3 more are not. "
              "<a href=\"?from=5000\">Entries after</a></p>");
    std::string second = page_of(src, "/", nullptr, 5000);
    EXPECT_EQ(count_of(second, "(Loading...)"), 3u);
    EXPECT_EQ(second.substr(second.find("</table>")),
              "</table><p class=\"more\">Entries 5001 to 5003 of 5003 are shown here; 5000 more are not. "
              "<a href=\"?from=0\">Entries before</a></p>");
    // Between them, every name once; the rows keep their stripes across pages.
    std::set<std::string> names;
    for (const std::string& page : {first, second}) {
        // The 9 is the length of the link's opening text, so at + 9 is where the address begins.
        // Links to other pages start with ?from= and are left out of the names.
        for (size_t at = page.find("<a href=\""); at != std::string::npos; at = page.find("<a href=\"", at + 1)) {
            size_t end = page.find('"', at + 9);
            if (page.compare(at + 9, 6, "?from=") != 0)
                names.insert(page.substr(at + 9, end - at - 9));
        }
    }
    // The two pages have 5000 and 3 rows. As the set drops duplicates, 5003 names mean that no
    // entry is on both pages and none is missing.
    EXPECT_EQ(names.size(), total);
    EXPECT_NE(second.find("<tr class=\"delayedodd\""), std::string::npos);
    // A start beyond the end is no error: the page has no rows, and its link goes back to 5003 -
    // 5000 = 3, from where the last full page begins.
    std::string past = page_of(src, "/", nullptr, 99999);
    EXPECT_EQ(count_of(past, "(Loading...)"), 0u);
    EXPECT_NE(past.find("Entries 0 to 0 of 5003 are shown here; 5003 more are not. <a href=\"?from=3\">"),
              std::string::npos);
}

// Links in the source directory: a folder reached through a link is shown
// only when its real path lies inside the source directory; a link to a
// recording file, which the mount shows as a container, is a recording
// wherever the file lies.
TEST(PageBody, LinksNeverLeadOutOfTheSourceDirectory)
{
    web_source src;
    scratch_dir elsewhere;
    fs::create_directory(elsewhere.file("secret"));
    std::string outside = elsewhere.file("secret/outside.RVF");
    // The recording outside has to exist; otherwise the 404 answers below would come from a
    // missing file and show nothing about the link.
    ASSERT_TRUE(rvfw_write(web_recording({}), outside));
    fs::create_directory(src.dir.file("clips"));
    src.add("clips/A001.RVF");
    // The three links differ in what they reach: a folder outside the source directory, a folder
    // inside it, and a recording file outside it.
    fs::create_directory_symlink(elsewhere.file("secret"), src.dir.file("away"));
    fs::create_directory_symlink(src.dir.file("clips"), src.dir.file("also_clips"));
    fs::create_symlink(outside, src.dir.file("linked.RVF"));

    std::string root = page_of(src, "/");
    EXPECT_EQ(root.find("away"), std::string::npos) << root;
    EXPECT_NE(root.find("<a href=\"also_clips/\">also_clips</a>"), std::string::npos) << root;
    EXPECT_NE(root.find("delayedsrc=\"linked.RVF_ROWDATA.html\""), std::string::npos) << root;

    int status = 0;
    // Leaving the link out of the listing is not enough; asking for its path directly, or for a
    // recording below it, must fail too.
    page_of(src, "/away/", &status);
    EXPECT_EQ(status, 404);
    page_of(src, "/away/outside.RVF", &status);
    EXPECT_EQ(status, 404);
    std::string row;
    EXPECT_EQ(build_row_data(src.ms, "/away/outside.RVF", &row), 404);
    // The refusal comes before the recording is opened for indexing, so no .IDX file appears in
    // the other directory.
    EXPECT_FALSE(fs::exists(elsewhere.file("secret/outside.IDX")));

    page_of(src, "/also_clips/", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(build_row_data(src.ms, "/also_clips/A001.RVF", &row), 200);
    EXPECT_EQ(build_row_data(src.ms, "/linked.RVF", &row), 200);
    // The cells come from the linked file itself, so the link was followed and the recording read.
    EXPECT_NE(row.find("<td>3</td><td>no</td><td>16 x 8</td>"), std::string::npos) << row;
}

}  // namespace
