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

// The real path of a normalised request path.
std::string request_real_path(const mount_state& ms, const std::string& p);

// True when P ends in ".RVF" (ignoring case) and its real path is a regular
// file: only then do the row data and the recording page read it (and write
// its index file beside it).
bool names_recording(const mount_state& ms, const std::string& p);

// The page body for P: the page of one recording when P names one,
// otherwise the table of the directory P (empty when it cannot be listed).
std::string build_page_body(mount_state& ms, const std::string& p);

// The cells of the table row of recording Q: its link, the preview image
// placeholder and the metadata cells. False when Q names no recording.
bool build_row_data(mount_state& ms, const std::string& q, std::string* out);

// Appends the metadata cells of recording Q: frames and audio always, the
// others when the metadata of frame 0 can be collected.
void build_row_cells(mount_state& ms, const std::string& q, fragment& f);
