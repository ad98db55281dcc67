// Buffer sizing: one slice per used task in each half of the block, plus the
// serial reader's slice in the first half.
#include "app/sizing.h"

#include "app/config.h"

buffer_sizing size_buffers(uint64_t packet_length, bool tcp, unsigned connections,
                           uint64_t large_page)
{
    buffer_sizing s{};
    uint64_t L = packet_length;
    if (L == 0 || L > large_page)
        L = k_default_packet_length;
    s.packet_length = L;
    if (tcp) {
        s.read_size = L;
        s.slice = (L + k_small_page - 1) / k_small_page * k_small_page;
    } else {
        s.read_size = L < k_udp_max_payload ? L : k_udp_max_payload;
        s.slice = k_udp_slice;
        s.packet_length = k_udp_slice;
    }
    uint64_t need = s.slice * (uint64_t(connections) + 1);
    s.half_pages = (need + large_page - 1) / large_page;
    return s;
}

uint64_t output_queue_limit(uint64_t read_size)
{
    uint64_t limit = k_queue_reads * read_size;
    if (limit < k_queue_min)
        return k_queue_min;
    return limit > k_queue_max ? k_queue_max : limit;
}
