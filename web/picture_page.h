// The colour picture of a recording's frame for the web page, and its facts.
//
//   /DIR/A.RVF/_PICTURE_000012.png          frame 12 with the recording's settings
//   /DIR/A.RVF/_PICTURE_000012_before.png   frame 12 with every correction off
//   /DIR/A.RVF/_PICTURE_000012.json         the raw histogram of frame 12 (with
//                                           the recording's settings) and the
//                                           recording's facts
//
// Frames are rendered through the rendered-file cache as the DNG of that
// frame is (so inside its memory budget), on the preview workers.
#pragma once

#include "web/web_request.h"

#include <string>

struct mount_state;

inline constexpr const char* picture_marker = "/_PICTURE_";
inline constexpr unsigned picture_max_width = 1280;

// True when `p` asks for a picture or its facts.
[[nodiscard]] bool is_picture_request(const std::string& p);

// Answers it: 200 with the PNG or the JSON, 404 when it names no frame of a
// recording, 500 when the frame cannot be rendered.
void answer_picture(mount_state& ms, const std::string& p, web_response* response);
