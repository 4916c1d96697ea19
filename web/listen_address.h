// The listening address of the web interface. A bare port number (or none:
// "8000") listens on the loopback address only; "HOST:PORT" (for example
// "0.0.0.0:8000" or "[::1]:8080") listens where the user says, on purpose.
#pragma once

#include <string>

struct listen_address {
    std::string host;           // without brackets; "127.0.0.1" for a bare port
    std::string port;           // decimal, 1 to 65535
    bool host_given = false;    // the setting named the host
    std::string shown;          // the address as the user would write it
};

// The address a `port` setting names. False, with *error set to a short
// reason, when the text is neither a port number nor HOST:PORT; out->shown
// is then what can be shown of it.
[[nodiscard]] bool parse_listen_address(const std::string& port_setting, listen_address* out, std::string* error);

// True for the addresses that mean every interface ("0.0.0.0", "::").
bool is_wildcard_host(const std::string& host);

// The address to open in a browser: "http://HOST:PORT", with the loopback
// address in place of a wildcard and IPv6 hosts in brackets.
std::string browser_address(const listen_address& address);

// A listening TCP socket for the `port` setting, or -1 with *error set to a
// short reason. *shown is the address as the user would write it. The
// socket accepts a connection once its client has sent something (or after
// request_seconds).
int open_listen_socket(const std::string& port, std::string* shown, std::string* error);
