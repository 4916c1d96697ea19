// The HTML fragments of the web interface: the directory table, whose
// recordings start as placeholder rows that the page script fills one by
// one from their row-data addresses, the page of one recording, and the
// metadata cells of a recording's row. Request paths come normalised
// (request_path.h); the real path of a request path P is the source
// directory directly followed by P.
#pragma once

#include "web/html.h"

#include <string>

struct mount_state;

// A directory page lists at most this many recordings and folders; a longer
// directory is shown in pages of this size, each saying how many entries the
// others hold and linking to them.
constexpr size_t directory_page_entries = 5000;

// The real path of a normalised request path.
std::string request_real_path(const mount_state& ms, const std::string& p);

// True when the real path of a directory, with every symbolic link
// resolved, is the source directory or lies inside it: the pages never
// follow a link to a directory elsewhere.
bool directory_inside_source(const mount_state& ms, const std::string& real_dir);

// True when P ends in ".RVF" (ignoring case), its real path is a regular
// file (perhaps through a symbolic link to one, as the mount shows it) and
// the directory it is listed in lies inside the source directory: only then
// do the row data and the recording page read it (and write its index file
// beside it).
bool names_recording(const mount_state& ms, const std::string& p);

// The page body for P and its HTTP status: the page of one recording when P
// names one, otherwise the table of the directory P from its entry `from`
// on (200); a short note with 404 when P names neither (or a directory
// outside the source directory), 403 when the directory may not be read,
// 500 when it cannot be listed.
int build_page_body(mount_state& ms, const std::string& p, size_t from, std::string* out);

// The cells of the table row of recording Q: its link, the preview image
// placeholder and the metadata cells. The HTTP status: 200, 404 when Q names
// no recording, 500 when the recording cannot be opened.
int build_row_data(mount_state& ms, const std::string& q, std::string* out);

// Appends the metadata cells of recording Q: frames and audio always, the
// others when the metadata of frame 0 can be collected.
void build_row_cells(mount_state& ms, const std::string& q, fragment& f);
