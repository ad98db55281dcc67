// Fuzz target of the opening handshake: how much of the input is the request,
// then the answer to it. The request is handed over in a buffer of exactly
// its length, so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "websocket/frame.h"
#include "websocket/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static K_CRYPT crypt; // one session's record, used again as a session would

    uint64_t n = ws_request_length(data, size);
    if (n > size)
        abort();
    if (n == 0) // incomplete: answer what arrived, as one read would be
        n = size;
    std::unique_ptr<char[]> request(new char[n]);
    memcpy(request.get(), data, n);

    static char response[k_header_server_size];
    uint32_t version = 0;
    int64_t r = handshake(crypt, version, request.get(), n, response);
    if (r >= static_cast<int64_t>(k_header_server_size))
        abort(); // the response and its terminator must fit
    if (r > 0) {
        if (version != k_ws_version_rfc6455 && version != k_ws_version_hixie76)
            abort();
        if (memcmp(response, "HTTP/1.1 101 ", 13) != 0 || response[r] != 0)
            abort();
    }
    if (crypt.cb_ready || crypt.txt_hashes)
        abort(); // the digest is released within the handshake
    return 0;
}
