/*
 * Cuts a raw request target at its first "?" and reduces the path to one canonical spelling.
 * Decoding comes before the split into segments, so "%2F" separates and "%2e%2e" climbs just like
 * their plain forms. For example "/a//b/../c/" keeps a and b, drops b at "..", keeps c and yields
 * "/a/c/".
 */
#include "web/request_path.h"

#include "web/url_codec.h"

#include <vector>

namespace {

bool is_separator(char c)
{
    return c == '/';
}

}  // namespace

request_target split_request_target(byte_view target)
{
    request_target t;
    for (size_t i = 0; i < target.size; i++) {
        if (target.at_or(i, 0) == '?') {
            t.path = target.sub(0, i);
            t.query = target.sub(i + 1);
            t.has_query = true;
            return t;
        }
    }
    t.path = target;
    return t;
}

bool normalise_request_path(byte_view raw_path, std::string* out)
{
    std::string decoded;
    url_decode(raw_path, false, &decoded);
    if (decoded.find('\0') != std::string::npos)
        return false;

    // Segments as [start, end) ranges of `decoded`.
    std::vector<std::pair<size_t, size_t>> kept;
    bool ends_as_directory = false;
    size_t i = 0, n = decoded.size();
    while (i < n) {
        while (i < n && is_separator(decoded[i]))
            i++;
        if (i == n) {
            ends_as_directory = true;
            break;
        }
        size_t start = i;
        while (i < n && !is_separator(decoded[i]))
            i++;
        size_t len = i - start;
        bool dot = len == 1 && decoded[start] == '.';
        bool dotdot = len == 2 && decoded[start] == '.' && decoded[start + 1] == '.';
        // With nothing kept, ".." is simply dropped, so "/../x" gives "/x".
        if (dotdot && !kept.empty())
            kept.pop_back();
        if (!dot && !dotdot)
            kept.emplace_back(start, i);
        // Overwritten by each segment, so the last one decides: "/a/b/.." gives "/a/".
        ends_as_directory = dot || dotdot;
    }

    out->clear();
    out->push_back('/');
    for (size_t k = 0; k < kept.size(); k++) {
        if (k > 0)
            out->push_back('/');
        out->append(decoded, kept[k].first, kept[k].second - kept[k].first);
    }
    // The root already ends in "/", so adding another would give "//".
    if (ends_as_directory && !kept.empty())
        out->push_back('/');
    return true;
}
