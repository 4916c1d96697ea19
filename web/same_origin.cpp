#include "web/same_origin.h"

#include <string_view>
#include <strings.h>

namespace {

// The host:port of an absolute URL "scheme://host:port/...", without any
// user information; empty when the text is no such URL.
std::string_view authority_of(std::string_view url)
{
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return {};
    std::string_view rest = url.substr(scheme_end + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

bool is_cross_origin(const char* host, const char* origin, const char* referer)
{
    const char* source = origin ? origin : referer;
    if (!source)
        return false;
    if (!host || !*host)
        return true;
    std::string_view authority = authority_of(source);
    std::string_view h(host);
    return authority.empty() || authority.size() != h.size() ||
           strncasecmp(authority.data(), h.data(), h.size()) != 0;
}
