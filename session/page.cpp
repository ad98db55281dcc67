// Answering HTTP requests: the head and the body go to the channel in one
// send, which never waits; the worker then waits until the queue has
// handed the whole answer to the socket (the close would drop what is still
// queued), bounded in time, and lets the client close first. A session
// that answers never serves, so its queue is kept out of the serial
// reader's pace: a slow browser holds up no client of the device.
#include "session/page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "channel/flusher.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/state.h"
#include "net/sockopt.h"
#include "page/http.h"
#include "session/serving.h"
#include "session/task.h"

namespace {

// Room for an answer's head: its fixed lines and the page's CSP.
constexpr size_t k_head_room = 4096;

constexpr std::string_view k_get = "GET ";
// Only the page answers a HEAD: without it, such a connection stays plain.
constexpr std::string_view k_head = "HEAD ";

detect_verdict detect_word(const uint8_t *first, size_t n, std::string_view word)
{
    size_t k = n < word.size() ? n : word.size();
    if (memcmp(first, word.data(), k) != 0)
        return detect_verdict::no;
    return k < word.size() ? detect_verdict::maybe : detect_verdict::yes;
}

// Receives more of the request behind the got bytes at the start of the
// receive buffer, waiting at most until deadline_ms. Returns the bytes
// received, 0 when the connection closed, or -EAGAIN at the time limit.
int64_t receive_more(K_SO_TASK *task, uint64_t got, int64_t deadline_ms)
{
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0 || set_receive_timeout(task->tls.so.load(), int(left)) != 0)
        return -EAGAIN;
    int64_t r = task->tls.recv(task->pRAM + got, proc::buffer_size - 1 - got);
    if (r > 0)
        return r;
    return r == -EAGAIN || r == -EWOULDBLOCK ? -EAGAIN : 0; // else the connection ended
}

// Whether the WebSocket handshake takes the request: an upgrade, and
// without the page any request that opens with "GET ", as ever.
bool handshake_takes(const http_request &r, const uint8_t *data, uint64_t got)
{
    if (r.what == http_read::upgrade)
        return true;
    std::string_view start(reinterpret_cast<const char *>(data), size_t(got));
    return !proc::cb_page && start.starts_with(k_get);
}

// The status of a request that did not complete: it ran out of time (408),
// its head filled the buffer (431), or its request line alone did (414);
// 0 when its first line is no request line's start.
uint16_t unfinished_status(const http_request &r, const uint8_t *data, uint64_t got)
{
    bool full = got >= proc::buffer_size - 1;
    if (r.request_line)
        return full ? 431 : 408;
    return full && http_opens_request(data, got) == http_opening::maybe ? 414 : 0;
}

// The status a request gets, or 0 when it is not this side's to answer.
uint16_t status_of(const http_request &r, const uint8_t *data, uint64_t got)
{
    if (r.what == http_read::not_http || handshake_takes(r, data, got))
        return 0;
    uint16_t status = r.what == http_read::answer ? r.status : unfinished_status(r, data, got);
    // Without the page, the port serves a GET's upgrade and nothing else.
    if (!proc::cb_page && r.head && (status == 200 || status == 404))
        return 405;
    return status;
}

// The methods the port serves, for a 405's Allow header.
const char *allowed_methods() { return proc::cb_page ? "GET, HEAD" : "GET"; }

// "HTTP GET / 200", "HTTPS HEAD /x 404", "HTTP GET / 408" on the SYN line.
// A request line too long to read shows as "HTTP (a long request line) 414".
void say_answer(K_SO_TASK *task, const http_request &r, uint16_t status)
{
    const char *scheme = task->tls.ssl.load() ? "HTTPS" : "HTTP";
    char what[32 + sizeof r.method + sizeof r.target];
    if (r.request_line)
        snprintf(what, sizeof what, "%s %s %s %u", scheme, r.method, r.target, unsigned(status));
    else
        snprintf(what, sizeof what, "%s (a long request line) %u", scheme, unsigned(status));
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

// The line of a late request: the session's kind line said RAW long ago.
// One that cannot be answered (bytes meant for the plain session wait in
// its queue, and would come first) is said always.
void say_late(K_SO_TASK *task, const http_request &r, uint16_t status, bool answered)
{
    if (answered && !proc::cb_messages)
        return;
    if (proc::cb_line_open.exchange(false))
        con_printf("\n\n");
    con_printf("%s server_%02u  silent at first, then %s %s %s %u%s\n", answered ? "::" : "!!",
               task->task_id, task->tls.ssl.load() ? "HTTPS" : "HTTP", r.method, r.target,
               unsigned(status),
               answered ? "" : ": not answered, data for the session was queued; session ended");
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
    uint64_t n = http_answer_head(head, sizeof head, status, body, allowed_methods());
    if (n == 0) {
        con_printf("\n!! server_%02u  answer head does not fit %zu bytes\n", task->task_id,
                   sizeof head);
        return;
    }
    t.leave_pace();
    os::buffer parts[2] = {{head, size_t(n)},
                      {const_cast<uint8_t *>(body.data), head_only ? 0 : size_t(body.size)}};
    if (t.sendv(t.generation.load(), parts, 2) < 0)
        return; // the client is gone, or its queue took no more: the end says so
    int sent = t.wait_sent(monotonic_ms() + k_page_answer_limit_ms);
    if (sent == -ETIMEDOUT) {
        con_printf("\n!! send(%u)  answer not taken within %i ms, or no byte of it for %lld "
                   "ms: session ended  so %i %i\n",
                   task->task_id, k_page_answer_limit_ms,
                   static_cast<long long>(k_send_stall_timeout_ms), t.so.load().number(),
                   t.so_copy);
        t.cb_abort_close = true;
        return;
    }
    if (sent == 0)
        linger(task);
}

} // namespace

detect_verdict http_request_opens(const uint8_t *first, size_t n)
{
    detect_verdict get = detect_word(first, n, k_get);
    if (get != detect_verdict::no)
        return get;
    if (proc::cb_page) {
        detect_verdict head = detect_word(first, n, k_head);
        if (head != detect_verdict::no)
            return head;
    }
    switch (http_opens_request(first, n)) {
    case http_opening::yes: return detect_verdict::yes;
    case http_opening::maybe: return detect_verdict::maybe;
    default: return detect_verdict::no;
    }
}

int64_t read_http_request(K_SO_TASK *task, uint64_t *got, http_request_end complete)
{
    int64_t now = monotonic_ms();
    int64_t deadline = now + k_http_request_timeout_ms;
    int64_t line_deadline = now + int64_t(proc::detect_window_ms);
    for (;;) {
        detect_verdict opening = http_request_opens(task->pRAM, size_t(*got));
        if (opening == detect_verdict::no)
            return 0;
        if (uint64_t n = complete(task->pRAM, *got))
            return int64_t(n);
        if (*got >= proc::buffer_size - 1)
            return 0;
        // A first line that may yet be a request's has the detection window
        // to show it, as on a new connection.
        bool line = opening == detect_verdict::maybe;
        int64_t r = receive_more(task, *got, line ? line_deadline : deadline);
        if (r == 0)
            return -1;
        if (r < 0)
            return 0;
        *got += uint64_t(r);
    }
}

bool answer_http_request(K_SO_TASK *task, uint64_t got, uint64_t length)
{
    http_request r = http_read_request(task->pRAM, length ? length : got);
    uint16_t status = status_of(r, task->pRAM, got);
    if (status == 0)
        return false;
    say_answer(task, r, status);
    send_answer(task, r.head, status);
    return true;
}

namespace {

// A late request that the handshake would take: refused as a failed
// handshake is, its size bytes taken out of the n at the buffer's start.
late_request drop_late(K_SO_TASK *task, uint64_t size, uint64_t *n)
{
    con_printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
    memmove(task->pRAM, task->pRAM + size, *n - size);
    *n -= size;
    return late_request::dropped;
}

} // namespace

late_request answer_late_request(K_SO_TASK *task, uint64_t *n)
{
    uint64_t got = *n;
    int64_t length = read_http_request(task, &got, http_decided);
    *n = got;
    set_receive_timeout(task->tls.so.load(), 0); // serving again, unless answered
    http_request r = http_read_request(task->pRAM, length > 0 ? uint64_t(length) : got);
    uint16_t status = status_of(r, task->pRAM, got);
    bool http = status != 0 || r.request_line;
    if (length < 0) // the client left: a request of it is passed on to no one
        return http ? late_request::ended : late_request::data;
    if (!http)
        return late_request::data;
    if (status == 0)
        return drop_late(task, length > 0 ? uint64_t(length) : got, n);
    // The serial reader and the other clients send it no more; what they
    // send meanwhile is meant for the session that ends here.
    task->cb_serving = false;
    if (task->tls.renew() != 0) { // bytes queued for it would come before an answer
        say_late(task, r, status, false);
        return late_request::ended;
    }
    say_late(task, r, status, true);
    send_answer(task, r.head, status);
    return late_request::ended;
}
