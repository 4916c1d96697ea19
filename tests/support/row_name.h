// Names for the rows of parameterised tests, so that a failing row says which
// case it is: gtest takes letters, digits and underscores only, so the fields
// of a row are written out and every run of other characters becomes one
// underscore. row_name("127.0.0.1:8000", true) gives "127_0_0_1_8000_true".
#pragma once

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace row_name_detail {

inline void append_text(std::string& out, std::string_view text)
{
    if (text.empty()) {
        text = "empty";
    }
    bool gap = !out.empty();
    for (char c : text) {
        const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!word) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += '_';
            gap = false;
        }
        out += c;
    }
}

inline void append_field(std::string& out, const char* text)
{
    append_text(out, text ? std::string_view(text) : std::string_view("null"));
}
inline void append_field(std::string& out, std::string_view text) { append_text(out, text); }
inline void append_field(std::string& out, const std::string& text) { append_text(out, text); }

template <typename T>
void append_field(std::string& out, const std::optional<T>& value)
{
    if (value) {
        append_field(out, *value);
    } else {
        append_text(out, "none");
    }
}

template <typename T>
    requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void append_field(std::string& out, T value)
{
    if constexpr (std::is_same_v<T, bool>) {
        append_text(out, value ? "true" : "false");
    } else if constexpr (std::is_enum_v<T>) {
        append_text(out, std::to_string(static_cast<long long>(value)));
    } else {
        // A minus sign would vanish with the other punctuation.
        std::ostringstream text;
        bool negative = false;
        if constexpr (std::is_signed_v<T>) {
            negative = value < 0;
        }
        if (!negative) {
            text << +value;
        } else if constexpr (std::is_integral_v<T>) {
            text << "minus" << -static_cast<long long>(value);
        } else {
            text << "minus" << -value;
        }
        append_text(out, text.str());
    }
}

} // namespace row_name_detail

template <typename... Fields>
std::string row_name(const Fields&... fields)
{
    std::string out;
    (row_name_detail::append_field(out, fields), ...);
    return out;
}
