// The server is libmicrohttpd without an internal thread: the web thread
// waits on the server's sockets with select (at most one second, so that it
// sees the shutdown flag in time; a pipe lets teardown wake it at once) and lets
// the library run, which calls the handler below for every complete
// request, one at a time, on this thread.
//
// The library hands the handler a path that it has URL-decoded itself; the
// endpoints need the target as it arrived (the query raw, a "%00" still
// visible), so the URI-log callback, which receives the raw target, keeps it
// in a per-request record that the completion callback frees.
#include "web/web_server.h"

#include "base/messages.h"
#include "render/mount_state.h"
#include "web/endpoints.h"
#include "web/listen_address.h"
#include "web/resources.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <microhttpd.h>
#include <new>
#include <string>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

namespace {

// Form bodies of the settings are a few hundred bytes.
constexpr size_t max_body_size = 65536;

struct request_state {
    std::string target;
    std::string body;
    bool started = false;
    bool too_large = false;
};

void* keep_target(void*, const char* uri, struct MHD_Connection*)
{
    auto* state = new (std::nothrow) request_state;
    if (state) {
        try {
            state->target = uri;
        } catch (const std::bad_alloc&) {
            delete state;
            state = nullptr;
        }
    }
    return state;
}

void request_done(void*, struct MHD_Connection*, void** con_cls, enum MHD_RequestTerminationCode)
{
    delete static_cast<request_state*>(*con_cls);
    *con_cls = nullptr;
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

MHD_Result handle_request(void* server_ptr, struct MHD_Connection* connection, const char*, const char*, const char*,
                          const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* state = static_cast<request_state*>(*con_cls);
    if (!state)
        return MHD_NO;
    if (!state->started) {
        state->started = true;
        // A body announced as too large is refused before it is sent.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > max_body_size)
            return send_status(connection, MHD_HTTP_CONTENT_TOO_LARGE);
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
    if (state->too_large)
        return send_status(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    web_request request;
    request.target = {reinterpret_cast<const uint8_t*>(state->target.data()), state->target.size()};
    request.body = {reinterpret_cast<const uint8_t*>(state->body.data()), state->body.size()};
    request.host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    request.origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    request.referer = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_REFERER);
    web_response response;
    dispatch_request(static_cast<web_server*>(server_ptr)->context, request, &response);
    return send_response(connection, response);
}

void web_thread_main(web_server* server)
{
    const int* wake_pipe = server->wake_pipe;
    struct MHD_Daemon* daemon_handle = server->daemon;
    const std::atomic<bool>& shutdown = server->context.state->shutdown;
    while (!shutdown.load()) {
        fd_set rs, ws, es;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&es);
        MHD_socket max_fd = wake_pipe[0];
        FD_SET(wake_pipe[0], &rs);
        struct timeval tv = {1, 0};
        if (MHD_get_fdset(daemon_handle, &rs, &ws, &es, &max_fd) != MHD_YES) {
            FD_ZERO(&rs);
            FD_SET(wake_pipe[0], &rs);
            select(wake_pipe[0] + 1, &rs, nullptr, nullptr, &tv);
            continue;
        }
        MHD_UNSIGNED_LONG_LONG wait_ms;
        if (MHD_get_timeout(daemon_handle, &wait_ms) == MHD_YES && wait_ms < 1000) {
            tv.tv_sec = 0;
            tv.tv_usec = static_cast<suseconds_t>(wait_ms * 1000);
        }
        if (select(max_fd + 1, &rs, &ws, &es, &tv) < 0) {
            if (errno != EINTR)
                break;
            continue;
        }
        MHD_run_from_select(daemon_handle, &rs, &ws, &es);
    }
}

}  // namespace

void web_server_start(web_server& server, mount_state& ms)
{
    server.context.state = &ms;
    std::string shown, error;
    int fd = open_listen_socket(ms.settings.port, &shown, &error);
    if (fd < 0) {
        msg_error("web_server_start: cannot listen on %s: %s\n", shown.c_str(), error.c_str());
        return;
    }
    server.daemon = MHD_start_daemon(MHD_NO_FLAG, 0, nullptr, nullptr, handle_request, &server,
                                     MHD_OPTION_LISTEN_SOCKET, fd,
                                     MHD_OPTION_URI_LOG_CALLBACK, keep_target, nullptr,
                                     MHD_OPTION_NOTIFY_COMPLETED, request_done, nullptr,
                                     MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                                     MHD_OPTION_CONNECTION_LIMIT, 256u,
                                     MHD_OPTION_END);
    if (!server.daemon) {
        close(fd);
        return;
    }
    // Written by web_server_stop so that the thread leaves its wait at once
    // instead of at the end of the current second.
    if (pipe2(server.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        MHD_stop_daemon(server.daemon);
        server.daemon = nullptr;
        return;
    }
    try {
        server.thread = std::thread(web_thread_main, &server);
    } catch (const std::system_error&) {
        MHD_stop_daemon(server.daemon);
        server.daemon = nullptr;
    }
}

void web_server_stop(web_server& server)
{
    if (server.thread.joinable()) {
        ssize_t ignored = write(server.wake_pipe[1], "", 1);
        (void)ignored;
        server.thread.join();
    }
    for (int& fd : server.wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (server.daemon) {
        MHD_stop_daemon(server.daemon);
        server.daemon = nullptr;
    }
    server.context.page_template = resource_slot();
    server.context.script_library = resource_slot();
}
