// Origin lists: exact matches, blind to the case of ASCII letters.
#include "websocket/origin.h"

#include "common/ascii.h"

namespace {

std::string_view without_slash(std::string_view origin)
{
    if (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return origin;
}

} // namespace

bool ws_origin_list::allows(std::string_view origin) const
{
    for (unsigned i = 0; i < count; ++i)
        if (ascii_iequal(without_slash(origins[i]), origin))
            return true;
    return false;
}

bool ws_origin_valid(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    if (ascii_iequal(text, "null"))
        return true;
    size_t scheme = text.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return false;
    std::string_view host = without_slash(text.substr(scheme + 3));
    return !host.empty() && host.find('/') == std::string_view::npos;
}
