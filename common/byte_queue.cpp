// The ring of a byte queue.
#include "common/byte_queue.h"

#include <algorithm>
#include <cstring>

#include "os/memory.h"

void byte_queue::assign(uint8_t *memory, size_t capacity)
{
    mem = memory;
    cap = memory ? capacity : 0;
    head = used = high = 0;
}

bool byte_queue::push(const void *data, size_t n)
{
    if (n > cap - used)
        return false;
    if (n == 0)
        return true; // nothing to copy: data may be null (an empty frame's trailer)
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t tail = (head + used) % (cap ? cap : 1);
    size_t first = std::min(n, cap - tail);
    memcpy(mem + tail, p, first);
    memcpy(mem, p + first, n - first);
    used += n;
    high = std::max(high, n - first > 0 ? cap : tail + first);
    return true;
}

int byte_queue::peek(os::buffer parts[2]) const
{
    if (used == 0)
        return 0;
    size_t first = std::min(used, cap - head);
    parts[0] = {mem + head, first};
    if (first == used)
        return 1;
    parts[1] = {mem, used - first};
    return 2;
}

void byte_queue::pop(size_t n)
{
    if (n >= used) {
        head = used = 0; // an empty ring starts over: pieces stay whole
        return;
    }
    head = (head + n) % cap;
    used -= n;
}

size_t byte_queue::clear()
{
    size_t wiped = mem ? high : 0;
    if (wiped)
        os::wipe(mem, wiped);
    head = used = high = 0;
    return wiped;
}
