/*
 * Turns a request path into the HTML body of a web page, or of a single table row, together with
 * its HTTP status. The path is first joined to the source directory; names_recording then decides
 * between the page of one recording and the table of a directory. A directory table is built from
 * names alone, without opening a recording, so its metadata is read later, one row at a time,
 * through build_row_data. That function and the recording page both end in build_row_cells, which
 * keeps their columns the same.
 */
#include "web/pages.h"

#include "base/messages.h"
#include "container/frame_headers.h"
#include "container/recording.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "web/url_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

// These twelve headings stand in the order in which build_row_cells writes its cells, and the
// string closes the row that the header before it opened. A new column needs a change in both
// places, and in the colspan of the folder rows.
constexpr const char* metadata_headers =
    "<th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th><th>Duration</th>"
    "<th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

constexpr const char* recording_header = "<table><tr><th>Filename</th>";

// The Load button hides itself and gives every image the address held in its
// delayedsrc attribute.
constexpr const char* directory_header =
    "<table><tr><th>Filename</th><th>Preview <input type=button onclick=\"$(this).hide(); "
    "$('img').each(function(){$(this).attr('src', $(this).attr('delayedsrc'));"
    "$(this).attr('width','100');});\" value=\"Load\"></input></th>";

constexpr std::string_view table_end = "</table>";
constexpr std::string_view row_and_table_end = "</tr></table>";

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

// Both kinds of slash end a directory part: "/DIR/A.RVF" gives "A.RVF", and a path without a slash
// comes back whole.
std::string base_name(const std::string& path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The width is the size of the whole array in the header, so callers apply sizeof to the array
// itself. The text comes out of the recording and is escaped before it enters a cell.
std::string field_text(const char* field, size_t width)
{
    return html_escape(std::string_view(field, rvf_text_length(field, width)));
}

// What a directory entry is shown as: a recording (any name ending in
// ".RVF", as the mount shows it), a folder (a directory, or a symbolic link
// to a directory inside the source directory), or nothing.
enum class entry_kind { none, recording, folder };

entry_kind kind_of_entry(const mount_state& ms, const std::string& directory, const struct dirent* entry)
{
    const char* name = entry->d_name;
    if (has_suffix(name, ".RVD") || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return entry_kind::none;
    // The name decides before the type does, so no stat is spent on a recording.
    if (has_suffix(name, ".RVF"))
        return entry_kind::recording;
    if (entry->d_type == DT_DIR)
        return entry_kind::folder;
    // Some file systems report DT_UNKNOWN, and a link says nothing of its target, so these two
    // types go on to the stat below. Other types are dropped here without one.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
        return entry_kind::none;
    std::string path = directory + "/" + name;
    struct stat st;
    // stat follows the link, so a dangling one fails here. A link to a directory is then kept only
    // if its target lies inside the source directory.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !directory_inside_source(ms, path))
        return entry_kind::none;
    return entry_kind::folder;
}

std::string recording_page(mount_state& ms, const std::string& p)
{
    fragment f;
    fragment_add(f, recording_header);
    fragment_add(f, metadata_headers);
    // The length of the closing tags is set aside before the cells are added, so it has to match
    // the string given to fragment_close below.
    f.reserved = row_and_table_end.size();
    fragment_printf(f, "<tr><td>%s</td>", html_escape(base_name(p)).c_str());
    build_row_cells(ms, p, f);
    fragment_close(f, row_and_table_end);
    fragment_printf(f, "<hr/><img src=\"%s/_PREVIEW.gif\"/>", html_escape(url_encode_path(p)).c_str());
    return f.text;
}

// The note of a page that has no table, with its status.
int page_note(int status, std::string* out)
{
    switch (status) {
    case 404: *out = "<p class=\"empty\">Nothing here: no folder or recording of that name.</p>"; break;
    case 403: *out = "<p class=\"empty\">This folder may not be read.</p>"; break;
    default: *out = "<p class=\"empty\">This folder cannot be listed.</p>"; break;
    }
    return status;
}

// The table of a directory from its entry `from` on, at most
// directory_page_entries rows; below it, when the directory holds more, how
// many the page leaves out and links to the pages before and after.
int directory_page(const mount_state& ms, const std::string& real, size_t from, std::string* out)
{
    // A path that doesn't exist can't be resolved and is answered with 404 here already, before
    // opendir is tried.
    if (!directory_inside_source(ms, real))
        return page_note(404, out);
    std::unique_ptr<DIR, dir_closer> dir(opendir(real.c_str()));
    // errno is read directly after opendir, before another call can change it. A directory that
    // can be reached but not read gives EACCES and so 403.
    if (!dir)
        return page_note(errno == EACCES ? 403 : errno == ENOENT || errno == ENOTDIR ? 404 : 500, out);
    fragment f;
    // The table is bounded by its number of rows, so the fragment's own limit is lifted.
    f.limit = SIZE_MAX;
    fragment_add(f, directory_header);
    fragment_add(f, metadata_headers);
    size_t index = 0, shown = 0;
    for (struct dirent* entry; (entry = readdir(dir.get()));) {
        entry_kind kind = kind_of_entry(ms, real, entry);
        if (kind == entry_kind::none)
            continue;
        // Only entries that can be shown are numbered, in the order readdir gives them, and `from`
        // counts in these numbers. The loop runs on after the page is full because the note below
        // needs the total.
        size_t row = index++;
        if (row < from || shown >= directory_page_entries)
            continue;
        shown++;
        const char* name = entry->d_name;
        // The links are relative to the directory's address. A folder's link ends in a slash so
        // that the links on its own page resolve beneath it.
        std::string link = html_escape(url_encode_path(name));
        std::string text = html_escape(name);
        // The stripe follows the number in the whole directory, not on the page; row 0 is "odd".
        const char* odd = row % 2 == 0 ? "odd" : "even";
        if (kind == entry_kind::recording)
            fragment_printf(f,
                            "<tr class=\"delayed%s\" delayedsrc=\"%s_ROWDATA.html\"><td><a href=\"%s\">%s</a> "
                            "(Loading...)</td></tr>",
                            odd, link.c_str(), link.c_str(), text.c_str());
        else
            fragment_printf(f, "<tr class=\"%s\"><td><a href=\"%s/\">%s</a></td><td colspan=13 /></tr>", odd,
                            link.c_str(), text.c_str());
    }
    fragment_add(f, table_end);
    size_t total = index;
    // With 12000 entries and `from` 5000, rows 5000 to 9999 are shown: the note says 5001 to
    // 10000, 7000 more are not, and the links lead to 0 and 10000.
    if (shown < total) {
        size_t first = shown ? from + 1 : 0, last = shown ? from + shown : 0;
        fragment_printf(f, "<p class=\"more\">Entries %zu to %zu of %zu are shown here; %zu more are not.", first,
                        last, total, total - shown);
        // A `from` past the end shows no rows, and the link back is counted from the total: with
        // 6000 entries and `from` 9000 it leads to 1000.
        size_t back = std::min(from, total);
        if (from > 0)
            fragment_printf(f, " <a href=\"?from=%zu\">Entries before</a>",
                            back > directory_page_entries ? back - directory_page_entries : 0);
        if (from + shown < total)
            fragment_printf(f, " <a href=\"?from=%zu\">Entries after</a>", from + shown);
        fragment_add(f, "</p>");
    }
    *out = std::move(f.text);
    return 200;
}

}  // namespace

std::string request_real_path(const mount_state& ms, const std::string& p)
{
    return ms.settings.rvf_path + p;
}

bool directory_inside_source(const mount_state& ms, const std::string& real_dir)
{
    // realpath allocates its result with malloc when given no buffer, hence the deleter. It fails
    // on a missing path, which then counts as outside.
    std::unique_ptr<char, void (*)(void*)> dir(realpath(real_dir.c_str(), nullptr), std::free);
    std::unique_ptr<char, void (*)(void*)> source(realpath(ms.settings.rvf_path.c_str(), nullptr), std::free);
    if (!dir || !source)
        return false;
    std::string_view d(dir.get()), s(source.get());
    // The root needs its own case, since the test below looks for a slash after the prefix and "/"
    // already ends in one.
    if (s == "/")
        return true;
    // The prefix must end at a name boundary: with the source /media/raw, /media/raw/a is inside
    // and /media/rawold is not.
    return d.substr(0, s.size()) == s && (d.size() == s.size() || d[s.size()] == '/');
}

bool names_recording(const mount_state& ms, const std::string& p)
{
    if (!has_suffix(p.c_str(), ".RVF"))
        return false;
    std::string real = request_real_path(ms, p);
    struct stat st;
    return stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           directory_inside_source(ms, real.substr(0, real.rfind('/')));
}

int build_page_body(mount_state& ms, const std::string& p, size_t from, std::string* out)
{
    std::string real = request_real_path(ms, p);
    msg_error("webgui: scanning %s...\n", real.c_str());
    if (names_recording(ms, p)) {
        *out = recording_page(ms, p);
        return 200;
    }
    return directory_page(ms, real, from, out);
}

int build_row_data(mount_state& ms, const std::string& q, std::string* out)
{
    if (!names_recording(ms, q))
        return 404;
    // Without this test a recording that can't be opened would give a row of zero frames with
    // status 200, because build_row_cells doesn't report failure.
    if (!recording_get(ms.recordings, request_real_path(ms, q).c_str()))
        return 500;
    std::string link = html_escape(url_encode_path(q));
    fragment f;
    fragment_printf(f, "<td><a href=\"%s\">%s</a></td>", link.c_str(), html_escape(base_name(q)).c_str());
    // The real address waits in delayedsrc until the Load button copies it to src, so filling the
    // row doesn't start a preview.
    fragment_printf(f, "<td><img src=\"#\" delayedsrc=\"%s/_PREVIEW.gif\"/></td>", link.c_str());
    build_row_cells(ms, q, f);
    *out = std::move(f.text);
    return 200;
}

void build_row_cells(mount_state& ms, const std::string& q, fragment& f)
{
    std::string real = request_real_path(ms, q);
    msg_error("webgui: analyzing %s...\n", real.c_str());
    recording_ref rec = recording_get(ms.recordings, real.c_str());
    uint32_t frames = rec ? rec->frame_count : 0;
    fragment_printf(f, "<td>%u</td>", frames);
    fragment_printf(f, "<td>%s</td>", rec && rec->has_audio ? "yes" : "no");

    frame_headers fh;
    // Without a recording or its first headers the row ends after two cells.
    if (!rec || !recording_frame_headers(*rec, 0, &fh))
        return;
    // At 24000/1001 the rate is 23.976, and 1440 frames give 1441440 / 24000 = 60 seconds, shown
    // as 01:00. A zero in either number gives 0 instead of a division by zero.
    uint32_t num = fh.file_header.fps_numerator, den = fh.file_header.fps_denominator;
    float rate = den ? static_cast<float>(num) / static_cast<float>(den) : 0.0f;
    // Unsigned 32-bit arithmetic as the camera's own tools compute it; a
    // product past 2^32 wraps.
    uint32_t seconds = num ? frames * den / num : 0;
    // The low 32 bits of the exposure time, as a signed number.
    auto shutter = static_cast<int32_t>(static_cast<uint32_t>(fh.expo.shutter_us));

    fragment_printf(f, "<td>%d x %d</td>", fh.rawi.x_res, fh.rawi.y_res);
    fragment_printf(f, "<td>%.3f</td>", static_cast<double>(rate));
    // Minutes are not split into hours: 3725 seconds show as 62:05.
    fragment_printf(f, "<td>%02u:%02u</td>", seconds / 60, seconds % 60);
    fragment_printf(f, "<td>%s</td>", field_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name).c_str());
    fragment_printf(f, "<td>%s</td>", field_text(fh.idnt.camera_serial, sizeof fh.idnt.camera_serial).c_str());
    fragment_printf(f, "<td>%s</td>", field_text(fh.lens.lens_name, sizeof fh.lens.lens_name).c_str());
    // The year counts from 1900 and the month from 0, so 113 and 0 show as 2013-01.
    fragment_printf(f, "<td>%d-%02d-%02d %02d:%02d:%02d</td>", fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day,
                    fh.rtci.hour, fh.rtci.minute, fh.rtci.second);
    // Whole milliseconds, cut off: 20833 microseconds show as 20ms.
    fragment_printf(f, "<td>%dms</td>", shutter / 1000);
    fragment_printf(f, "<td>%u</td>", fh.expo.iso);
    // The aperture is held in hundredths: 280 shows as f/2.8.
    fragment_printf(f, "<td>f/%.1f</td>", static_cast<double>(fh.lens.aperture / 100.0f));
}
