/*
 * Converts between raw bytes and their percent-encoded form in a single pass each way, appending
 * to the caller's string without clearing it. Decoded output is not scanned again, so "%2541"
 * becomes "%41" and not "A".
 */
#include "web/url_codec.h"

namespace {

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Explicit ranges keep the result independent of the locale, unlike isalnum.
bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

void url_decode(byte_view text, bool plus_is_space, std::string* out)
{
    for (size_t i = 0; i < text.size; i++) {
        uint8_t c = text.at_or(i, 0);
        if (c == '%') {
            int hi = hex_value(text.at_or(i + 1, 0));
            int lo = hex_value(text.at_or(i + 2, 0));
            // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape cut off by the end of the text
            // fails here, and its "%" is copied unchanged.
            if (hi >= 0 && lo >= 0 && text.has(i + 1, 2)) {
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        } else if (c == '+' && plus_is_space) {
            out->push_back(' ');
            continue;
        }
        out->push_back(static_cast<char>(c));
    }
}

void percent_encode(std::string_view text, bool (*keep)(unsigned char), std::string* out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside `digits`;
        // unsigned, it gives "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out->push_back(ch);
        } else {
            out->push_back('%');
            out->push_back(digits[c >> 4]);
            out->push_back(digits[c & 15]);
        }
    }
}

std::string url_encode_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    percent_encode(path, [](unsigned char c) { return is_unreserved(c) || c == '/'; }, &out);
    return out;
}
