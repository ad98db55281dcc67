// The channel's socket side and the plain transport: a receive for the
// owner, and a send that never waits. A send goes straight to the socket
// while nothing is queued; what the socket does not take waits in the
// session's queue, behind which every later send lines up, until the
// flusher moves it on.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "channel/flusher.h"
#include "common/clock.h"
#include "os/sockopt.h"
#include "ram/region.h"

namespace {

// How often wait_sent looks whether the flusher has emptied the queue.
constexpr int k_sent_poll_ms = 5;

int64_t plain_recv(k_tls_t &chan, void *buffer, uint64_t size)
{
    return chan.sock_recv(buffer, size);
}

int64_t plain_sendv(k_tls_t &chan, uint32_t generation, const os::buffer *parts, int count)
{
    return chan.sock_sendv(generation, parts, count);
}

int64_t plain_send_ahead(k_tls_t &chan, uint32_t generation, const void *data, uint64_t size)
{
    return chan.sock_send_ahead(generation, data, size);
}

void plain_goodbye(k_tls_t &) {}

} // namespace

const k_transport k_plain_transport = {plain_recv, plain_sendv, plain_send_ahead, plain_goodbye};

void k_tls_t::bump_generation(os::socket_handle fd, const k_transport *next)
{
    std::lock_guard<std::mutex> tls_guard(ev_tls);
    std::lock_guard<std::mutex> out_guard(out_lock);
    generation.fetch_add(1);
    transport = next;
    so_copy = fd.number();
    so = fd;
    cb_shut = cb_woken = cb_held = false;
    wsa_error = 0;
    tls_error = 0;
    tls_reason = nullptr;
    ended_by = end_cause::none;
    end_error = 0;
    end_stall_ms = 0;
    cb_paced = true;
}

void k_tls_t::attach(os::socket_handle fd)
{
    bump_generation(fd, &k_plain_transport);
}

void k_tls_t::attach_datagram(os::socket_handle fd)
{
    bump_generation(fd, &k_datagram_transport);
}

int64_t k_tls_t::recv(void *buffer, uint64_t size)
{
    return transport.load()->recv(*this, buffer, size);
}

int64_t k_tls_t::send(uint32_t gen, const void *data, uint64_t size)
{
    os::buffer part{data, size_t(size)};
    return sendv(gen, &part, 1);
}

int64_t k_tls_t::sendv(uint32_t gen, const os::buffer *parts, int count)
{
    return transport.load()->sendv(*this, gen, parts, count);
}

int64_t k_tls_t::send_ahead(uint32_t gen, const void *data, uint64_t size)
{
    return transport.load()->send_ahead(*this, gen, data, size);
}

int64_t k_tls_t::sock_recv(void *buffer, uint64_t size)
{
    int64_t r = os::socket_recv(so.load(), buffer, size_t(size));
    if (r <= 0)
        wsa_error = int32_t(-r);
    return r;
}

// Sends what the socket takes at once of the count parts. Returns the
// bytes sent, or -errno for a failure other than a full socket.
int64_t k_tls_t::send_now(os::socket_handle fd, const os::buffer *parts, int count)
{
    os::buffer left[k_max_parts];
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (parts[i].size)
            left[n++] = parts[i];
    uint64_t done = 0;
    int first = 0;
    while (first < n) {
        int64_t r = os::socket_sendv(fd, left + first, n - first);
        if (r < 0 && r != -EAGAIN && r != -EWOULDBLOCK)
            return r;
        if (r <= 0)
            break;
        done += uint64_t(r);
        for (size_t took = size_t(r); took > 0 && first < n;) {
            size_t step = std::min(took, left[first].size);
            left[first].data = static_cast<const uint8_t *>(left[first].data) + step;
            left[first].size -= step;
            took -= step;
            if (left[first].size == 0)
                ++first;
        }
    }
    return int64_t(done);
}

// Ends the session from any thread: the cause is kept for the owner, which
// says why; the shutdown of the receiving side wakes the owner's worker,
// and the close that follows resets the connection, since its client takes
// no more bytes (the kernel would otherwise keep them for it). The queued
// bytes are dropped with the session: nothing sends them any more, and the
// owner's close (or the flusher) wipes them, so that the sender that ended
// the session (the serial reader, often) does not pay for the wipe. Under
// out_lock.
void k_tls_t::end_locked(const end_reason &why)
{
    queue_emptied_locked();
    os::socket_handle fd = so.load();
    if (cb_shut || !fd.valid())
        return;
    end_cause none = end_cause::none;
    if (ended_by.compare_exchange_strong(none, why.cause)) {
        end_error = why.error;
        end_stall_ms = why.stall_ms;
    }
    cb_shut = true;
    os::set_reset_on_close(fd);
    os::socket_shutdown(fd, os::shut::receive); // wakes the worker; no FIN before the reset
}

void k_tls_t::end(const end_reason &why)
{
    std::lock_guard<std::mutex> g(out_lock);
    end_locked(why);
}

end_reason k_tls_t::ended() const
{
    end_reason why{ended_by.load()};
    why.error = end_error.load();
    why.stall_ms = end_stall_ms.load();
    return why;
}

// The queue has nothing left to send: the flusher stops watching the socket
// and stops counting it. Under out_lock.
void k_tls_t::queue_emptied_locked()
{
    if (cb_watched) {
        flusher_forget(this, so.load());
        cb_watched = false;
    }
    if (cb_queued) {
        cb_queued = false;
        if (cb_paced)
            flusher_queue_emptied();
    }
}

// The session ends: what is queued is dropped, the memory it used is wiped
// and its pages go back to the system, so a session that filled its queue
// leaves nothing resident behind. The whole of the queue's memory goes
// back, not only the part written: a huge page is resident in full from
// its first touch. Under out_lock.
void k_tls_t::forget_queue_locked()
{
    if (out_queue.clear())
        region_give_back(out_queue.memory(), out_queue.capacity());
    queue_emptied_locked();
}

// Queues what the socket did not take: the parts from byte `skip` on.
// False when they would pass the hard limit: the session has then been
// ended.
bool k_tls_t::queue_rest(os::socket_handle fd, const os::buffer *parts, int count, uint64_t skip)
{
    if (!out_queue.push_chunk(parts, count, skip)) {
        end_locked({end_cause::queue_limit});
        return false;
    }
    if (!cb_queued) {
        cb_queued = true;
        out_progress_ms = monotonic_ms();
        if (cb_paced)
            flusher_queue_filled();
    }
    if (!cb_watched && !cb_held) {
        flusher_watch(this, fd);
        cb_watched = true;
    }
    return true;
}

int64_t k_tls_t::sock_sendv(uint32_t gen, const os::buffer *parts, int count)
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (!fd.valid() || cb_shut || gen != generation.load())
        return -ENOTCONN;
    return sendv_locked(fd, parts, count);
}

// The parts as one chunk: straight to the socket while nothing waits, the
// rest behind what waits. Under out_lock, for the session that serves.
int64_t k_tls_t::sendv_locked(os::socket_handle fd, const os::buffer *parts, int count)
{
    uint64_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].size;
    uint64_t done = 0;
    if (out_queue.empty() && !cb_held) {
        int64_t r = send_now(fd, parts, count);
        if (r < 0)
            return r;
        done = uint64_t(r);
    }
    if (done < size && !queue_rest(fd, parts, count, done))
        return -ENOBUFS;
    return int64_t(size);
}

int64_t k_tls_t::sock_send(uint32_t gen, const void *data, uint64_t size)
{
    os::buffer part{data, size_t(size)};
    return sock_sendv(gen, &part, 1);
}

// While nothing waits, the bytes go as any chunk does. Otherwise they wait
// ahead of the data for its next chunk boundary; the flusher already
// watches the socket (unless the peer holds what it is sent).
int64_t k_tls_t::sock_send_ahead(uint32_t gen, const void *data, uint64_t size)
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (!fd.valid() || cb_shut || gen != generation.load())
        return -ENOTCONN;
    if (out_queue.empty()) {
        os::buffer part{data, size_t(size)};
        return sendv_locked(fd, &part, 1);
    }
    if (!out_queue.push_ahead(data, size_t(size))) {
        end_locked({end_cause::queue_limit});
        return -ENOBUFS;
    }
    return int64_t(size);
}

int k_tls_t::hold(uint32_t gen, bool on)
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (!fd.valid() || cb_shut || gen != generation.load())
        return -ENOTCONN;
    if (cb_held == on)
        return 0;
    cb_held = on;
    if (on && cb_watched) {
        flusher_forget(this, fd); // nothing leaves: no wake-ups for a writable socket
        cb_watched = false;
    }
    if (!on && !out_queue.empty()) {
        out_progress_ms = monotonic_ms(); // the stall time starts again now
        flusher_watch(this, fd);
        cb_watched = true;
    }
    return 0;
}

void k_tls_t::wake()
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (fd.valid() && !cb_woken && !cb_shut) {
        cb_woken = true;
        os::socket_shutdown(fd, os::shut::receive);
    }
}

void k_tls_t::shutdown_socket()
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (fd.valid() && !cb_shut) {
        cb_shut = true;
        os::socket_shutdown(fd, os::shut::both);
    }
}

int k_tls_t::renew()
{
    // Both locks, as attach takes them: a TLS send checks the generation
    // under ev_tls, a plain one under out_lock.
    std::lock_guard<std::mutex> tls_guard(ev_tls);
    std::lock_guard<std::mutex> out_guard(out_lock);
    if (!out_queue.empty())
        return -EBUSY;
    generation.fetch_add(1);
    return 0;
}

void k_tls_t::leave_pace()
{
    std::lock_guard<std::mutex> g(out_lock);
    if (!cb_queued) // the count must see the same flag when the queue empties
        cb_paced = false;
}

int k_tls_t::wait_sent(int64_t deadline_ms)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(out_lock);
            if (!so.load().valid() || cb_shut || cb_woken)
                return -ENOTCONN;
            if (out_queue.empty())
                return 0;
            int64_t now = monotonic_ms();
            if (now >= deadline_ms || now - out_progress_ms >= k_send_stall_timeout_ms)
                return -ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(k_sent_poll_ms));
    }
}

bool k_tls_t::is_shut()
{
    std::lock_guard<std::mutex> g(out_lock);
    return cb_shut || cb_woken;
}

bool k_tls_t::flush(int64_t now_ms)
{
    std::lock_guard<std::mutex> g(out_lock);
    os::socket_handle fd = so.load();
    if (out_queue.empty() || !fd.valid())
        return false;
    if (cb_shut) {
        forget_queue_locked(); // the session is ending: nobody reads these
        return false;
    }
    if (cb_held)
        return true;
    for (;;) {
        os::buffer parts[2];
        int n = out_queue.peek(parts);
        if (n == 0)
            break;
        int64_t r = os::socket_sendv(fd, parts, n);
        if (r > 0) {
            out_queue.pop(size_t(r));
            out_progress_ms = now_ms;
            continue;
        }
        if (r < 0 && r != -EAGAIN && r != -EWOULDBLOCK) {
            // The bytes that were taken from the sender are lost: the
            // session ends, as a failed direct send ends it, and its worker
            // says why. It must not go on with a gap in its stream.
            end_locked({end_cause::send_failed, int(r)});
            return false;
        }
        break;
    }
    if (out_queue.empty()) {
        queue_emptied_locked();
        return false;
    }
    if (now_ms - out_progress_ms >= k_send_stall_timeout_ms) {
        end_reason stalled{end_cause::stalled};
        stalled.stall_ms = int(now_ms - out_progress_ms);
        end_locked(stalled);
        return false;
    }
    return true;
}
