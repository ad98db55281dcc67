// How big the buffer block is and how it is cut: a pure function of the
// configuration and the large-page size.
#pragma once
#include <cstdint>

constexpr uint64_t k_default_packet_length = 65536;
constexpr uint64_t k_small_page = 4096;
// A UDP slice holds the largest datagram (65507 bytes).
constexpr uint64_t k_udp_slice = 65536;

struct buffer_sizing {
    uint64_t packet_length; // the configuration's packet length after sizing
    uint64_t read_size;     // bytes per serial read, length of each send buffer
    uint64_t slice;         // per-task stride inside each half of the block
    uint64_t half_pages;    // large pages in each half
};

// packet_length as the command line left it; tcp selects the TCP rules;
// connections is the number of used tasks.
buffer_sizing size_buffers(uint64_t packet_length, bool tcp, unsigned connections,
                           uint64_t large_page);

// The hard limit of each session's output queue: what may wait for a client
// beyond the kernel's own socket buffer (up to 4 MiB on Linux) before the
// session is ended. 64 reads of the serial side, at least 1 MiB and at most
// 16 MiB: at a few MB/s that covers a client that pauses for a second or
// more, and a client that never reads is let go after a bounded amount.
constexpr uint64_t k_queue_reads = 64;
constexpr uint64_t k_queue_min = 1024 * 1024;
constexpr uint64_t k_queue_max = 16 * 1024 * 1024;
uint64_t output_queue_limit(uint64_t read_size);
