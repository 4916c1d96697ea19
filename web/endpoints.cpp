#include "web/endpoints.h"

#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/render_cache.h"
#include "render/render_job.h"
#include "web/html.h"
#include "web/page_template.h"
#include "web/pages.h"
#include "web/request_path.h"
#include "web/resources.h"
#include "web/same_origin.h"
#include "web/settings_values.h"

#include <cstdlib>
#include <iterator>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view row_data_suffix = "_ROWDATA.html";
constexpr const char* no_cache = "max-age=0, post-check=0, pre-check=0, no-store, no-cache, must-revalidate";

void set_value(web_context& web, const web_request& request, const request_target& target, web_response* response)
{
    if (is_cross_origin(request.host, request.origin, request.referer)) {
        response->status = 403;
        response->body = "{\"success\": false}";
        return;
    }
    apply_form_vars(web.state->settings, target.query, target.has_query, request.body);
    response->body = "{\"success\": true}";
}

// The preview goes through the rendered-file cache like a file-system read
// of the same path. The entry is marked idle again on every path, also when
// it holds no data, so that web requests never pin cache entries.
void gif_preview(web_context& web, const std::string& p, web_response* response)
{
    mount_state& ms = *web.state;
    render_job job;
    job.state = &ms;
    job.settings = settings_take_snapshot(ms.settings);
    char* container = find_container(ms, p.c_str());
    if (container) {
        job.rec = recording_get(ms.recordings, container);
        std::free(container);
    }
    if (!job.rec)
        return;
    int created;
    image_buffer* entry = cache_get(ms.renderings, p.c_str(), produce_gif_preview, &job, &created);
    if (!entry)
        return;
    if (entry->ready.load(std::memory_order_acquire) && entry->data) {
        try {
            response->body.assign(reinterpret_cast<const char*>(entry->data), entry->data_size);
            response->headers.emplace_back("Content-Type", "image/gif");
        } catch (const std::bad_alloc&) {
            response->body.clear();
            response->status = 500;
        }
    }
    cache_release(ms.renderings, p.c_str());
    cache_unhold(ms.renderings, entry);
}

void html_page(web_context& web, const std::string& p, web_response* response)
{
    std::string body = build_page_body(*web.state, p);
    response->headers.emplace_back("Content-Type", "text/html");
    response->headers.emplace_back("Cache-Control", no_cache);
    if (!load_resource(web.page_template, page_template_name))
        return;
    std::string path = html_escape(p);
    std::string source = html_escape(web.state->settings.rvf_path);
    const std::string_view args[] = {path, source, path, body, "UNKNOWN", "UNKNOWN"};
    response->body = fill_template(web.page_template.text, args, std::size(args));
}

void dispatch_path(web_context& web, const web_request& request, const request_target& target, const std::string& p,
                   web_response* response)
{
    if (p == "/get_value") {
        response->headers.emplace_back("Content-Type", "application/json");
        response->body = settings_json(web.state->settings);
    } else if (p == "/set_value") {
        set_value(web, request, target, response);
    } else if (p == "/jquery-1.12.0.min.js") {
        if (load_resource(web.script_library, script_library_name)) {
            response->headers.emplace_back("Content-Type", "text/javascript");
            response->body = web.script_library.text;
        }
    } else if (has_suffix(p.c_str(), "_ROWDATA.html")) {
        build_row_data(*web.state, p.substr(0, p.size() - row_data_suffix.size()), &response->body);
    } else if (has_suffix(p.c_str(), "_PREVIEW.gif")) {
        gif_preview(web, p, response);
    } else {
        html_page(web, p, response);
    }
}

}  // namespace

void dispatch_request(web_context& web, const web_request& request, web_response* response)
{
    *response = web_response();
    request_target target = split_request_target(request.target);
    std::string p;
    if (!normalise_request_path(target.path, &p)) {
        response->status = 400;
        return;
    }
    try {
        dispatch_path(web, request, target, p, response);
    } catch (const std::bad_alloc&) {
        *response = web_response();
        response->status = 500;
    }
}
