// A receive path in miniature for the frame tests and the decrypt fuzz target:
// reads land in a fixed buffer behind the incomplete frame start that the last
// read left at its start, every frame is decoded in place and delivered (a
// data frame in the pieces that decrypt hands out, joined here into the
// frame's payload), and the session ends where the bridge's receive path
// would end it.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/frame.h"

struct ws_delivery {
    uint32_t control; // 0 data, 9 ping, 10 pong
    std::string payload;
    bool operator==(const ws_delivery &) const = default;
};

class ws_frame_loop {
public:
    // The buffer holds buffer_size bytes; a read fills at most buffer_size - 1
    // of them, keeping the spare byte that decrypt may write.
    ws_frame_loop(ws_state &ws, size_t buffer_size) : ws(ws), buffer(buffer_size) {}

    // One receive of up to n bytes at p; returns how many it took (the rest
    // waits for the next read). 0 once the session has ended; a read that
    // finds the buffer full of one incomplete frame start ends it.
    size_t read(const uint8_t *p, size_t n)
    {
        if (ended)
            return 0;
        size_t r = buffer.size() - 1 - carry;
        if (r > n)
            r = n;
        if (r == 0) {
            ended = true;
            buffer_full = n > 0;
            return 0;
        }
        memcpy(buffer.data() + carry, p, r);
        buffer[carry + r] = 0xA5; // the spare byte holds no promise
        decode(carry + r);
        return r;
    }

    // Feeds a whole stream in reads of at most the given sizes, cycling
    // through them, until the stream is taken or the session ends.
    void feed(const std::string &stream, const std::vector<size_t> &reads)
    {
        size_t at = 0, k = 0;
        while (at < stream.size() && !ended) {
            size_t want = reads.empty() ? stream.size() : reads[k++ % reads.size()];
            if (want > stream.size() - at)
                want = stream.size() - at;
            at += read(reinterpret_cast<const uint8_t *>(stream.data()) + at, want);
        }
    }

    std::vector<ws_delivery> out; // one per frame, pieces joined
    bool ended = false;
    int64_t end_result = 1;     // decrypt's result that ended the session
    bool answer_close = false;  // a close frame is to be answered
    bool buffer_full = false;   // a frame start larger than the buffer ended it
    bool misfit = false;        // decoded bytes did not fit the bytes in hand, or
                                // a piece had no 0 behind it
    size_t carry = 0;           // bytes of an incomplete frame start at the buffer start
    size_t carry_max = 0;       // the most bytes ever kept
    size_t pieces = 0;          // pieces decoded, whole frames included
    bool in_payload = false;    // the last delivery's frame goes on

private:
    void decode(uint64_t in_hand)
    {
        uint8_t *frame = buffer.data();
        for (;;) {
            uint8_t *cursor;
            int64_t size = decrypt(ws, frame, in_hand, &cursor);
            if (!cursor) {
                if (size <= 0) {
                    ended = true;
                    end_result = size;
                    answer_close = ws.cb_answer_close;
                    return;
                }
                if (!ws.cb_partial || static_cast<uint64_t>(size) != in_hand) {
                    misfit = ended = true;
                    return;
                }
                memmove(buffer.data(), frame, in_hand);
                carry = in_hand;
                carry_max = carry > carry_max ? carry : carry_max;
                return;
            }
            carry = 0;
            uint64_t n = ws_payload_size(ws, size);
            if (!ws_frame_fits(frame, in_hand, cursor, size) || cursor[n] != 0) {
                misfit = ended = true;
                return;
            }
            std::string piece(reinterpret_cast<const char *>(cursor), n);
            if (in_payload)
                out.back().payload += piece;
            else
                out.push_back({ws.control, piece});
            in_payload = ws.cb_in_payload;
            pieces++;
            if (!ws.cb_more)
                return;
            uint8_t *next = cursor + size;
            in_hand -= static_cast<uint64_t>(next - frame);
            frame = next;
        }
    }

    ws_state &ws;
    std::vector<uint8_t> buffer;
};
