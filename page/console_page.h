// The console page as the build put it into the program: one HTML document
// that holds its style, the terminal library and its own script, with the
// Content-Security-Policy that admits exactly those scripts (their hashes
// were computed when the page was assembled). Nothing of it is fetched or
// read from a file at run time. The definition is generated at build time
// from page/web/ (page/web/embed.mjs).
#pragma once
#include <cstdint>

struct page_file {
    const uint8_t *data;
    uint64_t size;
    const char *content_type;
    const char *csp; // the Content-Security-Policy header's value
};

// The page; the same object on every call. Any thread.
const page_file &console_page();
