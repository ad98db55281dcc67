// The raw kind: the bytes as they come, both ways. Every session starts
// raw; a connection whose first bytes open no other kind stays raw, and so
// do UDP sessions. A web browser's request never passes: the first bytes
// of a client that was silent through detection may still open a kind
// late (session/kinds.h: a browser's request, with WebSocket on), and a first receive that
// carries a header only browsers send is refused, as a page of any web
// site can make its visitor's browser send one to the port.
#include <string_view>

#include "common/state.h"
#include "page/http.h"
#include "session/kind.h"
#include "session/kinds.h"
#include "session/task.h"

namespace {

bool always() { return true; }

int64_t open_raw(K_SO_TASK *, uint64_t held) { return int64_t(held); }

int64_t send_raw(K_SO_TASK *task, uint32_t gen, const void *data, uint64_t size)
{
    return task->tls.send(gen, data, size);
}

// The whole receive is one payload.
unframed unframe_raw(K_SO_TASK *task, uint64_t n, bool fresh)
{
    if (!fresh || n == 0)
        return {unframed::need_more};
    if (task->cb_silent_start) {
        task->cb_silent_start = false;
        if (open_late(task, &n))
            return {unframed::end, nullptr, 0, 0, {end_cause::peer_closed}};
        if (n == 0)
            return {unframed::need_more};
    }
    if (task->cb_first_receive) {
        task->cb_first_receive = false;
        // A browser's request is refused with a line that shows the
        // header's name (in the receive buffer); none of it is passed on.
        std::string_view name;
        if (http_browser_header(task->pRAM, n, &name))
            return {unframed::end, nullptr, 0, 0,
                    {.cause = end_cause::refused, .what = refusal::browser_header, .detail = name}};
    }
    return {unframed::payload, task->pRAM, n};
}

void goodbye_raw(K_SO_TASK *, const end_reason &) {}

} // namespace

const session_kind k_raw_kind = {
    .name = "RAW",
    .tls_name = "TLS",
    .enabled = always,
    .listed = always,
    .say_start = nullptr,
    .layer = false,
    .detect = nullptr,
    .open = open_raw,
    .late_open = nullptr,
    .send = send_raw,
    .unframe = unframe_raw,
    .goodbye = goodbye_raw,
    .line_changed = nullptr,
    .watches_line = nullptr,
};
