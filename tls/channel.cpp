// The channel's two directions and its end: a plain session uses the socket
// side directly; a TLS session goes through its TLS paths (tls/session.cpp).
#include "tls/channel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls/flusher.h"

int64_t k_tls_t::recv(void *buffer, uint64_t size)
{
    if (SSL *s = ssl.load())
        return tls_recv(s, buffer, size);
    return sock_recv(buffer, size);
}

int64_t k_tls_t::send(const void *data, uint64_t size)
{
    if (SSL *s = ssl.load())
        return tls_send(s, data, size);
    return sock_send(data, size);
}

int64_t k_tls_t::sendv(const iovec *parts, int count)
{
    SSL *s = ssl.load();
    if (!s)
        return sock_sendv(parts, count);
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len == 0)
            continue;
        int64_t r = tls_send(s, parts[i].iov_base, parts[i].iov_len);
        if (r <= 0)
            return r;
        total += r;
    }
    return total;
}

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
        cb_shut = false;
    }
    ::close(fd);
}

k_tls_t::~k_tls_t()
{
    cb_abort_close = true;
    close_socket();
}
