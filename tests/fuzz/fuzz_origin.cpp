// Fuzz target of what the WebSocket handshake reads for the Origin check:
// the value of a header in a request, the test of it against a list of
// origins, and its printable copy for the session line. The request is
// handed over in a buffer of exactly its length, so any read past it is
// caught; the value must lie inside the request, and its copy be printable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/printable.h"
#include "websocket/handshake.h"
#include "websocket/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> request(new char[size]);
    memcpy(request.get(), data, size);
    static ws_origin_list list = [] {
        ws_origin_list l;
        l.origins[l.count++] = "https://panel.example";
        l.origins[l.count++] = "http://127.0.0.1:8000/";
        l.origins[l.count++] = "null";
        return l;
    }();

    std::string_view value;
    if (!ws_header_value(request.get(), size, "Origin", &value))
        return 0;
    if (value.data() < request.get() || value.data() + value.size() > request.get() + size)
        abort();
    bool allowed = list.allows(value);
    if (allowed && !ws_origin_valid(value) && value != "null")
        abort(); // every listed origin is one
    char shown[64];
    printable_copy(value.data(), value.size(), shown, sizeof shown);
    for (const char *p = shown; *p; ++p)
        if (*p < 0x20 || *p > 0x7e)
            abort();
    return 0;
}
