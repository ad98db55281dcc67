// The datagram transport of UDP sessions. A UDP server's one session
// receives on the bound socket from anyone and answers the latest peer; a
// UDP client's sockets are connected to the server. A datagram is sent
// whole or not at all: one that the socket cannot take now fails with
// -EAGAIN (the caller says so), and nothing is queued.
#include <cerrno>

#include "channel/channel.h"
#include "common/state.h"
#include "net/access.h"
#include "os/datagram.h"

namespace {

// The UDP server's last peer: written by the UDP worker on each datagram
// from a new peer, read by every sender; both under peer_lock.
std::mutex peer_lock;
net_address peer_now;

// A datagram from another address or port makes its sender the peer that
// the serial bytes go to.
void note_peer(const net_address &source)
{
    std::lock_guard<std::mutex> g(peer_lock);
    if (!address_equal(source, peer_now))
        peer_now = source;
}

// One datagram. An empty datagram carries nothing and is skipped; a read of
// nothing after the socket was woken or shut down is the end.
int64_t datagram_recv(k_tls_t &chan, void *buffer, uint64_t size)
{
    for (;;) {
        net_address source;
        int64_t r = os::datagram_recv(chan.so.load(), buffer, size_t(size), &source);
        if (r < 0) {
            chan.wsa_error = int32_t(-r);
            return r;
        }
        if (r == 0) {
            if (chan.is_shut())
                return 0;
            continue;
        }
        if (!proc::cb_listen)
            return r;
        // A datagram from elsewhere is dropped before it can make its
        // sender the peer that replies go to.
        if (!access_allowed(source)) {
            access_refuse_datagram(source);
            continue;
        }
        note_peer(source);
        return r;
    }
}

// The server sends to the latest peer, the client on its connected socket.
int64_t datagram_sendv(k_tls_t &chan, uint32_t generation, const os::buffer *parts, int count)
{
    net_address peer;
    if (proc::cb_listen)
        peer = datagram_peer();
    // out_lock keeps the socket open while it is used, as for a stream.
    std::lock_guard<std::mutex> g(chan.out_lock);
    os::socket_handle fd = chan.so.load();
    if (!fd.valid() || chan.cb_shut || generation != chan.generation.load())
        return -ENOTCONN;
    return os::datagram_sendv(fd, parts, count, proc::cb_listen ? &peer : nullptr);
}

// A datagram has no queue to overtake.
int64_t datagram_send_ahead(k_tls_t &chan, uint32_t generation, const void *data, uint64_t size)
{
    os::buffer part{data, size_t(size)};
    return datagram_sendv(chan, generation, &part, 1);
}

void datagram_goodbye(k_tls_t &) {}

} // namespace

net_address datagram_peer()
{
    std::lock_guard<std::mutex> g(peer_lock);
    return peer_now;
}

const k_transport k_datagram_transport = {datagram_recv, datagram_sendv, datagram_send_ahead,
                                          datagram_goodbye};
