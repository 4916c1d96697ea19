// The same-origin test of requests that change settings. A page of another
// site can make the browser send requests to this server, but the browser
// then names that site in the Origin header (or, without it, the Referer).
#pragma once

// True when `origin` (or, when it is absent, `referer`) names a host:port
// other than `host`, the request's Host header; also when one of them is
// present but names no host, or the request has no Host header to compare
// with. A request with neither header (curl, scripts) is not cross-origin.
// Absent headers are nullptr. Host names compare ignoring case.
bool is_cross_origin(const char* host, const char* origin, const char* referer);
