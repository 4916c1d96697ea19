// Where the program's own files (the web page and its script, focus-pixel
// maps) are found: a directory the command line names (--asset-dir), then
// the directory the process started in, but only when the process's own
// user owns it and the file and nobody else may write to either (a file
// planted in a shared directory is never taken for ours), then share/rvffs
// beside the running program (a build tree), ../share/rvffs (an installed
// prefix, or a package unpacked anywhere), and the share directory of the
// configured prefix.
#pragma once

#include <string>
#include <vector>

// The installed directories, in that order, without a trailing "/".
[[nodiscard]] std::vector<std::string> installed_asset_directories();

// The directory the process started in (taken before the FUSE library may
// change to "/"); empty when it could not be read.
[[nodiscard]] const std::string& startup_directory();

// Opens the asset `name` for reading, without blocking and close-on-exec:
// NAMED/SUB/NAME when `named` is not empty, then NAME in `work_dir` (the
// start-up directory, or "." for the current one) under the rule above,
// then DIR/SUB/NAME for each installed directory (SUB may be empty). With
// `regular`, only a regular file is taken (otherwise the reader of a file
// of another kind sees its reads fail, and never waits: the descriptor does
// not block). Returns the descriptor with its path in *path, or −ENOENT;
// *looked_in lists the directories tried, separated by ":".
[[nodiscard]] int open_asset(const std::string& named, const std::string& work_dir, const char* sub, const char* name,
                             bool regular, std::string* path, std::string* looked_in);
