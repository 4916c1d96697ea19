// The two files the web interface serves but does not contain: the page
// template and the script library. Each has a slot in the web interface's
// context that the web thread fills once, on the first request that needs
// it; only the web thread touches them, so the slots need no lock.
//
// A file is looked up in the working directory the process started in, then
// in the asset directory beside the executable (the build tree's
// share/rvffs, or <prefix>/share/rvffs of an installed tree), then in the
// installed asset directory; so the page works whatever directory the system
// is started from, also after the FUSE library has moved to "/".
#pragma once

#include <string>

struct resource_slot {
    std::string text;
    bool loaded = false;
};

constexpr const char* page_template_name = "html_template.html";
constexpr const char* script_library_name = "jquery-1.12.0.min.js";

// Fills the slot from the file on first use; true when it holds the text.
bool load_resource(resource_slot& slot, const char* file_name);
