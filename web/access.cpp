/*
 * Decides whether one web request may go on, working from the request's own text and a small
 * policy record. make_access_policy turns the settings into that record, and decide_access applies
 * it: the Host header first, then the token from query, header or cookie, then method and origin
 * when settings would change. The first check that fails fixes the verdict, and the later ones are
 * not run. The last functions serve a first visit: they strip the token from the query and build
 * the cookie that carries it from then on.
 */
#include "web/access.h"

#include "settings/settings.h"
#include "web/access_token.h"
#include "web/listen_address.h"
#include "web/same_origin.h"
#include "web/url_codec.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>

namespace {

std::string_view view_of(byte_view bytes)
{
    return {reinterpret_cast<const char*>(bytes.data), bytes.size};
}

// Calls `each` with the decoded value of every `token` pair of the query
// until it returns true.
template <typename F>
bool any_query_token(byte_view query, F each)
{
    std::string_view rest = view_of(query);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        // The name is compared undecoded, just as query_without_token compares it, so a pair
        // accepted here is also one that the redirect drops.
        if (eq == std::string_view::npos || pair.substr(0, eq) != token_query_name)
            continue;
        std::string_view raw = pair.substr(eq + 1);
        std::string value;
        url_decode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, true, &value);
        if (each(value))
            return true;
    }
    return false;
}

// True when one of the cookie header's cookies of that name holds the token.
bool cookie_holds_token(const char* cookie, std::string_view name, std::string_view token)
{
    if (!cookie)
        return false;
    std::string_view rest(cookie);
    bool found = false;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos || item.substr(0, eq) != name)
            continue;
        std::string_view value = item.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // tokens_equal stands left of the || so that it runs for every cookie of this name, even
        // after a match.
        found = tokens_equal(value, token) || found;
    }
    return found;
}

bool same_port(std::string_view given, const std::string& port)
{
    // At most five digits keep std::stoul in range, so an overlong port in a Host header cannot
    // make it throw. Comparing numbers lets 08000 match 8000.
    if (given.empty() || given.size() > 5 || given.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    unsigned long a = std::stoul(std::string(given)), b = std::stoul(port);
    return a == b;
}

bool is_loopback_v4(const struct in_addr& a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

access_policy make_access_policy(const settings_record& settings)
{
    access_policy policy;
    policy.token = settings.web_token;
    listen_address address;
    std::string error;
    // When the setting cannot be parsed the port stays empty, and host_is_allowed then refuses
    // every request. A bare port leaves the host empty, so only loopback names pass.
    if (parse_listen_address(settings.port, &address, &error)) {
        policy.port = address.port;
        if (address.host_given) {
            policy.host = address.host;
            policy.any_address = is_wildcard_host(address.host);
        }
    }
    return policy;
}

bool host_is_allowed(const access_policy& policy, const char* host)
{
    if (!host || policy.port.empty())
        return false;
    // A Host header without a port means HTTP's default, so "localhost" passes only when the
    // server listens on port 80.
    std::string_view h(host), name, port = "80";
    bool bracketed = !h.empty() && h.front() == '[';
    if (bracketed) {
        size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        // For "[::1]:8080" close is 4, so the name is the three characters "::1", what follows is
        // ":8080" and the port becomes "8080".
        name = h.substr(1, close - 1);
        std::string_view after = h.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
        }
    } else {
        size_t colon = h.find(':');
        // Two different colon positions mean a bare IPv6 address, where name and port cannot be
        // told apart. Without a colon both searches give npos, and the whole text is the name.
        if (colon != h.rfind(':'))
            return false;
        name = h.substr(0, colon);
        if (colon != std::string_view::npos)
            port = h.substr(colon + 1);
    }
    if (name.empty() || !same_port(port, policy.port))
        return false;
    std::string n(name);
    struct in_addr v4;
    struct in6_addr v6;
    bool is_v4 = !bracketed && inet_pton(AF_INET, n.c_str(), &v4) == 1;
    bool is_v6 = bracketed && inet_pton(AF_INET6, n.c_str(), &v6) == 1;
    if (bracketed && !is_v6)
        return false;
    if (strcasecmp(n.c_str(), "localhost") == 0 || (is_v4 && is_loopback_v4(v4)) ||
        (is_v6 && IN6_IS_ADDR_LOOPBACK(&v6)))
        return true;
    if (!policy.host.empty() && strcasecmp(n.c_str(), policy.host.c_str()) == 0)
        return true;
    // On a wildcard address only literal IP addresses are accepted in addition: a literal cannot
    // be pointed elsewhere through DNS, while a name can.
    return policy.any_address && (is_v4 || is_v6);
}

access_decision decide_access(const access_policy& policy, const web_request& request,
                              const request_target& target, bool changes_settings)
{
    access_decision d;
    if (!host_is_allowed(policy, request.host)) {
        d.verdict = access_verdict::foreign_host;
        return d;
    }
    const std::string& token = policy.token;
    if (!token.empty()) {
        bool in_query = target.has_query &&
                        any_query_token(target.query, [&](const std::string& v) { return tokens_equal(v, token); });
        bool in_header = request.token_header && tokens_equal(request.token_header, token);
        if (!in_query && !in_header && !cookie_holds_token(request.cookie, token_cookie_name(policy), token)) {
            d.verdict = access_verdict::no_token;
            return d;
        }
        d.set_cookie = in_query;
    }
    bool is_get = request.method && (std::strcmp(request.method, "GET") == 0 || std::strcmp(request.method, "HEAD") == 0);
    // A settings change returns from this block even when its token came in the query, so it is
    // never redirected: the browser would follow with a GET and lose the form body.
    if (changes_settings) {
        if (!request.method || std::strcmp(request.method, "POST") != 0)
            d.verdict = access_verdict::wrong_method;
        else if (is_cross_origin(request.host, request.origin, request.referer))
            d.verdict = access_verdict::cross_origin;
        return d;
    }
    if (d.set_cookie && is_get)
        d.verdict = access_verdict::redirect;
    return d;
}

std::string query_without_token(byte_view query)
{
    std::string out;
    std::string_view rest = view_of(query);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // A pair without "=" is compared whole, so a bare "token" goes too. "a=1&&token=x&b=2"
        // becomes "a=1&b=2".
        if (pair.empty() || pair.substr(0, pair.find('=')) == token_query_name)
            continue;
        if (!out.empty())
            out.push_back('&');
        // "%" counts as allowed, so existing escapes are not encoded twice. Line breaks are not,
        // which keeps the query from splitting the Location header.
        percent_encode(pair, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }, &out);
    }
    return out;
}

std::string token_cookie_name(const access_policy& policy)
{
    return token_cookie_prefix + policy.port;
}

std::string token_cookie(const access_policy& policy)
{
    return token_cookie_name(policy) + "=" + policy.token + "; HttpOnly; SameSite=Strict; Path=/";
}
