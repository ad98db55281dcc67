// Error texts on POSIX: the codes of this layer are negated errno values.
#include "os/error.h"

#include <cstring>

namespace os {

std::string error_text(int code)
{
    if (code == 0)
        return {};
    char text[256];
    // The GNU strerror_r returns its text, which may be a static string
    // rather than the buffer.
    return strerror_r(code < 0 ? -code : code, text, sizeof text);
}

} // namespace os
