// Answering the page's requests: the head and the body go to the channel in
// one send, which never waits; the worker then waits until the queue has
// handed the whole answer to the socket (the close would drop what is still
// queued), bounded in time, and lets the client close first. A session
// that answers never serves, so its queue is kept out of the serial
// reader's pace: a slow browser holds up no client of the device.
#include "session/page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

#include "channel/flusher.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "page/http.h"
#include "session/life.h"
#include "session/task.h"
#include "session/websocket.h"

namespace {

// Room for an answer's head: its fixed lines and the page's CSP.
constexpr size_t k_head_room = 4096;

// The status a request gets, or 0 when it is not the page's to answer.
uint16_t status_of(const http_request &r, uint64_t got)
{
    if (r.what == http_read::answer)
        return r.status;
    if (r.what != http_read::incomplete || !r.request_line)
        return 0; // an upgrade, or no HTTP: the WebSocket kind's
    // An HTTP request that did not complete: it filled the buffer, or ran
    // out of time.
    return got >= proc::buffer_size - 1 ? 431 : 408;
}

// "HTTP GET / 200", "HTTPS HEAD /x 404", "HTTP GET / 408" on the SYN line.
void say_answer(K_SO_TASK *task, const http_request &r, uint16_t status)
{
    const char *scheme = task->tls.ssl.load() ? "HTTPS" : "HTTP";
    char what[16 + sizeof r.method + sizeof r.target];
    snprintf(what, sizeof what, "%s %s %s %u", scheme, r.method, r.target, unsigned(status));
    say_outcome(task, what);
}

// Enough of a late request: its verdict is in (the whole head, or a
// first line that is no HTTP request or a broken one).
uint64_t http_decided(const uint8_t *data, uint64_t n)
{
    http_request r = http_read_request(data, n);
    if (r.what == http_read::incomplete)
        return 0;
    return r.length ? r.length : n;
}

// The line of a late answer: the session's kind line said RAW long ago.
void say_late_answer(K_SO_TASK *task, const http_request &r, uint16_t status)
{
    if (!proc::cb_messages)
        return;
    if (proc::cb_line_open.exchange(false))
        con_printf("\n\n");
    con_printf(":: server_%02u  silent at first, then %s %s %s %u\n", task->task_id,
               task->tls.ssl.load() ? "HTTPS" : "HTTP", r.method, r.target, unsigned(status));
}

// Reads and drops what the client sends until it closes its side, at most
// k_page_linger_ms.
void linger(K_SO_TASK *task)
{
    int64_t deadline = monotonic_ms() + k_page_linger_ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0 || set_receive_timeout(task->tls.so.load(), int(left)) != 0)
            return;
        if (task->tls.recv(task->pRAM, proc::buffer_size - 1) <= 0)
            return;
    }
}

// Sends the answer and waits until it has left.
void send_answer(K_SO_TASK *task, bool head_only, uint16_t status)
{
    k_tls_t &t = task->tls;
    http_body body = http_answer_body(status, console_page());
    char head[k_head_room];
    uint64_t n = http_answer_head(head, sizeof head, status, body);
    if (n == 0) {
        con_printf("\n!! server_%02u  answer head does not fit %zu bytes\n", task->task_id,
                   sizeof head);
        return;
    }
    t.leave_pace();
    iovec parts[2] = {{head, size_t(n)},
                      {const_cast<uint8_t *>(body.data), head_only ? 0 : size_t(body.size)}};
    if (t.sendv(t.generation.load(), parts, 2) < 0)
        return; // the client is gone, or its queue took no more: the end says so
    int sent = t.wait_sent(monotonic_ms() + k_page_answer_limit_ms);
    if (sent == -ETIMEDOUT) {
        con_printf("\n!! send(%u)  answer not taken within %i ms, or no byte of it for %lld "
                   "ms: session ended  so %i %i\n",
                   task->task_id, k_page_answer_limit_ms,
                   static_cast<long long>(k_send_stall_timeout_ms), t.so.load(), t.so_copy);
        t.cb_abort_close = true;
        return;
    }
    if (sent == 0)
        linger(task);
}

} // namespace

bool answer_page_request(K_SO_TASK *task, uint64_t got, uint64_t length)
{
    http_request r = http_read_request(task->pRAM, length ? length : got);
    uint16_t status = status_of(r, got);
    if (status == 0)
        return false;
    say_answer(task, r, status);
    send_answer(task, r.head, status);
    return true;
}

bool answer_late_request(K_SO_TASK *task, uint64_t *n)
{
    uint64_t got = *n;
    int64_t length = ws_read_request(task, &got, http_decided);
    *n = got;
    set_receive_timeout(task->tls.so.load(), 0); // serving again, unless answered
    http_request r = http_read_request(task->pRAM, length > 0 ? uint64_t(length) : got);
    uint16_t status = length < 0 ? 0 : status_of(r, got);
    if (status == 0)
        return false;
    // The serial reader and the other clients send it no more; what they
    // send meanwhile is meant for the session that ends here.
    task->cb_serving = false;
    if (task->tls.renew() != 0) {
        task->cb_serving = true; // bytes queued for it would come first: it stays plain
        return false;
    }
    say_late_answer(task, r, status);
    send_answer(task, r.head, status);
    return true;
}
