// The send of one buffer to one session, by its kind, and what any send's
// result means for the session. A failure of the sending side ends the
// session from the sender's thread, with the reason kept for its worker,
// which says it when it ends the session.
#include <cerrno>

#include "common/console.h"
#include "session/task.h"

namespace {

// The session is over or being ended, the peer is gone, or its queue
// limit ended it (its worker says so): nothing to tell here.
bool quiet_send_error(int64_t r)
{
    return r == -ENOTCONN || r == -EBADF || r == -EPIPE || r == -EINTR || r == -ENOTSOCK ||
           r == -ECONNRESET || r == -ENOBUFS;
}

} // namespace

send_outcome K_SO_TASK::send_data(const void *data, uint64_t size)
{
    // The generation first: a session that ends and a new one that starts
    // on this task meanwhile are told apart by it, down to the socket.
    uint32_t gen = tls.generation.load();
    if (!cb_serving)
        return {send_outcome::not_serving};
    return settle_send(kind.load()->send(this, gen, data, size));
}

send_outcome K_SO_TASK::settle_send(int64_t r)
{
    if (r >= 0)
        return {send_outcome::sent};
    if (quiet_send_error(r))
        return {send_outcome::dropped, int(r)};
    if (tls.transport.load() == &k_datagram_transport) {
        // A datagram that could not go is said; the session goes on.
        report_error(uint32_t(-r), "send(so, msg, size_w, SO_SEND_FLAGS)");
        return {send_outcome::failed, int(r)};
    }
    tls.end({end_cause::send_failed, int(r)});
    return {send_outcome::failed, int(r)};
}
