// The raw kind: the bytes as they come, both ways. Every session starts
// raw; a connection whose first bytes open no other kind stays raw, and so
// do UDP sessions. A web browser's request never passes: with WebSocket
// on, the first bytes of a client that was silent through detection may
// still be a browser's request (session/page.h), and a first receive that
// carries a header only browsers send is refused, as a page of any web
// site can make its visitor's browser send one to the port.
#include <string_view>

#include "common/state.h"
#include "page/http.h"
#include "session/kind.h"
#include "session/page.h"
#include "session/task.h"

namespace {

bool always() { return true; }

detect_verdict claims_all(const uint8_t *, size_t) { return detect_verdict::yes; }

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
        late_request late = proc::cb_websocket ? answer_late_request(task, &n) : late_request::data;
        if (late == late_request::ended)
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

const session_kind k_raw_kind = {"RAW",    "TLS",    always,      claims_all, open_raw,
                                 send_raw, unframe_raw, goodbye_raw, nullptr};
