// The server's WebSocket opening handshake over the bytes of one request:
// when the request is complete, and the response in either generation (RFC
// 6455's accept key, or the hixie-76 challenge). The digests come from the
// session's own K_CRYPT record.
#pragma once
#include <cstdint>
#include <string_view>

#include "crypt/crypt.h"

// Size of the response buffer c_header_server.
constexpr uint64_t k_header_server_size = 2048;

// RFC 4648 Base64 (A-Z a-z 0-9 + /, "=" padding) of length bytes into out,
// zero-terminated. Returns the characters written (4 per started group of 3
// bytes), 0 for a length of 0 or less (out then holds an empty text).
uint64_t base64_encode(const uint8_t *data, int64_t length, char *out);

// Header names are matched in any letter case ("sec-websocket-key:" is
// "Sec-WebSocket-Key:"); their values keep theirs.

// How much of the n bytes at data is the opening request: 0 while it is
// incomplete (no blank line "\r\n\r\n" yet, or a hixie-76 request, one whose
// header block carries "Sec-WebSocket-Key1:" and no "Sec-WebSocket-Key:",
// without its 8 body bytes yet), otherwise the length of the whole request
// (the header block, plus 8 body bytes for hixie-76). Bytes beyond it are
// the client's first frames.
uint64_t ws_request_length(const uint8_t *data, uint64_t n);

// The first protocol the request of length bytes offers in its
// Sec-WebSocket-Protocol header (the one the RFC 6455 answer names), or an
// empty view when it offers none. Reads exactly the length bytes.
std::string_view ws_first_protocol(const char *request, uint64_t length);

// Answers the request of length bytes: writes the response into the
// k_header_server_size bytes at c_header_server and returns its length, to be
// sent as it is (it may hold zero bytes). 0 or less means no response: no
// known generation, a hixie-76 key without a blank, a hixie-76 value too long
// for its buffer, a digest that failed (reported), or a response that cannot
// be formatted (-1). Sets version to 13 once "Sec-WebSocket-Key:" is found;
// without it answers as handshake_hixie76. Reads exactly the length bytes of
// the request (it need not be zero-terminated; header names are looked for
// before its first zero byte). The session's worker thread only.
int64_t handshake(K_CRYPT &crypt, uint32_t &version, const char *request, uint64_t length,
                  char *c_header_server);

// The same contract for the hixie-76 generation; sets version to 8 once the
// four headers were read and the digest tried.
int64_t handshake_hixie76(K_CRYPT &crypt, uint32_t &version, const char *request, uint64_t length,
                          char *c_header_server);

// The value of the header `name` (without its colon, matched blind to the
// case of ASCII letters) in the request of length bytes: that of the first
// header line that names it, without the blanks around it, up to its line
// end. The request line and what follows the blank line are not header
// lines. False when no header line names it.
bool ws_header_value(const char *request, uint64_t length, std::string_view name,
                     std::string_view *value);
