// The plain request and response records of the web interface: the HTTP
// library's glue (web_server.cpp) copies bytes in and out of them, so the
// access checks and the dispatcher are testable without HTTP.
#pragma once

#include "base/byte_view.h"

#include <string>
#include <utility>
#include <vector>

struct web_request {
    byte_view target;                   // the request target as received
    byte_view body;
    const char* method = nullptr;       // "GET", "POST", ...
    const char* host = nullptr;         // header values, nullptr when absent
    const char* origin = nullptr;
    const char* referer = nullptr;
    const char* cookie = nullptr;
    const char* token_header = nullptr; // X-RVFFS-Token
};

struct web_response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Not empty for a GIF preview still to be produced (by answer_preview,
    // which the server runs off the web thread): the preview's request path.
    std::string preview;
};
