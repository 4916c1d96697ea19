// The server is libmicrohttpd without an internal thread: the web thread
// waits with poll on the library's epoll set (at most one second, so that it
// sees the shutdown flag in time; a pipe lets teardown wake it at once), so
// that sockets of any descriptor number are served (select stops at 1024),
// and lets the library run, which calls the handler below for every complete
// request, one at a time, on this thread. A preview request is suspended
// while a preview worker makes its GIF, and resumed (the library's own
// wake-up then ends the wait) to be sent.
//
// The library hands the handler a path that it has URL-decoded itself; the
// endpoints need the target as it arrived (the query raw, a "%00" still
// visible), so the URI-log callback, which receives the raw target, keeps it
// in a per-request record that the completion callback frees.
//
// The library limits idle time, and (as a backstop) connections per client
// address and in all; the whole time a request may take to arrive and the
// room for new connections are ours (connection_limits.h), kept in a record
// per connection.
#include "web/web_server.h"

#include "base/messages.h"
#include "render/mount_state.h"
#include "web/access_token.h"
#include "web/endpoints.h"
#include "web/listen_address.h"
#include "web/resources.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Form bodies of the settings are a few hundred bytes.
constexpr size_t max_body_size = 65536;
// The library keeps the request target in the connection's memory and
// parses every query parameter into a record there (about 60 bytes each)
// before the handler sees the request; a query that overflows that memory
// ends with the connection closed without an answer. So a target of more
// than max_target_length bytes or max_query_parameters parameters is
// answered with 400 before the library parses it, and the memory holds the
// largest target allowed, its records and the headers with room to spare
// (headers that overflow it are refused by the library itself with 431).
constexpr size_t connection_memory = 256 * 1024;
constexpr size_t max_target_length = 65536;
constexpr size_t max_query_parameters = 1000;
constexpr char target_refused[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 53\r\nConnection: close\r\n\r\n"
    "The address is too long or has too many parameters.\r\n";
// The library's own limits lie above ours, so that a new connection is
// accepted and makes room for itself rather than being turned away.
constexpr unsigned library_connection_limit = connection_limit + 16;
constexpr unsigned library_per_address_limit = 2 * connections_per_address;

struct request_state {
    std::string target;
    std::string body;
    bool started = false;
    bool too_large = false;
    bool refused = false;                   // answered before the library parsed it
    bool waiting = false;                   // suspended while its preview is made
    std::atomic<bool> preview_ready{false}; // set by the worker once `response` holds the answer
    struct MHD_Connection* connection = nullptr;
    int wake_fd = -1;                       // the web thread's wake-up pipe, written once the answer is in
    web_response response;                  // the preview's answer, filled by a worker
};

connection_record* record_of(struct MHD_Connection* connection)
{
    const union MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_record*>(info->socket_context) : nullptr;
}

void close_connection(connection_record& r)
{
    if (r.fd >= 0)
        shutdown(r.fd, SHUT_RDWR);
    r.closing = true;
}

void make_room(web_server& server, connection_record& fresh)
{
    if (connection_record* r = connection_to_close(server.connections, fresh))
        close_connection(*r);
}

// The client's address without its port.
std::string address_of(struct MHD_Connection* connection)
{
    const union MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const struct sockaddr* a = info ? info->client_addr : nullptr;
    if (a && a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(a);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
    }
    if (a && a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(a);
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
    }
    return {};
}

void close_overdue(web_server& server)
{
    clock_type::time_point now = clock_type::now();
    for (connection_record& r : server.connections) {
        if (connection_overdue(r, now))
            close_connection(r);
    }
}

void notify_connection(void* server_ptr, struct MHD_Connection* connection, void** socket_context,
                       enum MHD_ConnectionNotificationCode code)
{
    auto* server = static_cast<web_server*>(server_ptr);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const union MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        try {
            server->connections.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
        connection_record& r = server->connections.back();
        r.connection = connection;
        r.fd = info ? info->connect_fd : -1;
        r.since = clock_type::now();
        *socket_context = &r;
        try {
            r.address = address_of(connection);
        } catch (const std::bad_alloc&) {
            close_connection(r);
            return;
        }
        make_room(*server, r);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server->connections.remove_if([&](const connection_record& r) { return &r == *socket_context; });
        *socket_context = nullptr;
    }
}

void mark_answering(struct MHD_Connection* connection)
{
    if (connection_record* r = record_of(connection)) {
        r->answering = true;
        r->requesting = false;
    }
}

size_t query_parameters(const char* uri)
{
    const char* query = std::strchr(uri, '?');
    if (!query)
        return 0;
    size_t n = 1;
    for (const char* p = query + 1; *p; p++)
        n += *p == '&' ? 1 : 0;
    return n;
}

// The answer to a target too long or of too many parameters, written
// straight to the socket: nothing has been sent on it yet, and the library,
// which still parses the request, never sends anything on it (the handler
// refuses the request, so the library closes the connection).
void refuse_target(struct MHD_Connection* connection)
{
    connection_record* r = record_of(connection);
    if (!r || r->fd < 0)
        return;
    ssize_t ignored = send(r->fd, target_refused, sizeof target_refused - 1, MSG_NOSIGNAL);
    (void)ignored;
    shutdown(r->fd, SHUT_WR);
    r->answering = true;
}

void* keep_target(void*, const char* uri, struct MHD_Connection* connection)
{
    auto* state = new (std::nothrow) request_state;
    if (state) {
        try {
            state->target = uri;
            state->connection = connection;
        } catch (const std::bad_alloc&) {
            delete state;
            state = nullptr;
        }
    }
    if (connection_record* r = record_of(connection)) {
        r->requesting = true;
        r->served = false;
    }
    if (std::strlen(uri) > max_target_length || query_parameters(uri) > max_query_parameters) {
        refuse_target(connection);
        if (state)
            state->refused = true;
    }
    return state;
}

void request_done(void*, struct MHD_Connection* connection, void** con_cls, enum MHD_RequestTerminationCode)
{
    delete static_cast<request_state*>(*con_cls);
    *con_cls = nullptr;
    if (connection_record* r = record_of(connection)) {
        r->answering = false;
        r->requesting = false;
        r->served = true;
        r->since = clock_type::now();
    }
}

// Called by a preview worker once the answer is in the request's record.
void preview_made(void* state_ptr)
{
    auto* state = static_cast<request_state*>(state_ptr);
    state->preview_ready.store(true, std::memory_order_release);
    int wake_fd = state->wake_fd;
    MHD_resume_connection(state->connection);
    // The web thread may be waiting in poll for its next second: the
    // resumed connection is sent now, not then.
    if (wake_fd >= 0) {
        ssize_t ignored = write(wake_fd, "", 1);
        (void)ignored;
    }
}

MHD_Result send_response(struct MHD_Connection* connection, const web_response& r)
{
    struct MHD_Response* response =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    for (const auto& [name, value] : r.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return rc;
}

MHD_Result send_status(struct MHD_Connection* connection, int status)
{
    web_response r;
    r.status = status;
    return send_response(connection, r);
}

const char* header_value(struct MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

MHD_Result handle_request(void* server_ptr, struct MHD_Connection* connection, const char*, const char* method,
                          const char*, const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* server = static_cast<web_server*>(server_ptr);
    auto* state = static_cast<request_state*>(*con_cls);
    if (!state || state->refused)
        return MHD_NO;
    if (state->waiting) {
        // Called again only once the worker has resumed the connection.
        if (!state->preview_ready.load(std::memory_order_acquire))
            return MHD_YES;
        state->waiting = false;
        return send_response(connection, state->response);
    }
    if (!state->started) {
        state->started = true;
        // A body announced as too large is refused before it is sent.
        const char* length = header_value(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > max_body_size) {
            mark_answering(connection);
            return send_status(connection, MHD_HTTP_CONTENT_TOO_LARGE);
        }
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        // A chunked body that grows too large is read to its end and dropped.
        if (!state->too_large && *upload_data_size > max_body_size - state->body.size()) {
            state->too_large = true;
            state->body.clear();
        }
        if (!state->too_large) {
            try {
                state->body.append(upload_data, *upload_data_size);
            } catch (const std::bad_alloc&) {
                return MHD_NO;
            }
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    mark_answering(connection);
    if (state->too_large)
        return send_status(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    web_request request;
    request.target = {reinterpret_cast<const uint8_t*>(state->target.data()), state->target.size()};
    request.body = {reinterpret_cast<const uint8_t*>(state->body.data()), state->body.size()};
    request.method = method;
    request.host = header_value(connection, MHD_HTTP_HEADER_HOST);
    request.origin = header_value(connection, "Origin");
    request.referer = header_value(connection, MHD_HTTP_HEADER_REFERER);
    request.cookie = header_value(connection, MHD_HTTP_HEADER_COOKIE);
    request.token_header = header_value(connection, token_header_name);
    dispatch_request(server->context, request, &state->response);
    if (state->response.preview.empty())
        return send_response(connection, state->response);
    state->waiting = true;
    state->wake_fd = server->wake_pipe[1];
    MHD_suspend_connection(connection);
    preview_job job;
    job.path = state->response.preview;
    job.response = &state->response;
    job.done = preview_made;
    job.context = state;
    preview_workers_submit(server->previews, std::move(job));
    return MHD_YES;
}

void web_thread_main(web_server* server)
{
    struct MHD_Daemon* daemon_handle = server->daemon;
    const std::atomic<bool>& shutdown_flag = server->context.state->shutdown;
    // The library keeps its sockets in an epoll set of its own: one
    // descriptor to wait on, whatever the numbers of the sockets in it.
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_handle, MHD_DAEMON_INFO_EPOLL_FD);
    struct pollfd waits[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {server->wake_pipe[0], POLLIN, 0}};
    while (!shutdown_flag.load()) {
        close_overdue(*server);
        int wait_ms = 1000;
        MHD_UNSIGNED_LONG_LONG library_ms;
        if (MHD_get_timeout(daemon_handle, &library_ms) == MHD_YES && library_ms < 1000)
            wait_ms = static_cast<int>(library_ms);
        if (poll(waits, 2, wait_ms) < 0 && errno != EINTR)
            break;
        if (waits[1].revents & POLLIN) {
            char drained[64];
            while (read(server->wake_pipe[0], drained, sizeof drained) > 0) {
            }
        }
        MHD_run(daemon_handle);
    }
}

// The token file of the listening port, for scripts; its path is kept for
// the refusal page and for removal at stop.
void keep_token_file(web_server& server, const settings_record& settings)
{
    if (settings.web_token.empty())
        return;
    std::string dir = token_file_directory(std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"));
    std::string name = server.context.access.port + ".token";
    if (dir.empty()) {
        msg_error("write_token_file: no directory for %s: neither XDG_RUNTIME_DIR nor a home directory is known\n",
                  name.c_str());
        return;
    }
    if (write_token_file(dir, name, settings.web_token) == 0) {
        server.token_file = dir + "/" + name;
        server.context.token_file = server.token_file;
    }
}

}  // namespace

void web_server_start(web_server& server, mount_state& ms)
{
    server.context.state = &ms;
    server.context.access = make_access_policy(ms.settings);
    std::string shown, error;
    int fd = open_listen_socket(ms.settings.port, &shown, &error);
    if (fd < 0) {
        msg_error("web_server_start: cannot listen on %s: %s\n", shown.c_str(), error.c_str());
        return;
    }
    if (!preview_workers_start(server.previews, ms)) {
        close(fd);
        return;
    }
    server.daemon = MHD_start_daemon(MHD_ALLOW_SUSPEND_RESUME | MHD_USE_EPOLL, 0, nullptr, nullptr, handle_request, &server,
                                     MHD_OPTION_LISTEN_SOCKET, fd,
                                     MHD_OPTION_URI_LOG_CALLBACK, keep_target, nullptr,
                                     MHD_OPTION_NOTIFY_COMPLETED, request_done, nullptr,
                                     MHD_OPTION_NOTIFY_CONNECTION, notify_connection, &server,
                                     MHD_OPTION_CONNECTION_TIMEOUT, request_seconds,
                                     MHD_OPTION_CONNECTION_LIMIT, library_connection_limit,
                                     MHD_OPTION_PER_IP_CONNECTION_LIMIT, library_per_address_limit,
                                     MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
                                     MHD_OPTION_END);
    // Written by web_server_stop so that the thread leaves its wait at once
    // instead of at the end of the current second.
    if (!server.daemon || pipe2(server.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        web_server_stop(server);
        if (!server.daemon)
            close(fd);
        return;
    }
    keep_token_file(server, ms.settings);
    try {
        server.thread = std::thread(web_thread_main, &server);
    } catch (const std::system_error&) {
        web_server_stop(server);
    }
}

void web_server_stop(web_server& server)
{
    if (server.thread.joinable()) {
        ssize_t ignored = write(server.wake_pipe[1], "", 1);
        (void)ignored;
        server.thread.join();
    }
    // Every connection that waits for a preview is resumed with its answer,
    // and the library sends it, before the daemon may stop.
    preview_workers_stop(server.previews);
    for (int& fd : server.wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (server.daemon) {
        MHD_run(server.daemon);
        MHD_stop_daemon(server.daemon);
        server.daemon = nullptr;
    }
    server.connections.clear();
    if (!server.token_file.empty())
        unlink(server.token_file.c_str());
    server.token_file.clear();
    server.context.token_file.clear();
    server.context.page_template = resource_slot();
    server.context.script_library = resource_slot();
}
