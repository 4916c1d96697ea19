/*
 * Answers requests for one frame of a recording as a PNG picture or as JSON facts. The path is
 * split into recording, frame and variant, the recording is looked up, and the frame is rendered
 * through the shared cache with either the recording's own settings or all corrections off. The
 * picture is developed from the cached samples while the entry is held, and the reply is built
 * from that picture afterwards. The status is set ahead of each stage, so an early return leaves
 * the right one behind.
 */
#include "web/picture_page.h"

#include "render/generated_file.h"
#include "render/mount_state.h"
#include "render/own_settings.h"
#include "render/picture.h"
#include "render/render_job.h"
#include "web/png_image.h"
#include "web/recording_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct picture_request {
    std::string recording;          // the virtual path of the container
    uint32_t frame = 0;
    bool before = false;
    bool facts = false;
};

// "/DIR/A.RVF/_PICTURE_000012_before.png" gives the recording "/DIR/A.RVF", frame 12 and `before`.
// At most one of `before` and `facts` is set. `out` may be partly filled when the result is false,
// so it counts only on true.
bool parse_request(const std::string& p, picture_request* out)
{
    // The last marker is taken, so a folder whose name holds the same text stays part of the
    // recording's path. A marker at position 0 leaves no recording and is refused.
    size_t at = p.rfind(picture_marker);
    if (at == std::string::npos || at == 0)
        return false;
    std::string rest = p.substr(at + std::strlen(picture_marker));
    if (rest.size() < 7)
        return false;
    // The digits are checked one by one because strtoul would also accept spaces and a sign. Six
    // digits give at most 999999, which fits the frame number.
    for (size_t k = 0; k < 6; k++)
        if (rest[k] < '0' || rest[k] > '9')
            return false;
    out->frame = static_cast<uint32_t>(std::strtoul(rest.substr(0, 6).c_str(), nullptr, 10));
    std::string tail = rest.substr(6);
    out->before = tail == "_before.png";
    out->facts = tail == ".json";
    if (!out->before && !out->facts && tail != ".png")
        return false;
    out->recording = p.substr(0, at);
    return true;
}

// Every setting a recording may set, turned off.
settings_overrides corrections_off()
{
    settings_overrides off;
    for (size_t i = 0; i < setting_count; i++)
        if (setting_table[i].scope == setting_scope::recording) {
            // The bit marks the setting as given, so that the zero counts as the recording's own
            // choice and the mount's value isn't used instead.
            off.given |= 1u << i;
            set_setting_value(off.values, i, 0);
        }
    return off;
}

std::string json_text(const char* text, size_t limit)
{
    std::string out;
    // Reading stops at the first null or at the field's width, so a field filled to its end needs
    // no terminator. Quotes and backslashes are escaped; control characters and bytes outside
    // ASCII are dropped, which keeps the JSON valid whatever the camera wrote.
    for (size_t k = 0; k < limit && text[k]; k++) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c == '"' || c == '\\')
            out += '\\';
        if (c < 0x20 || c >= 0x7f)
            continue;
        out += static_cast<char>(c);
    }
    return out;
}

std::string facts_json(const recording& rec, const std::string& container, const picture& pic,
                       const settings_overrides& own, bool dual_iso)
{
    // The camera facts come from the recording's first frame, while black, white, histogram and
    // clipping belong to the picture of the requested frame.
    const frame_headers& fh = rec.frame0;
    uint32_t num = fh.file_header.fps_numerator, den = fh.file_header.fps_denominator;
    double fps = den ? static_cast<double>(num) / den : 0;
    std::string own_text = format_recording_conf(own);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "\"camera\": \"%s\", \"width\": %d, \"height\": %d, \"bit_depth\": %d, \"frame_rate\": %.3f, "
                  "\"frames\": %u, \"duration\": %.3f, \"audio\": %s, \"dual_iso\": %s, \"black\": %.0f, "
                  "\"white\": %.0f",
                  json_text(fh.idnt.camera_name, sizeof fh.idnt.camera_name).c_str(), fh.rawi.x_res, fh.rawi.y_res,
                  fh.rawi.raw_info.bits_per_pixel, fps, rec.frame_count, fps > 0 ? rec.frame_count / fps : 0.0,
                  recording_offers_wav(&rec, container.c_str()) ? "true" : "false", dual_iso ? "true" : "false",
                  pic.black, pic.white);
    std::string out = std::string("{") + buf + ", \"own_settings\": \"";
    for (char c : own_text) {
        // A JSON string can't hold a raw line break, so each one in the settings text becomes a
        // backslash and an n.
        if (c == '\n') {
            out.append("\\n");
            continue;
        }
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out += "\", \"histogram\": [";
    for (int c = 0; c < 3; c++) {
        out += c ? ", [" : "[";
        for (size_t b = 0; b < picture_histogram_bins; b++) {
            if (b)
                out.push_back(',');
            out += std::to_string(pic.histogram[c][b]);
        }
        out += "]";
    }
    // The buffer can be used again because its first text was already copied into `out`.
    std::snprintf(buf, sizeof buf, "], \"clipped\": [%.6f, %.6f, %.6f]}", pic.clipped[0], pic.clipped[1],
                  pic.clipped[2]);
    return out + buf;
}

}  // namespace

bool is_picture_request(const std::string& p)
{
    picture_request r;
    return parse_request(p, &r);
}

void answer_picture(mount_state& ms, const std::string& p, web_response* response)
{
    // Up to the frame check a failure means that the request names nothing; from there on it means
    // that rendering failed, and the status changes to 500.
    response->status = 404;
    picture_request r;
    if (!parse_request(p, &r))
        return;
    std::string container = recording_of_request(ms, r.recording);
    if (container.empty())
        return;
    recording_ref rec = recording_get(ms.recordings, container.c_str());
    // Frames count from 0, so a recording of 100 frames ends at 99.
    if (!rec || r.frame >= rec->frame_count)
        return;
    response->status = 500;
    settings_overrides own = own_settings_now(ms, container);
    frame_headers fh;
    if (!recording_frame_headers(*rec, r.frame, &fh))
        return;
    char name[32];
    std::snprintf(name, sizeof name, "%06u", r.frame);
    // The frame rendered with `settings`, through the cache as its DNG is;
    // `use` sees its header and samples while it is held.
    auto rendered = [&](const settings_overrides& settings, auto use) {
        render_job job = render_job_now(ms, rec.get(), r.frame, r.recording.c_str(), settings);
        // The before picture and the normal one have the same path and frame here; only the job's
        // key tells their renderings apart.
        std::string key = rendering_key(r.recording + picture_marker + name, job.key, recording_fingerprint(*rec));
        int created;
        rendering* entry =
            cache_get(ms.renderings, key, [&](rendering& out) { return process_frame(out, job); }, &created, false);
        if (!entry)
            return false;
        // The acquire load comes first, so that header and data are read only after the entry is
        // seen as ready. Samples take two bytes each: a 1920 x 1080 frame needs 2073600 of them,
        // or 4147200 bytes. `use` runs last, once the data is known to be large enough.
        bool ok = entry->ready.load(std::memory_order_acquire) && entry->header && entry->data &&
                  entry->data.size / 2 >= size_t{fh.rawi.x_res} * fh.rawi.y_res &&
                  use(entry->header.get(), entry->header.size, reinterpret_cast<const uint16_t*>(entry->data.get()),
                      entry->data.size / 2);
        // The hold ends here whether or not `use` succeeded. The header and sample pointers must
        // not be kept beyond this point, so `use` has to leave its result in variables of its own.
        cache_unhold(ms.renderings, entry);
        return ok;
    };
    picture pic;
    if (!rendered(r.before ? corrections_off() : own,
                  [&](const uint8_t* header, size_t header_size, const uint16_t* samples, size_t count) {
                      // On this worker alone: the render workers stay with the
                      // mount's readers.
                      return develop_picture(fh, header, header_size, samples, count, picture_max_width,
                                             nullptr, &pic);
                  }))
        return;
    // Whether the frame holds two exposures, told from its samples with
    // every correction off (the rendering the before picture shows).
    bool dual_iso = false;
    // A facts request thus needs two renderings: the histogram comes from the first, with the
    // recording's settings, and only this flag from the second.
    if (r.facts && !rendered(corrections_off(), [&](const uint8_t*, size_t, const uint16_t* samples, size_t) {
            dual_iso = picture_dual_iso(fh, samples);
            return true;
        }))
        return;
    try {
        if (r.facts) {
            response->body = facts_json(*rec, container, pic, own, dual_iso);
            response->headers.emplace_back("Content-Type", "application/json");
        } else {
            response->body = encode_png(pic.rgb.data(), pic.width, pic.height);
            // An empty result means the PNG couldn't be made; the status is still 500 at this
            // point.
            if (response->body.empty())
                return;
            response->headers.emplace_back("Content-Type", "image/png");
        }
        // The same address shows another picture once the settings change, so the browser must not
        // keep this one.
        response->headers.emplace_back("Cache-Control", "no-store");
        response->status = 200;
    } catch (const std::bad_alloc&) {
        response->body.clear();
        response->status = 500;
    }
}
