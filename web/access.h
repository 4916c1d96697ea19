// Who the web interface answers. Every request must reach the server by a
// name the owner uses (a loopback name or address, or the host given in
// --port=HOST:PORT, with the listening port), so that a page of another site
// whose name was pointed at this machine (DNS rebinding) is refused; and
// must carry the token (access_token.h) in the X-RVFFS-Token header, the
// rvffs_token_PORT cookie, or the `token` query parameter of a first visit,
// whose answer sets the cookie and sends the browser on to the same address
// without the parameter. Settings change only by POST, and never from a
// page of another origin.
#pragma once

#include "web/request_path.h"
#include "web/web_request.h"

#include <string>
#include <string_view>

struct settings_record;

struct access_policy {
    std::string token;          // empty: no token check
    std::string port;           // the listening port, decimal
    std::string host;           // the host named in --port=HOST:PORT (no brackets); empty for none
    bool any_address = false;   // listening on every interface: any IP address is a fine Host
};

// The policy of a mount: its token and the address its `port` setting names.
access_policy make_access_policy(const settings_record& settings);

enum class access_verdict {
    allow,
    redirect,           // a GET or HEAD with the token in its query: set the cookie, redirect without it
    foreign_host,       // 403
    no_token,           // 403
    wrong_method,       // 405: a settings change by anything but POST
    cross_origin,       // 403: a settings change from a page of another origin
};

struct access_decision {
    access_verdict verdict = access_verdict::allow;
    bool set_cookie = false;    // the token came in the query: the answer sets the cookie
};

// Cookies are kept per host, whatever the port: the cookie's name carries
// the port, so that two mounts on one machine each keep their own session.
constexpr const char* token_cookie_prefix = "rvffs_token_";
constexpr const char* token_header_name = "X-RVFFS-Token";
constexpr const char* token_query_name = "token";

// The decision for one request. `changes_settings` marks a request for the
// settings-change endpoint. The checks run in this order: Host, token,
// method, origin.
access_decision decide_access(const access_policy& policy, const web_request& request,
                              const request_target& target, bool changes_settings);

// True when a Host header value names this server: see the top of this file.
bool host_is_allowed(const access_policy& policy, const char* host);

// The query without its `token` parameters, the other pairs in their order;
// bytes that do not belong in a URL are percent-encoded.
std::string query_without_token(byte_view query);

// The name of the token's cookie for the listening port: rvffs_token_PORT.
std::string token_cookie_name(const access_policy& policy);

// The Set-Cookie value that hands the token to the browser.
std::string token_cookie(const access_policy& policy);
