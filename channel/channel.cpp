// The end of a channel's session: the TLS session is let go, the queue
// wiped and given back, and the socket closed.
#include "channel/channel.h"

#include "os/sockopt.h"

void k_tls_t::close_socket()
{
    release_tls();
    os::socket_handle fd;
    {
        std::lock_guard<std::mutex> g(out_lock);
        fd = so.load();
        if (!fd.valid())
            return;
        bool reset = cb_abort_close;
        if (reset) {
            cb_abort_close = false;
            os::set_reset_on_close(fd); // a reset, not a FIN
        }
        // A shutdown of the sending side would send the FIN that the reset
        // is to replace.
        if (!cb_shut)
            os::socket_shutdown(fd, reset ? os::shut::receive : os::shut::both);
        forget_queue_locked();
        so = os::invalid_socket;
        cb_shut = cb_woken = cb_held = false;
        transport = &k_plain_transport;
    }
    os::socket_close(fd);
}

k_tls_t::~k_tls_t()
{
    cb_abort_close = true;
    close_socket();
}
