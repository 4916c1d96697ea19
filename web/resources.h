// The two files the web interface serves but does not contain: the page
// template and the script library. Each has a slot in the web interface's
// context that the web thread fills once, on the first request that needs
// it; only the web thread touches them, so the slots need no lock.
//
// A file is looked up where base/asset_directories.h says: the directory
// --asset-dir names, the working directory the process started in only when
// it and the file belong to the process's user and nobody else may write to
// them, then the program's installed asset directories; so the page works
// whatever directory the system is started from, also after the FUSE
// library has moved to "/", and a file planted in a shared directory is
// never served as ours.
#pragma once

#include <string>

struct resource_slot {
    std::string text;
    bool loaded = false;
    std::string missing;            // after a failed load: which file, and where it was looked for
};

constexpr const char* page_template_name = "html_template.html";
constexpr const char* script_library_name = "jquery-1.12.0.min.js";

// Fills the slot from the file on first use; true when it holds the text.
// `asset_dir` is the directory the command line names, or empty.
bool load_resource(resource_slot& slot, const char* file_name, const std::string& asset_dir = {});
