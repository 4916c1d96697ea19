/*
 * Turns one parsed web request into a response record. dispatch_request splits and normalises the
 * target, asks decide_access for a verdict, and then refuses, redirects or passes the path to
 * dispatch_path, which picks the endpoint by exact name, then by suffix, and falls back to the
 * HTML page. Handlers write status, headers and body straight into the response. Previews take two
 * steps: dispatching only records the path, and answer_preview later fills in the same response
 * from the rendering cache.
 */
#include "web/endpoints.h"

#include "base/heap_text.h"
#include "base/version.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/render_cache.h"
#include "render/render_job.h"
#include "web/form_vars.h"
#include "web/html.h"
#include "web/page_template.h"
#include "web/pages.h"
#include "web/picture_page.h"
#include "web/recording_settings.h"
#include "web/request_path.h"
#include "web/resources.h"
#include "web/settings_values.h"
#include "web/url_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <sys/stat.h>

namespace {

// Its length is what dispatch_path cuts off the end of a row data request to get the recording's
// path.
constexpr std::string_view row_data_suffix = "_ROWDATA.html";
constexpr const char* no_cache = "max-age=0, post-check=0, pre-check=0, no-store, no-cache, must-revalidate";
constexpr const char* refused_json = "{\"success\": false}";

// A JSON string's content: quotes, backslashes and control characters escaped.
std::string json_escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The line is placed into the page as markup, so callers must pass file names and other outside
// text through html_escape first.
void html_note(web_response* response, int status, const std::string& line)
{
    response->status = status;
    response->headers.emplace_back("Content-Type", "text/html");
    response->headers.emplace_back("Cache-Control", no_cache);
    response->body = "<!DOCTYPE html><title>RVFFS</title><p>" + line + "</p>\n";
}

void refuse(const web_context& web, access_verdict verdict, web_response* response)
{
    switch (verdict) {
    case access_verdict::foreign_host:
        html_note(response, 403,
                  "Refused: this server answers only to its own address, a loopback name such as 127.0.0.1 or "
                  "localhost, or the host given with --port.");
        break;
    case access_verdict::no_token:
        html_note(response, 403,
                  "This page needs the web interface's token: open the address that rvffs printed when it started "
                  "(it ends in ?token=&hellip;), or send the token in an X-RVFFS-Token header" +
                      (web.token_file.empty() ? std::string() : "; it is kept in " + html_escape(web.token_file)) +
                      ".");
        break;
    case access_verdict::wrong_method:
        response->status = 405;
        response->headers.emplace_back("Allow", "POST");
        response->body = refused_json;
        break;
    case access_verdict::cross_origin:
        response->status = 403;
        response->body = refused_json;
        break;
    // These two verdicts are not refusals. dispatch_request handles them itself and does not call
    // this function for them, so the response is left as it is.
    case access_verdict::allow:
    case access_verdict::redirect:
        break;
    }
}

// The first visit's answer: the cookie, and the same address without the
// token, so that it stays out of the address bar and the history.
void redirect_without_token(const web_context& web, const request_target& target, const std::string& p,
                            web_response* response)
{
    std::string rest = query_without_token(target.query);
    // 303 tells the browser to fetch the new address with GET. A visit to /a?token=x&from=5 is
    // sent to /a?from=5, and /a?token=x to plain /a without a question mark.
    response->status = 303;
    response->headers.emplace_back("Location", url_encode_path(p) + (rest.empty() ? "" : "?" + rest));
    response->headers.emplace_back("Set-Cookie", token_cookie(web.access));
    response->headers.emplace_back("Cache-Control", no_cache);
}

// What the page says when one of the program's own files is missing (a
// package removed while mounted, a binary copied without its share
// directory).
std::string missing_asset_note(const resource_slot& slot)
{
    return "This page cannot be shown: a file of the program is missing. " + html_escape(slot.missing) +
           ". Reinstall rvffs, or start it with --asset-dir=DIR naming a directory that holds its files.";
}

void html_page(web_context& web, const request_target& target, const std::string& asked, web_response* response)
{
    // A recording's address with a trailing slash (as a folder is written)
    // is the recording's page.
    std::string p = asked;
    // The size check keeps "/" itself from being cut to an empty path. A folder keeps its slash,
    // since only a name that is a recording without it is changed.
    if (p.size() > 1 && p.back() == '/' && names_recording(*web.state, p.substr(0, p.size() - 1)))
        p.pop_back();
    char from_text[form_value_size];
    size_t from = 0;
    // from_text is set only when the variable is found, so it must not be read otherwise. Text
    // that is no number gives 0, the start.
    if (target.has_query && find_form_var(target.query, "from", from_text))
        from = std::strtoull(from_text, nullptr, 10);
    std::string body;
    int status = build_page_body(*web.state, p, from, &body);
    response->headers.emplace_back("Content-Type", "text/html");
    response->headers.emplace_back("Cache-Control", no_cache);
    if (!load_resource(web.page_template, page_template_name, web.state->settings.asset_dir)) {
        // html_note appends its own Content-Type and Cache-Control, so the ones added above must
        // go first or they would be sent twice.
        response->headers.clear();
        html_note(response, 500, missing_asset_note(web.page_template));
        return;
    }
    response->status = status;
    std::string path = html_escape(p);
    std::string source = html_escape(web.state->settings.rvf_path);
    std::string version = html_escape(rvffs_version);
    // The order is the template's argument order, with the path given twice. The body is already
    // markup and is not escaped again. These are views into the local strings above, which must
    // live until fill_template returns.
    const std::string_view args[] = {path, source, path, body, version};
    response->body = fill_template(web.page_template.text, args, std::size(args));
}

// The recording named by the form variable "recording" (its path as the
// page shows it): its own settings as JSON, or a change of them.
void answer_recording_settings(web_context& web, const web_request& request, const request_target& target,
                               bool change, web_response* response)
{
    response->headers.emplace_back("Content-Type", "application/json");
    char asked[form_value_size];
    std::string p, container;
    // The query is searched before the body, so it wins when both name a recording. If neither
    // does, asked stays unset and the next condition does not read it.
    bool found = (target.has_query && find_form_var(target.query, "recording", asked)) ||
                 find_form_var(request.body, "recording", asked);
    if (found && normalise_request_path(byte_view{reinterpret_cast<const uint8_t*>(asked), std::strlen(asked)}, &p))
        container = recording_of_request(*web.state, p);
    // One test covers a missing variable, a path that cannot be normalised and a path that belongs
    // to no recording, since each leaves container empty.
    if (container.empty()) {
        response->status = 404;
        response->body = "{\"success\": false, \"error\": \"no such recording\"}";
        return;
    }
    // An empty string from apply_recording_form means success. A change then falls through to the
    // same JSON as a plain query, so the client sees the settings as they now stand.
    if (change) {
        std::string refused = apply_recording_form(*web.state, container, target.query, target.has_query, request.body);
        if (!refused.empty()) {
            response->status = 400;
            response->body = "{\"success\": false, \"error\": \"" + json_escaped(refused) + "\"}";
            return;
        }
    }
    response->body = recording_settings_json(*web.state, p, container);
}

void dispatch_path(web_context& web, const web_request& request, const request_target& target, const std::string& p,
                   web_response* response)
{
    if (p == "/get_value") {
        response->headers.emplace_back("Content-Type", "application/json");
        response->body = settings_json(web.state->settings);
    } else if (p == "/set_value") {
        // An empty string means the change was accepted. On a refusal the function returns before
        // the kernel is told, and the text goes back to the client as the reason.
        std::string refused = apply_form_vars(web.state->settings, target.query, target.has_query, request.body);
        if (!refused.empty()) {
            response->status = 400;
            response->headers.emplace_back("Content-Type", "application/json");
            response->body = "{\"success\": false, \"error\": \"" + json_escaped(refused) + "\"}";
            return;
        }
        // What the kernel keeps from before the change belongs to nodes that
        // new opens no longer reach: the names that lead to them go now, the
        // frames' pages in the background.
        kernel_pages_settings_changed(web.state->kernel);
        response->body = "{\"success\": true}";
    } else if (p == "/recording_value" || p == "/set_recording_value") {
        answer_recording_settings(web, request, target, p == "/set_recording_value", response);
    } else if (p == "/jquery-1.12.0.min.js") {
        if (load_resource(web.script_library, script_library_name, web.state->settings.asset_dir)) {
            response->headers.emplace_back("Content-Type", "text/javascript");
            response->body = web.script_library.text;
        } else {
            // The note goes out as plain text, so the missing file's name needs no HTML escaping
            // here, unlike in missing_asset_note.
            response->status = 500;
            response->headers.emplace_back("Content-Type", "text/plain");
            response->body = "A file of the program is missing: " + web.script_library.missing + ".\n";
        }
    } else if (has_suffix(p.c_str(), "_ROWDATA.html")) {
        // "/x.rvf_ROWDATA.html" has 19 characters and the suffix 13, so the first 6, "/x.rvf", are
        // looked up. The suffix test above guarantees that the subtraction cannot wrap.
        response->status = build_row_data(*web.state, p.substr(0, p.size() - row_data_suffix.size()), &response->body);
        if (response->status != 200)
            response->body.clear();
    } else if (has_suffix(p.c_str(), "_PREVIEW.gif") || is_picture_request(p)) {
        // Only the path is stored. The caller must pass it to answer_preview, which sets the
        // status and adds the image.
        response->preview = p;
    } else {
        html_page(web, target, p, response);
    }
}

}  // namespace

void dispatch_request(web_context& web, const web_request& request, web_response* response)
{
    *response = web_response();
    request_target target = split_request_target(request.target);
    std::string p;
    bool path_ok = normalise_request_path(target.path, &p);
    // p is meaningful only when normalising succeeded, hence path_ok first. The access check still
    // comes before the 400 below, so a client without access gets the refusal whatever its path
    // looks like.
    access_decision access = decide_access(web.access, request, target,
                                            path_ok && (p == "/set_value" || p == "/set_recording_value"));
    if (access.verdict != access_verdict::allow && access.verdict != access_verdict::redirect) {
        refuse(web, access.verdict, response);
        return;
    }
    if (!path_ok) {
        response->status = 400;
        return;
    }
    try {
        if (access.verdict == access_verdict::redirect) {
            redirect_without_token(web, target, p, response);
            return;
        }
        dispatch_path(web, request, target, p, response);
        // A GET or HEAD with the token in its query was redirected above, so this serves the other
        // requests that brought it there, such as a settings change by POST.
        if (access.set_cookie)
            response->headers.emplace_back("Set-Cookie", token_cookie(web.access));
    } catch (const std::bad_alloc&) {
        *response = web_response();
        // The response was emptied first, so no half-built body or header goes out with the error.
        response->status = 500;
    }
}

// The preview goes through the rendered-file cache like a file-system read
// of the same path. The entry is marked idle again on every path, also when
// it holds no data, so that web requests never pin cache entries.
void answer_preview(mount_state& ms, const std::string& p, web_response* response)
{
    // The early returns below rely on this status: 404 until a recording is found, then 500 until
    // the image is copied. Headers already in the response are kept.
    response->status = 404;
    if (is_picture_request(p)) {
        answer_picture(ms, p, response);
        return;
    }
    // The slash is required here but not in dispatch_path, so "/x_PREVIEW.gif" gets this far and
    // is answered with 404.
    if (!has_suffix(p.c_str(), "/_PREVIEW.gif"))
        return;
    heap_text container(find_container(ms, p.c_str()));
    struct stat st;
    if (!container || stat(container.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::string real(container.get());
    // The check is made on the directory that holds the file: for "/data/a/b.rvf" that is
    // "/data/a".
    if (!directory_inside_source(ms, real.substr(0, real.rfind('/'))))
        return;
    recording_ref rec = recording_get(ms.recordings, container.get());
    response->status = 500;
    if (!rec)
        return;
    render_job job = render_job_now(ms, rec.get(), 0, "");
    // The same key as a file-system read of the preview: a recording replaced
    // under its name is not answered with its old preview.
    std::string key = rendering_key(p, no_generation, recording_fingerprint(*rec));
    int created;
    // Held for the copy only: no open file pins it.
    rendering* entry =
        cache_get(ms.renderings, key, [&](rendering& out) { return produce_gif_preview(out, job); }, &created, false);
    if (!entry)
        return;
    // The flag is read with acquire order before the data, so the bytes are not looked at ahead of
    // it. An entry that is not ready or has no data leaves the status at 500.
    if (entry->ready.load(std::memory_order_acquire) && entry->data) {
        // A failed allocation is caught here rather than passed on, because cache_unhold below
        // must still run. The status is set last, so it stays 500 in that case.
        try {
            response->body.assign(reinterpret_cast<const char*>(entry->data.get()), entry->data.size);
            response->headers.emplace_back("Content-Type", "image/gif");
            response->status = 200;
        } catch (const std::bad_alloc&) {
            response->body.clear();
        }
    }
    // Gives back the hold that cache_get took. The entry's data must not be used after this, which
    // is why the body is a copy.
    cache_unhold(ms.renderings, entry);
}
