// The request dispatcher of the web interface: five fixed endpoints (the
// settings as JSON, a settings change, the script library, the row data of
// a recording, the GIF preview of a recording) and the HTML page for every
// other path. It works on a plain request record, so the HTTP library's
// glue (web_server.cpp) only copies bytes in and out.
#pragma once

#include "base/byte_view.h"
#include "web/resources.h"

#include <string>
#include <utility>
#include <vector>

struct web_request {
    byte_view target;               // the request target as received
    byte_view body;
    const char* host = nullptr;     // header values, nullptr when absent
    const char* origin = nullptr;
    const char* referer = nullptr;
};

struct web_response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct mount_state;

// What the dispatcher works with: the mount's state and the two resource
// files, loaded on first use.
struct web_context {
    mount_state* state = nullptr;
    resource_slot page_template;    // "html_template.html"
    resource_slot script_library;   // "jquery-1.12.0.min.js"
};

void dispatch_request(web_context& web, const web_request& request, web_response* response);
