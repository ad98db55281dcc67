// The HTTP kind: the request is read until the HTTP reader has its answer,
// or as the WebSocket handshake reads an upgrade, then answered here or
// stepped on to the kind the upgrade opens.
#include "session/http.h"

#include <string_view>

#include "common/state.h"
#include "page/http.h"
#include "session/console.h"
#include "session/page.h"
#include "session/task.h"
#include "session/websocket.h"
#include "websocket/handshake.h"

namespace {

constexpr std::string_view k_get = "GET ";

// A request is told apart only with WebSocket on, and a buffer that holds
// an opening request.
bool http_on() { return proc::cb_websocket && proc::buffer_size >= k_ws_min_buffer; }

// The start line names HTTP as served when the page is.
bool page_on() { return proc::cb_page; }

// A browser's request on a spare connection, with WebSocket on
// (session/page.h).
bool open_late_request(K_SO_TASK *task, uint64_t *n)
{
    return proc::cb_websocket && answer_late_request(task, n) == late_request::ended;
}

// How much of the n bytes at data is the request: as soon as the HTTP
// reader has its answer (a broken line is answered at once), else as the
// handshake reads it (an upgrade with hixie-76's body; and without the
// page any GET, as ever).
uint64_t request_end(const uint8_t *data, uint64_t n)
{
    std::string_view start(reinterpret_cast<const char *>(data), size_t(n));
    if (!proc::cb_page && start.starts_with(k_get))
        return ws_request_length(data, n);
    http_request r = http_read_request(data, n);
    if (r.what == http_read::incomplete)
        return 0;
    if (r.what == http_read::answer)
        return r.length ? r.length : n;
    return ws_request_length(data, n);
}

// Whether the upgrade request of length bytes names the console's
// protocol first, with the console switched on.
bool asks_for_console(K_SO_TASK *task, uint64_t length)
{
    return k_console_kind.enabled() &&
           ws_first_protocol(reinterpret_cast<const char *>(task->pRAM), length) ==
               k_console_protocol;
}

// The step: an answer ends the connection; an upgrade (or, without the
// page, any GET) goes to the kind it opens.
int64_t open_http(K_SO_TASK *task, uint64_t held)
{
    uint64_t got = held;
    int64_t length = read_http_request(task, &got, request_end);
    if (length < 0)
        return -1;
    if (answer_http_request(task, got, uint64_t(length)))
        return -1; // answered: the connection closes
    if (length > 0 && asks_for_console(task, uint64_t(length)))
        return console_upgrade(task, got, uint64_t(length));
    k_ws_t &ws = task->make_state<k_ws_t>();
    bool console = false;
    return websocket_upgrade(task, ws, got, uint64_t(length), nullptr, &console);
}

} // namespace

const session_kind k_http_kind = {
    .name = "HTTP",
    .tls_name = "HTTPS",
    .enabled = http_on,
    .listed = page_on,
    .say_start = nullptr,
    .layer = false,
    .detect = http_request_opens,
    .open = open_http,
    .late_open = open_late_request,
    .send = nullptr,
    .unframe = nullptr,
    .goodbye = nullptr,
    .line_changed = nullptr,
    .watches_line = nullptr,
};
