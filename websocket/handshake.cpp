// The opening handshake: header values are found by name, in any letter
// case, anywhere in the request, the RFC 6455 accept key is the Base64 SHA-1 of the key and the
// protocol's GUID, and the hixie-76 answer is the MD5 of the two key numbers
// and the 8 body bytes.
#include "websocket/handshake.h"

#include "websocket/frame.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "common/ascii.h"

namespace {

constexpr char k_key[] = "Sec-WebSocket-Key:";
constexpr char k_key1[] = "Sec-WebSocket-Key1:";
constexpr char k_key2[] = "Sec-WebSocket-Key2:";
constexpr char k_origin[] = "Origin:";
constexpr char k_host[] = "Host:";
constexpr char k_protocol[] = "Sec-WebSocket-Protocol:";
constexpr char k_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char k_end_of_headers[] = "\r\n\r\n";

constexpr char k_rfc6455_response[] = "HTTP/1.1 101 Switching Protocols\r\n"
                                      "Upgrade: WebSocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Accept: %s\r\n\r\n";
// Replaces the final "\r\n" of the response; the blank line follows the token.
constexpr std::string_view k_protocol_line = "Sec-WebSocket-Protocol: ";
constexpr std::string_view k_blank_line = "\r\n\r\n";
constexpr char k_hixie76_response[] = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                                      "Upgrade: WebSocket\r\n"
                                      "Connection: Upgrade\r\n"
                                      "Sec-WebSocket-Origin: %s\r\n"
                                      "Sec-WebSocket-Location: ws://%s/\r\n"
                                      "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";

constexpr uint32_t k_sha1_length = 20;
constexpr uint32_t k_md5_length = 16;
// 28 Base64 characters of a SHA-1 digest and the terminator.
constexpr size_t k_accept_size = (k_sha1_length + 2) / 3 * 4 + 1;
// hixie-76 working buffers: at most 127 bytes and the terminator.
constexpr size_t k_value_size = 128;
constexpr uint64_t k_hixie76_body = 8;

// The value scan skips, and a token ends at, every byte whose signed value is
// 0x20 or less: blanks, tabs, CR, LF, and every byte from 0x80 up.
bool is_low_or_high(char c) { return static_cast<signed char>(c) <= 0x20; }

// The request up to its first zero byte, where header names are looked for.
std::string_view searchable(const char *request, uint64_t length)
{
    const void *zero = memchr(request, 0, length);
    return {request, zero ? static_cast<size_t>(static_cast<const char *>(zero) - request) : length};
}


// Where name first occurs in text, its letters matched in either case, or
// npos. Header names are case-insensitive (RFC 9110 section 5.1), and
// proxies such as Envoy send them in lower case.
size_t find_name(std::string_view text, std::string_view name)
{
    for (size_t i = 0; i + name.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < name.size() && ascii_lower(text[i + k]) == ascii_lower(name[k]))
            k++;
        if (k == name.size())
            return i;
    }
    return std::string_view::npos;
}

// Finds the first occurrence of name (with its colon, in any letter case)
// and sets *at to the first byte of its value, which keeps its case; false
// when the name is absent.
bool locate_value(const char *request, uint64_t length, std::string_view name, uint64_t *at)
{
    size_t hit = find_name(searchable(request, length), name);
    if (hit == std::string_view::npos)
        return false;
    uint64_t i = hit + name.size();
    while (i < length && is_low_or_high(request[i]))
        i++;
    *at = i;
    return true;
}

// The end of the token that starts at i: the first byte of 0x20 or less (or
// 0x80 up), or a comma when stop_at_comma, or the end of the request.
uint64_t token_end(const char *request, uint64_t length, uint64_t i, bool stop_at_comma)
{
    while (i < length && !is_low_or_high(request[i]) && !(stop_at_comma && request[i] == ','))
        i++;
    return i;
}

// The digest of the parts with algorithm alg into out (out_length bytes).
// False when the hash service failed (it reported) or the digest length is
// not out_length. The record is released either way.
bool digest_of(K_CRYPT &crypt, uint32_t alg, std::initializer_list<std::string_view> parts,
               uint8_t *out, uint32_t out_length)
{
    bool ok = crypt.init(alg) == 0 && crypt.cb_ready;
    for (std::string_view part : parts)
        ok = ok && crypt.hash(0, part.data(), part.size()) == 0;
    ok = ok && crypt.finish() == 0 && crypt.txt_length == out_length;
    if (ok)
        memcpy(out, crypt.txt_hashes[0], out_length);
    crypt.release();
    return ok;
}

// Adds the protocol line naming the first protocol the client offers, when
// it fits. Returns the new response length.
uint64_t add_protocol(const char *request, uint64_t length, char *out, uint64_t n)
{
    uint64_t at;
    if (!locate_value(request, length, k_protocol, &at))
        return n;
    uint64_t token = token_end(request, length, at, true) - at;
    if (n + k_protocol_line.size() + 3 + token >= k_header_server_size)
        return n;
    char *p = out + n - 2;
    memcpy(p, k_protocol_line.data(), k_protocol_line.size());
    p += k_protocol_line.size();
    memcpy(p, request + at, token);
    p += token;
    memcpy(p, k_blank_line.data(), k_blank_line.size());
    p[k_blank_line.size()] = 0;
    return n - 2 + k_protocol_line.size() + token + k_blank_line.size();
}

// Copies the value at i up to the first CR or the end of the request into
// out, zero-terminated. False when it is longer than k_value_size - 1.
bool copy_value(const char *request, uint64_t length, uint64_t i, char *out)
{
    size_t n = 0;
    for (; i < length && request[i] != '\r'; i++) {
        if (n == k_value_size - 1)
            return false;
        out[n++] = request[i];
    }
    out[n] = 0;
    return true;
}

// The number of a hixie-76 key: its decimal digits read as an unsigned 32-bit
// number (saturating) and divided by its count of blanks. False when the key
// has no blank or more digits than k_value_size - 1.
bool key_number(const char *request, uint64_t length, uint64_t i, uint32_t *number)
{
    uint64_t digits = 0, blanks = 0, value = 0;
    for (; i < length && request[i] != '\r'; i++) {
        char c = request[i];
        if (c == ' ')
            blanks++;
        if (c < '0' || c > '9')
            continue;
        if (++digits > k_value_size - 1)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            value = UINT32_MAX;
    }
    if (blanks == 0)
        return false;
    *number = static_cast<uint32_t>(value / blanks);
    return true;
}

void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

} // namespace

uint64_t base64_encode(const uint8_t *data, int64_t length, char *out)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t n = 0;
    for (int64_t i = 0; i < length; i += 3) {
        int64_t left = length - i;
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2)
            group |= data[i + 2];
        out[n++] = alphabet[(group >> 18) & 63];
        out[n++] = alphabet[(group >> 12) & 63];
        out[n++] = left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out[n++] = left > 2 ? alphabet[group & 63] : '=';
    }
    out[n] = 0;
    return n;
}

std::string_view ws_first_protocol(const char *request, uint64_t length)
{
    uint64_t at;
    if (!locate_value(request, length, k_protocol, &at))
        return {};
    return {request + at, size_t(token_end(request, length, at, true) - at)};
}

uint64_t ws_request_length(const uint8_t *data, uint64_t n)
{
    std::string_view all(reinterpret_cast<const char *>(data), n);
    size_t end = all.find(k_end_of_headers);
    if (end == std::string_view::npos)
        return 0;
    uint64_t headers = end + strlen(k_end_of_headers);
    const char *text = reinterpret_cast<const char *>(data);
    uint64_t at;
    if (locate_value(text, headers, k_key, &at) || !locate_value(text, headers, k_key1, &at))
        return headers;
    return n - headers >= k_hixie76_body ? headers + k_hixie76_body : 0;
}

int64_t handshake(K_CRYPT &crypt, uint32_t &version, const char *request, uint64_t length,
                  char *c_header_server)
{
    uint64_t key;
    if (!locate_value(request, length, k_key, &key))
        return handshake_hixie76(crypt, version, request, length, c_header_server);
    version = k_ws_version_rfc6455;
    std::string_view key_text(request + key, token_end(request, length, key, false) - key);

    uint8_t digest[k_sha1_length];
    if (!digest_of(crypt, k_crypt_sha1, {key_text, k_guid}, digest, k_sha1_length))
        return 0;
    char accept[k_accept_size];
    base64_encode(digest, k_sha1_length, accept);

    int n = snprintf(c_header_server, k_header_server_size, k_rfc6455_response, accept);
    if (n < 0 || static_cast<uint64_t>(n) >= k_header_server_size)
        return -1;
    return static_cast<int64_t>(add_protocol(request, length, c_header_server, static_cast<uint64_t>(n)));
}

int64_t handshake_hixie76(K_CRYPT &crypt, uint32_t &version, const char *request, uint64_t length,
                          char *c_header_server)
{
    uint64_t key1, key2, origin_at, host_at;
    if (!locate_value(request, length, k_key1, &key1) || !locate_value(request, length, k_key2, &key2) ||
        !locate_value(request, length, k_origin, &origin_at) || !locate_value(request, length, k_host, &host_at))
        return 0;
    char origin[k_value_size], host[k_value_size];
    if (!copy_value(request, length, origin_at, origin) || !copy_value(request, length, host_at, host))
        return 0;
    uint32_t number1, number2;
    if (!key_number(request, length, key1, &number1) || !key_number(request, length, key2, &number2))
        return 0;
    if (length < k_hixie76_body)
        return 0;

    // Two key numbers, most significant byte first, and the 8 body bytes.
    uint8_t challenge[4 + 4 + k_hixie76_body];
    put_be32(challenge, number1);
    put_be32(challenge + 4, number2);
    memcpy(challenge + 8, request + length - k_hixie76_body, k_hixie76_body);
    uint8_t answer[k_md5_length];
    bool ok = digest_of(crypt, k_crypt_md5, {{reinterpret_cast<char *>(challenge), sizeof challenge}}, answer,
                        k_md5_length);
    version = k_ws_version_hixie76;
    if (!ok)
        return 0;

    int n = snprintf(c_header_server, k_header_server_size, k_hixie76_response, origin, host);
    if (n < 0 || static_cast<uint64_t>(n) + k_md5_length + 1 > k_header_server_size)
        return 0;
    memcpy(c_header_server + n, answer, k_md5_length);
    c_header_server[n + k_md5_length] = 0;
    return n + static_cast<int64_t>(k_md5_length);
}

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] + 32) : a[i];
        char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

} // namespace

bool ws_header_value(const char *request, uint64_t length, std::string_view name,
                     std::string_view *value)
{
    std::string_view rest(request, length);
    size_t eol = rest.find('\n');
    while (eol != std::string_view::npos) {
        rest.remove_prefix(eol + 1); // past the request line, then each header line
        eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return false; // the blank line: the headers are over
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && same_name(line.substr(0, colon), name)) {
            *value = trimmed(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}
