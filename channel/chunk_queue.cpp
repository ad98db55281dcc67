// The chunk queue: the data's ring, the answers' ring, and the ring of
// chunk ends that says where the answers may go in.
#include "channel/chunk_queue.h"

#include <algorithm>

chunk_queue::chunk_queue()
{
    ahead.assign(ahead_memory, sizeof ahead_memory);
}

void chunk_queue::assign(uint8_t *memory, size_t capacity)
{
    data.assign(memory, capacity);
    ahead.clear();
    mark_head = mark_count = 0;
    pushed = popped = last_mark = 0;
    mark_gap = std::max<uint64_t>(1, (data.capacity() + k_marks - 1) / k_marks);
}

bool chunk_queue::push_chunk(const os::buffer *parts, int count, uint64_t skip)
{
    uint64_t n = 0;
    for (int i = 0; i < count; ++i)
        n += parts[i].size;
    if (skip > n || n - skip > room())
        return false;
    uint64_t added = n - skip;
    if (added == 0)
        return true;
    // The head of data that starts an empty queue stands at a boundary.
    if (data.empty() && (mark_count == 0 || marks[mark_head] != pushed))
        keep_mark();
    for (int i = 0; i < count; ++i) {
        size_t len = parts[i].size, from = skip < len ? size_t(skip) : len;
        skip -= from;
        data.push(static_cast<const uint8_t *>(parts[i].data) + from, len - from);
    }
    pushed += added;
    if (pushed - last_mark >= mark_gap)
        keep_mark();
    return true;
}

// Keeps `pushed` as a chunk boundary. The end of a chunk is kept only when
// it stands mark_gap or more after the one kept before it (which may have
// left already): whatever the head, the next boundary kept is then less
// than mark_gap and one chunk away, and at most k_marks + 1 boundaries fit
// between the head and the tail of a full queue.
void chunk_queue::keep_mark()
{
    if (mark_count == k_marks + 1)
        return;
    marks[(mark_head + mark_count) % (k_marks + 1)] = pushed;
    ++mark_count;
    last_mark = pushed;
}

bool chunk_queue::push_ahead(const void *bytes, size_t n)
{
    return ahead.push(bytes, n);
}

// The end of the data is a boundary too: every chunk went in whole.
uint64_t chunk_queue::next_boundary() const
{
    return mark_count > 0 ? marks[mark_head] : pushed;
}

bool chunk_queue::at_boundary() const
{
    return popped == pushed || next_boundary() == popped;
}

int chunk_queue::peek(os::buffer parts[2]) const
{
    if (!ahead.empty() && at_boundary())
        return ahead.peek(parts);
    int n = data.peek(parts);
    if (ahead.empty())
        return n;
    size_t limit = size_t(next_boundary() - popped);
    if (parts[0].size >= limit) {
        parts[0].size = limit;
        return 1;
    }
    if (n == 2)
        parts[1].size = std::min(parts[1].size, limit - parts[0].size);
    return n;
}

void chunk_queue::pop(size_t n)
{
    if (!ahead.empty() && at_boundary()) {
        ahead.pop(n);
        return;
    }
    n = std::min(n, data.size());
    data.pop(n);
    popped += n;
    // An end the head stands on is kept: the answers may go in there.
    while (mark_count > 0 && marks[mark_head] < popped) {
        mark_head = (mark_head + 1) % (k_marks + 1);
        --mark_count;
    }
}

size_t chunk_queue::clear()
{
    ahead.clear();
    mark_head = mark_count = 0;
    pushed = popped = last_mark = 0;
    return data.clear();
}
