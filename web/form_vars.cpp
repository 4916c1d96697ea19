/*
 * Walks the text pair by pair, splitting at "&" before anything is decoded, so an encoded "%26"
 * stays part of its value. Names are compared as they arrive, without decoding.
 */
#include "web/form_vars.h"

#include "web/url_codec.h"

#include <cstring>
#include <string>

namespace {

char lower(uint8_t c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The "=" must follow the name at once: "from" matches neither "fromage=1" nor a bare "from".
bool name_matches(byte_view text, size_t at, const char* name, size_t name_len)
{
    if (!text.has(at, name_len + 1) || text.at_or(at + name_len, 0) != '=')
        return false;
    for (size_t k = 0; k < name_len; k++) {
        if (lower(text.at_or(at + k, 0)) != lower(static_cast<uint8_t>(name[k])))
            return false;
    }
    return true;
}

}  // namespace

bool find_form_var(byte_view text, const char* name, char (&value)[form_value_size])
{
    value[0] = 0;
    size_t name_len = std::strlen(name);
    for (size_t at = 0; at < text.size;) {
        size_t end = at;
        while (end < text.size && text.at_or(end, 0) != '&')
            end++;
        if (name_matches(text, at, name, name_len)) {
            std::string decoded;
            // In "from=500&x=1", `at` is 0 and `end` is 8, so the value starts at 5 and has 8 - 0
            // - 4 - 1 = 3 characters.
            url_decode(text.sub(at + name_len + 1, end - at - name_len - 1), true, &decoded);
            // The search ends here; a later pair of the same name is not tried.
            if (decoded.size() >= form_value_size)
                return false;
            std::memcpy(value, decoded.data(), decoded.size());
            value[decoded.size()] = 0;
            return true;
        }
        at = end + 1;
    }
    return false;
}
