// The listening address of the web interface. The server has no login, so a
// bare port number (or none: "8000") listens on the loopback address only;
// "HOST:PORT" (for example "0.0.0.0:8000" or "[::1]:8080") listens where the
// user says, on purpose.
#pragma once

#include <string>

// A listening TCP socket for the `port` setting, or -1 with *error set to a
// short reason. *shown is the address as the user would write it.
int open_listen_socket(const std::string& port, std::string* shown, std::string* error);
