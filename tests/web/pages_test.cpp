// The page fragments: the directory table with its placeholder rows, the
// page of one recording, and a recording's metadata cells.
#include "tests/web/web_fixture.h"
#include "web/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* metadata_headers =
    "<th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th><th>Duration</th>"
    "<th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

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
    clip.fps_denominator = 1001;
    src.add("A001.RVF", clip);
    EXPECT_EQ(cells_of(src, "/A001.RVF"),
              "<td>240</td><td>no</td><td>16 x 8</td><td>23.976</td><td>00:10</td>"
              "<td>Canon EOS 5D Mark III</td><td>012345678901</td><td>EF50mm f/1.8 STM</td>"
              "<td>2016-2-27 09:58:53</td><td>20ms</td><td>800</td><td>f/2.8</td>");
}

TEST(RowCells, WithoutMetadataShowOnlyFramesAndAudio)
{
    web_source src;
    web_clip clip;
    clip.metadata = false;
    clip.audio = true;
    src.add("A001.RVF", clip);
    EXPECT_EQ(cells_of(src, "/A001.RVF"), "<td>3</td><td>yes</td>");
}

TEST(RowCells, EscapeMetadataTextAndUseTheLowBitsOfTheShutter)
{
    web_source src;
    web_clip clip;
    clip.camera = "<b>Cam & \"Co\"</b>";
    clip.lens = "f/1.4 > f/2";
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
    src.add("clips/A<1 #?.RVF");
    std::string row;
    ASSERT_TRUE(build_row_data(src.ms, "/clips/A<1 #?.RVF", &row));
    const std::string start = "<td><a href=\"/clips/A%3C1%20%23%3F.RVF\">A&lt;1 #?.RVF</a></td>"
                              "<td><img src=\"#\" delayedsrc=\"/clips/A%3C1%20%23%3F.RVF/_PREVIEW.gif\"/></td>"
                              "<td>3</td><td>no</td><td>16 x 8</td>";
    EXPECT_EQ(row.substr(0, start.size()), start);
}

TEST(RowData, OnlyForARegularRecordingFile)
{
    web_source src;
    {
        std::ofstream notes(src.dir.file("notes.txt"));
        notes << "my notes";
    }
    fs::create_directory(src.dir.file("folder.RVF"));
    std::string row;
    for (const char* q : {"/notes.txt", "/missing.RVF", "/folder.RVF", "/", "/notes"}) {
        EXPECT_FALSE(build_row_data(src.ms, q, &row)) << q;
    }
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
    fs::create_directory(src.dir.file("A.RVD"));
    std::ofstream(src.dir.file("notes.txt")) << "x";

    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(src.dir.path)) {
        std::string name = entry.path().filename().string();
        if (name == "A.RVF" || name == "B.rvf" || name == "clips")
            listed.push_back(name);
    }
    std::string expected = std::string(directory_header) + metadata_headers;
    for (size_t i = 0; i < listed.size(); i++) {
        const char* odd = i % 2 == 0 ? "odd" : "even";
        const std::string& n = listed[i];
        if (n == "clips")
            expected += "<tr class=\"" + std::string(odd) + "\"><td><a href=\"clips/\">clips</a></td><td colspan=13 /></tr>";
        else
            expected += "<tr class=\"delayed" + std::string(odd) + "\" delayedsrc=\"" + n + "_ROWDATA.html\"><td><a href=\"" +
                        n + "\">" + n + "</a> (Loading...)</td></tr>";
    }
    expected += "</table>";
    EXPECT_EQ(build_page_body(src.ms, "/"), expected);
}

TEST(PageBody, NamesAreEscapedAndLinksEncoded)
{
    web_source src;
    src.add("a\"<b>&#?.RVF");
    fs::create_directory(src.dir.file("javascript:x"));
    std::string body = build_page_body(src.ms, "/");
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
    testing::internal::CaptureStderr();
    std::string body = build_page_body(src.ms, "/clips/A001.RVF");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, std::string("<table><tr><th>Filename</th>") + metadata_headers + "<tr><td>A001.RVF</td>" +
                        cells_of(src, "/clips/A001.RVF") + "</tr></table><hr/><img src=\"/clips/A001.RVF/_PREVIEW.gif\"/>");
    EXPECT_EQ(log, "webgui: scanning " + src.dir.path + "/clips/A001.RVF...\nwebgui: analyzing " + src.dir.path +
                       "/clips/A001.RVF...\n");
}

TEST(PageBody, UnlistableDirectoryGivesTheHeaderOnly)
{
    web_source src;
    std::ofstream(src.dir.file("x.RVF")) << "";
    fs::create_directory(src.dir.file("y.RVF"));
    std::string empty_table = std::string(directory_header) + metadata_headers + "</table>";
    EXPECT_EQ(build_page_body(src.ms, "/missing/"), empty_table);
    EXPECT_EQ(build_page_body(src.ms, "/missing.RVF"), empty_table);
    // A directory that happens to end in .RVF is listed, not read as a recording.
    EXPECT_EQ(build_page_body(src.ms, "/y.RVF"), empty_table);
}

TEST(PageBody, CutBetweenRowsAt65535Characters)
{
    web_source src;
    for (int i = 0; i < 700; i++) {
        char name[128];
        std::snprintf(name, sizeof name, "%04d_a_rather_long_recording_name_from_a_long_day.RVF", i);
        std::ofstream(src.dir.file(name)) << "";
    }
    std::string body = build_page_body(src.ms, "/");
    EXPECT_LE(body.size(), 65535u);
    // Less than one more row would have fitted.
    const size_t first_row = body.find("<tr class=");
    const size_t row_size = body.find("</tr>", first_row) + 5 - first_row;
    EXPECT_GT(body.size() + row_size, 65535u);
    EXPECT_EQ(body.substr(body.size() - 13), "</tr></table>");
    size_t rows = count_of(body, "<tr class=");
    EXPECT_EQ(rows, count_of(body, "(Loading...)</td></tr>"));
    EXPECT_LT(rows, 700u);
}

}  // namespace
