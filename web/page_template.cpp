/*
 * Fills the template by position in a single pass. Inserted text is not scanned again, so a "%s"
 * inside a file name stays as it is; a lone "%" is copied.
 */
#include "web/page_template.h"

std::string fill_template(std::string_view text, const std::string_view* args, size_t count)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            if (next < count)
                out.append(args[next]);
            next++;
            i++;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out.push_back('%');
            i++;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
