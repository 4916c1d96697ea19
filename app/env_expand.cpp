/*
 * Copies the text from left to right in one pass, putting a variable's value in place of its
 * reference; inserted values are not scanned again.
 */
#include "app/env_expand.h"

#include <climits>
#include <cstdlib>

bool expand_env_refs(const std::string& text, std::string& out)
{
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            // Not a reference: keep the first "%" and look again from the second.
            out += '%';
            out.append(name);
            // The second "%" may open the next reference: in "50% %B%" with B set to x, " " is no
            // variable, the search resumes at index 4 and the result is "50% x".
            i = close;
        }
    }
    return out.size() < PATH_MAX;
}
