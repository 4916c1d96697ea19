// The listening address of the web interface. The server has no login, so a
// bare port number (or none: "8000") listens on the loopback address only;
// "HOST:PORT" (for example "0.0.0.0:8000" or "[::1]:8080") listens where the
// user says, on purpose.
#pragma once

#include <string>

// The address that a `port` setting names: host (127.0.0.1 for a bare port
// number or none), port, and the address as the user would write it.
struct listen_address {
    std::string host;
    std::string port;
    std::string shown;
};

// False with *error set to a short reason when the setting is neither a port
// number (1 to 65535) nor HOST:PORT; address->shown is set in either case.
[[nodiscard]] bool parse_listen_address(const std::string& port_setting, listen_address* address, std::string* error);

// A listening TCP socket for the `port` setting, or -1 with *error set to a
// short reason. *shown is the address as the user would write it.
int open_listen_socket(const std::string& port, std::string* shown, std::string* error);
