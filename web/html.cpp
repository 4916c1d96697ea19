/*
 * Escapes text for markup and collects page pieces in a buffer of limited size. A builder may set
 * `reserved`, then adds pieces, and ends with fragment_close, which spends that room on the tail.
 */
#include "web/html.h"

#include <cstdarg>
#include <cstdio>

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void fragment_add(fragment& f, std::string_view piece)
{
    if (f.cut)
        return;
    // Each subtraction runs only after the test before it has ruled out a result below zero. With
    // limit 100, 10 reserved and 85 held, a piece of 5 fits and one of 6 cuts.
    if (f.reserved > f.limit || f.text.size() > f.limit - f.reserved ||
        piece.size() > f.limit - f.reserved - f.text.size()) {
        f.cut = true;
        return;
    }
    f.text.append(piece);
}

void fragment_printf(fragment& f, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses `args` up; a text of 512 characters or more is formatted again from
    // this copy.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        fragment_add(f, std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    fragment_add(f, big);
}

void fragment_close(fragment& f, std::string_view tail)
{
    f.reserved = 0;
    // Lifted so that the tail can go in after a cut, then restored so that the cut stays visible.
    bool was_cut = f.cut;
    f.cut = false;
    fragment_add(f, tail);
    f.cut = f.cut || was_cut;
}
