// Socket options, one call per option with its value in the unit the
// bridge thinks in. Each returns 0 or a negative error code (os/error.h)
// of the setsockopt (getsockopt) it makes. Any thread.
#pragma once
#include "os/socket.h"

namespace os {

// SO_RCVBUF and SO_SNDBUF: the kernel's buffer sizes in bytes.
int set_receive_buffer(socket_handle s, int bytes);
int set_send_buffer(socket_handle s, int bytes);
// SO_REUSEADDR: a listener may bind while old connections linger.
int set_reuse_address(socket_handle s);
// TCP_NODELAY: no Nagle delay.
int set_no_delay(socket_handle s);
// TCP_FASTOPEN on a listener, with the queue of pending fast opens.
int set_fast_open(socket_handle s, int queue);
// SO_KEEPALIVE with its probes: after idle_s idle seconds, every
// interval_s seconds, count of them.
int set_keepalive(socket_handle s, int idle_s, int interval_s, int count);
// SO_RCVTIMEO in milliseconds (0: none), and reading it back.
int set_receive_timeout(socket_handle s, int milliseconds);
int get_receive_timeout(socket_handle s, int *milliseconds);
// SO_RCVLOWAT: a wait for input ends only once this many bytes wait.
int set_receive_low_water(socket_handle s, int bytes);
// TCP_NOTSENT_LOWAT: how many bytes may wait in the kernel unsent before a
// send takes no more and the socket stops being writable.
int set_unsent_limit(socket_handle s, int bytes);
// IPV6_V6ONLY: whether an IPv6 socket leaves IPv4 peers out.
int set_ipv6_only(socket_handle s, bool only);
// SO_LINGER of zero: the next close resets the connection instead of
// ending it with a FIN.
int set_reset_on_close(socket_handle s);

} // namespace os
