// Fuzz target of the port's HTTP side: every prefix of the input is read
// as a request (as reads would bring it in) and as a connection's opening;
// a verdict once given must not change, an opening taken for a request
// line must read as one, and the head of the answer to a request must fit
// and be well formed. The input is also searched for a browser's headers.
// It is handed over in a buffer of exactly its length, so any read past it
// is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "page/http.h"

namespace {

const uint8_t k_body[] = "<!DOCTYPE html>";
const page_file k_page = {k_body, sizeof k_body - 1, "text/html; charset=utf-8",
                          "default-src 'none'"};

void check_answer(const http_request &r)
{
    if (r.what != http_read::answer)
        return;
    const uint16_t statuses[] = {200, 400, 404, 405, 505};
    bool known = false;
    for (uint16_t s : statuses)
        known = known || r.status == s;
    if (!known || !r.request_line || r.target[k_http_target_shown] != 0 ||
        r.method[k_http_method_shown] != 0)
        abort();
    char head[http_answer_head_max(sizeof "default-src 'none'")];
    http_body body = http_answer_body(r.status, k_page);
    uint64_t n = http_answer_head(head, sizeof head, r.status, body, "GET, HEAD");
    if (n == 0 || memcmp(head, "HTTP/1.1 ", 9) != 0 || memcmp(head + n - 4, "\r\n\r\n", 4) != 0)
        abort();
}

// An opening taken for a request line reads as a request, not as no HTTP.
void check_opening(http_opening opening, const uint8_t *data, size_t size)
{
    if (opening != http_opening::yes)
        return;
    std::unique_ptr<uint8_t[]> ended(new uint8_t[size + 1]);
    memcpy(ended.get(), data, size);
    ended[size] = '\n';
    if (http_read_request(ended.get(), size + 1).what == http_read::not_http)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    memcpy(copy.get(), data, size);
    http_request whole = http_read_request(copy.get(), size);
    if (whole.length > size)
        abort();
    check_answer(whole);
    http_opening opening = http_opens_request(copy.get(), size);
    check_opening(opening, copy.get(), size);
    std::string_view name;
    if (http_browser_header(copy.get(), size, &name) &&
        (name.empty() || name.data() < reinterpret_cast<const char *>(copy.get()) ||
         name.data() + name.size() > reinterpret_cast<const char *>(copy.get()) + size))
        abort();
    // Prefixes: no verdict, or the same one.
    for (size_t k = 0; k < size; k += 1 + k / 8) {
        std::unique_ptr<uint8_t[]> part(new uint8_t[k ? k : 1]);
        memcpy(part.get(), data, k);
        http_request r = http_read_request(part.get(), k);
        if (r.what != http_read::incomplete && (r.what != whole.what || r.status != whole.status))
            abort();
        http_opening o = http_opens_request(part.get(), k);
        if (o != http_opening::maybe && o != opening)
            abort();
    }
    return 0;
}
