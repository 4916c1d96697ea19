// The request dispatcher of the web interface: the access checks first
// (access.h), then five fixed endpoints (the settings as JSON, a settings
// change, the script library, the row data of a recording, the GIF preview
// of a recording) and the HTML page for every other path. It works on plain
// request records (web_request.h).
#pragma once

#include "web/access.h"
#include "web/resources.h"
#include "web/web_request.h"

#include <string>

struct mount_state;

// What the dispatcher works with: the mount's state, who may ask, and the
// two resource files, loaded on first use.
struct web_context {
    mount_state* state = nullptr;
    access_policy access;
    std::string token_file;         // where the token is kept, for the refusal page; empty when nowhere
    resource_slot page_template;    // "html_template.html"
    resource_slot script_library;   // "jquery-1.12.0.min.js"
};

// Answers one request. A GIF preview is left to answer_preview: the answer
// then names it in response->preview (with the access headers set).
void dispatch_request(web_context& web, const web_request& request, web_response* response);

// The answer to a preview request of path P: 200 with the GIF, 404 when P
// is not the preview of a recording, 500 when the preview cannot be made.
// Uses only the mount state's own locked caches, so it may run on any thread.
void answer_preview(mount_state& ms, const std::string& p, web_response* response);
