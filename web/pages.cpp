#include "web/pages.h"

#include "base/messages.h"
#include "container/frame_headers.h"
#include "container/recording.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "web/url_codec.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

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

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

std::string base_name(const std::string& path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string field_text(const char* field, size_t width)
{
    return html_escape(std::string_view(field, rvf_text_length(field, width)));
}

bool has_audio(const std::string& real)
{
    std::unique_ptr<FILE, file_closer> f(std::fopen(real.c_str(), "rb"));
    rvf_file_header header;
    if (!f || std::fread(&header, sizeof header, 1, f.get()) != 1)
        return false;
    return rvf_tag_is(header.block_type, "RVFI") && header.audio_class == 1;
}

bool is_directory_entry(const std::string& directory, const struct dirent* entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    std::string path = directory + "/" + entry->d_name;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string recording_page(mount_state& ms, const std::string& p)
{
    fragment f;
    fragment_add(f, recording_header);
    fragment_add(f, metadata_headers);
    f.reserved = row_and_table_end.size();
    fragment_printf(f, "<tr><td>%s</td>", html_escape(base_name(p)).c_str());
    build_row_cells(ms, p, f);
    fragment_close(f, row_and_table_end);
    fragment_printf(f, "<hr/><img src=\"%s/_PREVIEW.gif\"/>", html_escape(url_encode_path(p)).c_str());
    return f.text;
}

std::string directory_page(const std::string& p, const std::string& real)
{
    fragment f;
    fragment_add(f, directory_header);
    fragment_add(f, metadata_headers);
    f.reserved = table_end.size();
    std::unique_ptr<DIR, dir_closer> dir(opendir(real.c_str()));
    int row = 0;
    for (struct dirent* entry; dir && (entry = readdir(dir.get()));) {
        const char* name = entry->d_name;
        if (has_suffix(name, ".RVD") || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string link = html_escape(url_encode_path(name));
        std::string text = html_escape(name);
        const char* odd = row % 2 == 0 ? "odd" : "even";
        if (has_suffix(name, ".RVF")) {
            fragment_printf(f,
                            "<tr class=\"delayed%s\" delayedsrc=\"%s_ROWDATA.html\"><td><a href=\"%s\">%s</a> "
                            "(Loading...)</td></tr>",
                            odd, link.c_str(), link.c_str(), text.c_str());
        } else if (is_directory_entry(real, entry)) {
            fragment_printf(f, "<tr class=\"%s\"><td><a href=\"%s/\">%s</a></td><td colspan=13 /></tr>", odd,
                            link.c_str(), text.c_str());
        } else {
            continue;
        }
        row++;
    }
    fragment_close(f, table_end);
    return f.text;
}

}  // namespace

std::string request_real_path(const mount_state& ms, const std::string& p)
{
    return ms.settings.rvf_path + p;
}

bool names_recording(const mount_state& ms, const std::string& p)
{
    if (!has_suffix(p.c_str(), ".RVF"))
        return false;
    struct stat st;
    return stat(request_real_path(ms, p).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string build_page_body(mount_state& ms, const std::string& p)
{
    std::string real = request_real_path(ms, p);
    msg_error("webgui: scanning %s...\n", real.c_str());
    if (names_recording(ms, p))
        return recording_page(ms, p);
    return directory_page(p, real);
}

bool build_row_data(mount_state& ms, const std::string& q, std::string* out)
{
    if (!names_recording(ms, q))
        return false;
    std::string link = html_escape(url_encode_path(q));
    fragment f;
    fragment_printf(f, "<td><a href=\"%s\">%s</a></td>", link.c_str(), html_escape(base_name(q)).c_str());
    fragment_printf(f, "<td><img src=\"#\" delayedsrc=\"%s/_PREVIEW.gif\"/></td>", link.c_str());
    build_row_cells(ms, q, f);
    *out = std::move(f.text);
    return true;
}

void build_row_cells(mount_state& ms, const std::string& q, fragment& f)
{
    std::string real = request_real_path(ms, q);
    msg_error("webgui: analyzing %s...\n", real.c_str());
    recording_ref rec = recording_get(ms.recordings, real.c_str());
    uint32_t frames = rec ? rec->frame_count : 0;
    fragment_printf(f, "<td>%u</td>", frames);
    fragment_printf(f, "<td>%s</td>", has_audio(real) ? "yes" : "no");

    frame_headers fh;
    if (!rec || !recording_frame_headers(*rec, 0, &fh))
        return;
    uint32_t num = fh.file_header.fps_numerator, den = fh.file_header.fps_denominator;
    float rate = den ? static_cast<float>(num) / static_cast<float>(den) : 0.0f;
    // Unsigned 32-bit arithmetic as the camera's own tools compute it; a
    // product past 2^32 wraps.
    uint32_t seconds = num ? frames * den / num : 0;
    // The low 32 bits of the exposure time, as a signed number.
    auto shutter = static_cast<int32_t>(static_cast<uint32_t>(fh.expo.shutter_us));

    fragment_printf(f, "<td>%d x %d</td>", fh.rawi.x_res, fh.rawi.y_res);
    fragment_printf(f, "<td>%.3f</td>", static_cast<double>(rate));
    fragment_printf(f, "<td>%02u:%02u</td>", seconds / 60, seconds % 60);
    fragment_printf(f, "<td>%s</td>", field_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name).c_str());
    fragment_printf(f, "<td>%s</td>", field_text(fh.idnt.camera_serial, sizeof fh.idnt.camera_serial).c_str());
    fragment_printf(f, "<td>%s</td>", field_text(fh.lens.lens_name, sizeof fh.lens.lens_name).c_str());
    fragment_printf(f, "<td>%d-%d-%d %02d:%02d:%02d</td>", fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day,
                    fh.rtci.hour, fh.rtci.minute, fh.rtci.second);
    fragment_printf(f, "<td>%dms</td>", shutter / 1000);
    fragment_printf(f, "<td>%u</td>", fh.expo.iso);
    fragment_printf(f, "<td>f/%.1f</td>", static_cast<double>(fh.lens.aperture / 100.0f));
}
