// libFuzzer target over the headers a request brings to the access check:
// the Host header, the cookie header, the token header and the query of the
// target, against a policy with a token on port 8000.
//
// Input: up to five lines: the request target, the Host value, the Cookie
// value, the X-RVFFS-Token value and the Origin value (a missing line is an
// absent header). A Host that is let in ends in port 8000; a request let in
// carries the token in one of its three places; the address a first visit
// is sent on to holds only printable bytes and no fragment. Seeds in
// fuzz/corpus/web_access/.
#include "web/access.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* token = "0123456789abcdef0123456789abcdef";

bool port_is_8000(const std::string& host)
{
    size_t colon = host.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string port = host.substr(colon + 1);
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(port) == 8000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    lines.push_back(line);
    lines.resize(5);
    auto field = [&](size_t k) { return k < lines.size() && !lines[k].empty() ? lines[k].c_str() : nullptr; };

    access_policy policy;
    policy.token = token;
    policy.port = "8000";
    const std::string& target = lines[0];
    web_request request;
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    request.method = "GET";
    request.host = field(1);
    request.cookie = field(2);
    request.token_header = field(3);
    request.origin = field(4);
    request_target t = split_request_target(request.target);

    if (host_is_allowed(policy, request.host) && !port_is_8000(request.host))
        std::abort();
    for (bool changes : {false, true}) {
        access_decision d = decide_access(policy, request, t, changes);
        bool let_in = d.verdict != access_verdict::foreign_host && d.verdict != access_verdict::no_token;
        bool holds = (request.token_header && std::strcmp(request.token_header, token) == 0) ||
                     (request.cookie && std::strstr(request.cookie, token)) || d.set_cookie;
        if (let_in && !holds)
            std::abort();
        if (d.set_cookie && target.find("token=") == std::string::npos)
            std::abort();
    }
    std::string rest = query_without_token(t.query);
    for (char c : rest) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '#')
            std::abort();
    }
    return 0;
}
