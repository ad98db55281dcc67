// Fuzz target of the frame decoder, fed as the receive path feeds it: the
// stream goes through a fixed buffer in reads of sizes taken from the input,
// incomplete frame starts carried over to the buffer start, data frames
// larger than the buffer decoded in pieces. The frames delivered (pieces
// joined) must be those of the same stream decoded in one read from a buffer
// of exactly its size (where a sanitizer sees any access past the bytes in
// hand), and a buffer that holds k_ws_kept_max bytes and a read is never
// filled by a frame start.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/websocket/frame_loop.h"

namespace {

// Input layout: one byte of settings (bit 0: hixie-76 or RFC 6455; bits 1-3:
// the buffer size), three read sizes (1 to 256 bytes), then the stream.
// Buffers from k_ws_kept_max + 1 up take every stream; the smaller ones
// show what comes before a frame start that does not fit.
constexpr size_t k_settings = 4;
constexpr size_t k_buffer_sizes[8] = {2, 8, 64, k_ws_kept_max + 1, k_ws_kept_max + 2, 256, 1024, 4096};

void check(bool ok)
{
    if (!ok)
        abort();
}

bool is_prefix(const std::vector<ws_delivery> &a, const std::vector<ws_delivery> &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < k_settings)
        return 0;
    uint32_t version = (data[0] & 1) ? k_ws_version_hixie76 : k_ws_version_rfc6455;
    size_t buffer_size = k_buffer_sizes[(data[0] >> 1) & 7];
    std::vector<size_t> reads = {data[1] + 1u, data[2] + 1u, data[3] + 1u};
    std::string stream(reinterpret_cast<const char *>(data) + k_settings, size - k_settings);

    ws_state split_ws, whole_ws;
    split_ws.version = whole_ws.version = version;
    ws_frame_loop split(split_ws, buffer_size);
    split.feed(stream, reads);
    ws_frame_loop whole(whole_ws, stream.size() + 1);
    whole.feed(stream, {});

    check(!split.misfit && !whole.misfit && !whole.buffer_full);
    check(split.carry_max <= k_ws_kept_max && whole.carry_max <= k_ws_kept_max);
    if (split.buffer_full) {
        // A frame start larger than a small buffer: what came before it
        // agrees.
        check(buffer_size <= k_ws_kept_max);
        check(is_prefix(split.out, whole.out));
        return 0;
    }
    check(split.out == whole.out);
    check(split.in_payload == whole.in_payload);
    check(split.ended == whole.ended);
    check(split.end_result == whole.end_result);
    check(split.answer_close == whole.answer_close);
    check(split.ended || split.carry == whole.carry);
    check(!split.answer_close || version == k_ws_version_rfc6455);
    return 0;
}
