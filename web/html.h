// HTML text for the pages: escaping of every name and metadata text that is
// placed into markup, and the fragment buffer the page builders write into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with &, <, > and the double quote replaced by their entities.
std::string html_escape(std::string_view text);

// A fragment of a page holds at most 65535 characters, unless its builder
// bounds it otherwise (a directory page bounds its number of rows). Pieces
// are added whole or not at all, so that a fragment that runs full is cut
// between two pieces, never inside a tag; once a piece has not fitted,
// nothing more is added, except the closing tail that `reserved` keeps room
// for.
constexpr size_t fragment_limit = 65535;

struct fragment {
    std::string text;
    size_t limit = fragment_limit;
    size_t reserved = 0;    // room kept for fragment_close
    bool cut = false;
};

void fragment_add(fragment& f, std::string_view piece);
__attribute__((format(printf, 2, 3))) void fragment_printf(fragment& f, const char* format, ...);

// Adds the closing tail (which the reserve was kept for) and gives the
// reserve up.
void fragment_close(fragment& f, std::string_view tail);
