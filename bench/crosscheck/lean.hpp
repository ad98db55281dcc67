// What the bench's lean C++ harnesses share: the seeded stream that every
// received byte is compared with, and the loopback connect of a client.
// Header-only, so that each harness stays one source file and one target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lean {

// The stream repeats with a period that is no multiple of any chunk, read or
// frame size, so a lost, repeated or shifted piece never lines up with it.
constexpr uint64_t k_period = (64u << 20) - 1;

// The stream of `seed` for `total` bytes, with room to compare any slice of
// up to `slice` bytes in one go: slice s starting at stream byte b lies at
// pattern[b % k_period] onwards.
inline std::vector<uint8_t> make_pattern(uint64_t seed, uint64_t total, size_t slice)
{
    std::vector<uint8_t> p(total <= k_period ? total : k_period + slice);
    uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ull;
    for (auto &b : p) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = uint8_t(x >> 24);
    }
    if (total > k_period) // the tail lets a slice run past the wrap
        std::copy(p.begin(), p.begin() + long(slice), p.begin() + long(k_period));
    return p;
}

// Connects to 127.0.0.1:port with TCP_NODELAY, retrying for up to 10 s while
// nothing listens yet: a refused attempt is no connection, so the contender
// sees exactly the clients made. Returns the socket, or -1.
inline int connect_loopback(int port)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{AF_INET, htons(uint16_t(port)), {htonl(INADDR_LOOPBACK)}, {}};
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

} // namespace lean
