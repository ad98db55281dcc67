// The origins allowed to open a WebSocket, and the test of a request's
// Origin against them: a browser names the page that opens a connection in
// its Origin header, so a device that lists its own pages is safe from
// pages of any other site the visitor has open (cross-site WebSocket
// hijacking). Pure: views of the command line's texts, no allocation.
#pragma once
#include <cstddef>
#include <string_view>

struct ws_origin_list {
    static constexpr unsigned k_max = 32;
    std::string_view origins[k_max];
    unsigned count = 0;

    // Whether origin (an Origin header's value) is one of the list: the
    // same text but for the case of ASCII letters (scheme and host are case
    // blind, and browsers send them in lower case); a "/" that ends a listed
    // origin is not counted. An empty list allows nothing.
    bool allows(std::string_view origin) const;
};

// Whether text is an origin as a browser sends it: "null", or a scheme,
// "://" and a host with an optional port, with nothing after it but one
// "/", and no blank or control byte.
bool ws_origin_valid(std::string_view text);
