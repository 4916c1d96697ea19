// libFuzzer target over what a web request brings: the request target (cut
// at "?", URL-decoded and normalised) and the form variables of its query
// and body, with their conversion into the settings.
//
// Input: the request target, optionally followed by "\n" and a form body.
// Every normalised path must start with "/", hold no empty, "." or ".."
// segment (a backslash is an ordinary character), and normalise to itself
// again. Seeds in
// fuzz/corpus/web_request/.
#include "settings/settings.h"
#include "web/form_vars.h"
#include "web/request_path.h"
#include "web/settings_values.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const names[] = {"fps", "deflicker", "name_scheme", "badpix", "chroma_smooth", "stripes",
                             "fix_pattern_noise", "dual_iso", "hdr_interpolation_method",
                             "hdr_no_alias_map", "hdr_no_fullres", "x"};

void check_normalised(const std::string& p)
{
    if (p.empty() || p[0] != '/' || p.find("//") != std::string::npos)
        std::abort();
    for (size_t at = 1; at < p.size();) {
        size_t end = p.find('/', at);
        if (end == std::string::npos)
            end = p.size();
        std::string segment = p.substr(at, end - at);
        if (segment == "." || segment == "..")
            std::abort();
        at = end + 1;
    }
    std::string again;
    byte_view v = {reinterpret_cast<const uint8_t*>(p.data()), p.size()};
    // A "%" in the path decodes again, so only paths without one are fixed points.
    if (p.find('%') == std::string::npos && (!normalise_request_path(v, &again) || again != p))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    byte_view input = {data, size};
    const void* newline = size ? std::memchr(data, '\n', size) : nullptr;
    size_t cut = newline ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - data) : size;
    byte_view body = newline ? input.sub(cut + 1) : byte_view{data + size, 0};
    request_target t = split_request_target(input.sub(0, cut));

    std::string p;
    if (normalise_request_path(t.path, &p))
        check_normalised(p);

    for (const char* name : names) {
        char value[form_value_size];
        if (find_form_var(t.query, name, value) && std::strlen(value) >= form_value_size)
            std::abort();
        find_form_var(body, name, value);
    }
    settings_record settings;
    (void)apply_form_vars(settings, t.query, t.has_query, body);
    settings_json(settings);
    return 0;
}
