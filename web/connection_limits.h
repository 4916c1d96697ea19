// Limits that keep a flood of slow connections from locking the owner out
// of the web interface. A request's headers and body must arrive within
// request_seconds of the connection's start (or of the end of its previous
// request); a client address holds at most connections_per_address
// connections besides those being answered, and the server at most
// connection_limit in all. A new connection past either limit makes room by
// closing another connection (of its address, or of all) that is not being
// answered: first the one whose request has been arriving longest (a
// request line but never the end of its headers), then the one idle longest
// after an answer (a browser's kept-open connection, which it replaces as a
// matter of course), and only then the oldest that has not sent a request
// yet. So slow requests and idle connections give way to a client that
// asks, and a new connection whose request is on its way is the last to go;
// only when every other connection is being answered is the new one itself
// closed. The listening socket hands a connection over only once its first
// bytes have come (listen_address.h), so connections that send nothing wait
// in the kernel and take no room, and a new connection arrives with its
// request already on the way. An address's count leaves out its connections
// being answered: a client that asks on a new connection as soon as it has
// its answer is often seen before the server has finished with the old one.
#pragma once

#include <chrono>
#include <list>
#include <string>

struct MHD_Connection;

constexpr unsigned connections_per_address = 8;
constexpr unsigned connection_limit = 64;
constexpr unsigned request_seconds = 10;

// One open connection, as the server tracks it for those limits.
struct connection_record {
    struct MHD_Connection* connection = nullptr;
    int fd = -1;
    std::string address;                            // the client's address bytes, without the port
    std::chrono::steady_clock::time_point since;   // opened, or its last request answered
    bool requesting = false;                        // its request line came, the rest has not
    bool served = false;                            // idle after an answer
    bool answering = false;                         // a request of it is being answered
    bool closing = false;                           // shut down by the server; the library closes it next
};

// The connection to close now that `fresh` (one of `connections`) has
// opened: another one, `fresh` itself, or nullptr when both limits hold.
connection_record* connection_to_close(std::list<connection_record>& connections, connection_record& fresh);

// True when the connection is idle and its request has not arrived within
// request_seconds.
bool connection_overdue(const connection_record& r, std::chrono::steady_clock::time_point now);
