// Datagram sockets on POSIX: recvfrom and sendmsg, the sender's and the
// receiver's address converted from and to a sockaddr on the stack.
#include "os/datagram.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include "os/posix/sockaddr.h"

namespace os {

int64_t datagram_recv(socket_handle s, void *buffer, size_t size, address *source)
{
    posix::sockaddr_any sa{};
    socklen_t sa_size;
    ssize_t r;
    do {
        sa_size = sizeof sa;
        r = recvfrom(int(s.native()), buffer, size, 0, &sa.sa, &sa_size);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -errno;
    *source = posix::from_sockaddr(&sa.sa, sa_size);
    return r;
}

// os::buffer is laid out as iovec (os/posix/socket.cpp checks it).
int64_t datagram_sendv(socket_handle s, const buffer *parts, int count, const address *to)
{
    posix::sockaddr_any sa;
    msghdr msg{};
    msg.msg_iov = reinterpret_cast<iovec *>(const_cast<buffer *>(parts));
    msg.msg_iovlen = size_t(count);
    if (to) {
        msg.msg_name = &sa;
        msg.msg_namelen = posix::to_sockaddr(*to, &sa);
    }
    ssize_t r;
    do
        r = sendmsg(int(s.native()), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? r : -errno;
}

} // namespace os
