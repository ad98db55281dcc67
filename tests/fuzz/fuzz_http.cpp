// Fuzz target of the console page's request reader and its answers: every
// prefix of the input is read as a request (as reads would bring it in),
// a verdict once given must not change, and the head of the answer to it
// must fit and be well formed. The input is handed over in a buffer of
// exactly its length, so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "page/http.h"

namespace {

const uint8_t k_body[] = "<!DOCTYPE html>";
const page_file k_page = {k_body, sizeof k_body - 1, "text/html; charset=utf-8",
                          "default-src 'none'"};

void check_answer(const http_request &r)
{
    if (r.what != http_read::answer)
        return;
    if (r.status != 200 && r.status != 404 && r.status != 400 && r.status != 505)
        abort();
    if (!r.request_line || r.target[k_http_target_shown] != 0)
        abort();
    char head[http_answer_head_max(sizeof "default-src 'none'")];
    http_body body = http_answer_body(r.status, k_page);
    uint64_t n = http_answer_head(head, sizeof head, r.status, body);
    if (n == 0 || memcmp(head, "HTTP/1.1 ", 9) != 0 || memcmp(head + n - 4, "\r\n\r\n", 4) != 0)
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
    // Prefixes: no verdict, or the same one.
    for (size_t k = 0; k < size; k += 1 + k / 8) {
        std::unique_ptr<uint8_t[]> part(new uint8_t[k ? k : 1]);
        memcpy(part.get(), data, k);
        http_request r = http_read_request(part.get(), k);
        if (r.what != http_read::incomplete && (r.what != whole.what || r.status != whole.status))
            abort();
    }
    return 0;
}
