// A bounded first-in first-out queue of bytes over memory that its owner
// provides: a ring, so bytes are copied in once and out once. Not locked:
// its owner guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "os/buffer.h"

class byte_queue {
public:
    // Uses capacity bytes at memory; the queue starts empty.
    void assign(uint8_t *memory, size_t capacity);
    size_t size() const { return used; }
    size_t capacity() const { return cap; }
    bool empty() const { return used == 0; }
    // Appends n bytes; false (and nothing appended) when they do not fit.
    // Nothing is read when n is 0, so data may then be null.
    bool push(const void *data, size_t n);
    // The queued bytes as at most two pieces, oldest first; returns how many.
    int peek(os::buffer parts[2]) const;
    // Drops the n oldest bytes (n <= size()).
    void pop(size_t n);
    // Empties the queue and wipes the part of the memory it ever used.
    // Returns the size of that part, counted from memory().
    size_t clear();
    uint8_t *memory() const { return mem; }

private:
    uint8_t *mem = nullptr;
    size_t cap = 0;
    size_t head = 0;      // offset of the oldest byte
    size_t used = 0;
    size_t high = 0;      // bytes of mem ever written, for the wipe
};
