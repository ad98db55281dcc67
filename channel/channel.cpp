// The end of a channel's session: the TLS session is let go, the queue
// wiped and given back, and the socket closed.
#include "channel/channel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void k_tls_t::close_socket()
{
    release_tls();
    int fd;
    {
        std::lock_guard<std::mutex> g(out_lock);
        fd = so.load();
        if (fd < 0)
            return;
        bool reset = cb_abort_close;
        if (reset) {
            cb_abort_close = false;
            linger now{1, 0}; // close with a reset, not a FIN
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        // A shutdown of the sending side would send the FIN that the reset
        // is to replace.
        if (!cb_shut)
            ::shutdown(fd, reset ? SHUT_RD : SHUT_RDWR);
        forget_queue_locked();
        so = -1;
        cb_shut = cb_woken = cb_held = false;
        transport = &k_plain_transport;
    }
    ::close(fd);
}

k_tls_t::~k_tls_t()
{
    cb_abort_close = true;
    close_socket();
}
