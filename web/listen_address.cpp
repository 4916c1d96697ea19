/*
 * Turns the port setting into a listening TCP socket and into address texts for people.
 * parse_listen_address splits and checks the text without any lookup; open_listen_socket resolves
 * the result and keeps the first address that it can bind; browser_address makes a URL from the
 * same parsed parts.
 */
#include "web/listen_address.h"

#include "web/connection_limits.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* default_port = "8000";
constexpr const char* loopback = "127.0.0.1";

bool is_port_number(const std::string& text)
{
    // Five digits at most, so stol cannot overflow. "00080" passes; "0" and "65536" fail the range
    // below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::stol(text);
    return v >= 1 && v <= 65535;
}

// Splits "HOST:PORT" or "[V6HOST]:PORT"; false when the text has no such form.
bool split_host_port(const std::string& text, std::string* host, std::string* port)
{
    // In "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        *host = text.substr(1, close - 1);
        *port = text.substr(close + 2);
    } else {
        // With a second colon the port could not be told from the last group of an IPv6 address,
        // so "::1:8080" is refused and needs brackets.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        *host = text.substr(0, colon);
        *port = text.substr(colon + 1);
    }
    return !host->empty() && is_port_number(*port);
}

}  // namespace

bool parse_listen_address(const std::string& port_setting, listen_address* out, std::string* error)
{
    *out = listen_address();
    out->host = loopback;
    out->port = port_setting.empty() ? default_port : port_setting;
    // One character that is not a digit makes the setting a HOST:PORT. An empty setting has none
    // and keeps both defaults.
    if (port_setting.find_first_not_of("0123456789") != std::string::npos) {
        if (!split_host_port(port_setting, &out->host, &out->port)) {
            out->shown = port_setting;
            *error = "not a port number or HOST:PORT";
            return false;
        }
        out->host_given = true;
    }
    out->shown = (out->host.find(':') != std::string::npos ? "[" + out->host + "]" : out->host) + ":" + out->port;
    if (!is_port_number(out->port)) {
        *error = "not a port number or HOST:PORT";
        return false;
    }
    return true;
}

// A host name parses as neither kind of address and so is no wildcard; nothing is looked up.
bool is_wildcard_host(const std::string& host)
{
    struct in6_addr v6;
    struct in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return v4.s_addr == htonl(INADDR_ANY);
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

std::string browser_address(const listen_address& address)
{
    std::string host = address.host;
    if (is_wildcard_host(host))
        host = host.find(':') != std::string::npos ? "::1" : loopback;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + address.port;
}

// The caller owns the descriptor and closes it. *error has a meaning only when the result is -1,
// as it is also written on the way to a success.
int open_listen_socket(const std::string& port_setting, std::string* shown, std::string* error)
{
    listen_address address;
    bool parsed = parse_listen_address(port_setting, &address, error);
    *shown = address.shown;
    if (!parsed)
        return -1;
    const std::string& host = address.host;
    const std::string& port = address.port;

    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *error = "no address";
    // The resolved addresses are tried in turn until one can be bound; when all fail, *error holds
    // the reason of the last.
    for (struct addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *error = std::strerror(errno);
            continue;
        }
        int on = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A connection is handed over only once its first bytes have come
        // (or request_seconds have passed): a connection that sends
        // nothing takes no room from those whose requests are on their way.
        int wait_for_data = static_cast<int>(request_seconds);
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_for_data, sizeof wait_for_data);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0)
            break;
        *error = std::strerror(errno);
        close(fd);
        // Without this, a failure on the last address would return the number of a closed
        // descriptor.
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}
