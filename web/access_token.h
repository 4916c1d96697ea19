// The access token of the web interface. The interface has no login: like
// every local web interface of its kind, it answers only requests that carry
// a random token, which the process makes at start, prints once on standard
// error as part of the page's address, and keeps in a file that only its
// user can read (for scripts). `--web-token=VALUE` gives the token instead;
// `--web-token=` (empty) turns the check off on purpose.
#pragma once

#include <string>
#include <string_view>

struct settings_record;

// Bytes taken from the system's random source for a token (256 bits); the
// token is their lower-case hexadecimal text.
constexpr size_t token_random_bytes = 32;
constexpr size_t token_max_length = 256;

// A new token from getrandom(2); false when the random source fails.
[[nodiscard]] bool make_token(std::string* out);

// True when a token given on the command line can be used: 1 to 256
// characters, each a letter, a digit or one of "-._~", so that it goes into
// a URL, a cookie and a header as it is.
bool token_text_is_valid(std::string_view token);

// Compares a presented token with the expected one in time that depends
// only on the expected token's length, never on where they first differ.
bool tokens_equal(std::string_view given, std::string_view expected);

// Made once at start, before the process leaves the terminal: stores the
// token in settings.web_token (`given` when not nullptr, else a new one) and
// prints the page's address with it on standard error, or, for an empty
// `given`, a warning that the check is off. False (with a message) when no
// token can be made or the given one is unusable.
[[nodiscard]] bool web_access_prepare(settings_record& settings, const char* given);

// The directory of the token files: $XDG_RUNTIME_DIR/rvffs, or
// $HOME/.cache/rvffs when that variable is unset (or not an absolute path);
// empty when neither is known. The arguments are the variables' values
// (nullptr when unset); without HOME the user's home from the password
// database is used.
std::string token_file_directory(const char* runtime_dir, const char* home);

// Writes "TOKEN\n" into DIR/NAME so that only the process's user can read
// it, whatever the file-creation mask: DIR is created with mode 0700 (its
// parent too, when that is missing) and refused when it is not a directory
// of this user; the file is opened without following a symbolic link,
// created with mode 0600 and set to it. 0, or a negated errno (with a
// message).
[[nodiscard]] int write_token_file(const std::string& dir, const std::string& name, const std::string& token);
