// A span of bytes to send, as arrays of them are handed to the platform's
// gathering send in one call. Its layout is the system's own (iovec on
// POSIX, checked where the platform's send takes it), so an array of them
// goes to the kernel without a copy.
#pragma once
#include <cstddef>

namespace os {

struct buffer {
    const void *data;
    size_t size;
};

} // namespace os
