// A session's output queue: the data in chunks, as each send handed them
// in, and a small queue of the session's own answers (a Telnet negotiation
// reply, an RFC 2217 answer or notification) that go ahead of the data at
// the next chunk boundary. A chunk that has begun to leave is finished
// first, so an answer never lands inside one (nor inside an escape of the
// data, which a chunk always holds whole), and a client that reads waits
// for its answer about as long as one chunk takes, however much data
// waits. Not locked: its owner guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "os/buffer.h"

#include "common/byte_queue.h"

class chunk_queue {
public:
    // How many answer bytes may wait ahead of the data: a client that keeps
    // asking faster than one chunk leaves is not following its answers.
    static constexpr size_t k_ahead_capacity = 4096;
    // How many chunk ends are kept. A full queue has room for them all
    // when they stand at least capacity / k_marks apart; ends closer to the
    // one before are not kept, so an answer may wait for that many bytes
    // more than one chunk.
    static constexpr size_t k_marks = 512;

    chunk_queue();
    chunk_queue(const chunk_queue &) = delete;
    chunk_queue &operator=(const chunk_queue &) = delete;

    // The data uses capacity bytes at memory, its hard limit; both parts
    // start empty.
    void assign(uint8_t *memory, size_t capacity);
    size_t size() const { return data.size() + ahead.size(); }
    size_t capacity() const { return data.capacity(); }
    // Room left for data.
    size_t room() const { return data.capacity() - data.size(); }
    bool empty() const { return data.empty() && ahead.empty(); }
    // Appends one chunk of data: the count parts from byte skip on. False
    // (and nothing appended) when they do not fit.
    bool push_chunk(const os::buffer *parts, int count, uint64_t skip);
    // Appends n bytes that go ahead of the data still waiting, at its next
    // chunk boundary, behind the answers already waiting. False (and
    // nothing appended) when they do not fit in k_ahead_capacity.
    bool push_ahead(const void *bytes, size_t n);
    // What leaves next, as at most two pieces; returns how many. The
    // answers when the data stands at a chunk boundary; else the data, up
    // to its next boundary while answers wait, all of it otherwise.
    int peek(os::buffer parts[2]) const;
    // Drops the n first bytes of what peek gave.
    void pop(size_t n);
    // Empties both parts and wipes what they held. Returns the size of the
    // data's memory that was used, counted from memory().
    size_t clear();
    uint8_t *memory() const { return data.memory(); }

private:
    bool at_boundary() const;
    uint64_t next_boundary() const;
    void keep_mark();

    byte_queue data;
    byte_queue ahead;
    uint8_t ahead_memory[k_ahead_capacity];
    // Chunk ends still ahead of the data's head, oldest first, in a ring;
    // each a count of data bytes ever pushed, at least mark_gap after the
    // one kept before it (last_mark).
    uint64_t marks[k_marks + 1];
    size_t mark_head = 0;
    size_t mark_count = 0;
    uint64_t mark_gap = 1;
    uint64_t last_mark = 0;
    uint64_t pushed = 0; // data bytes ever appended
    uint64_t popped = 0; // data bytes ever dropped
};
