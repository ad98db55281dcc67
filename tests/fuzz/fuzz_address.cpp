// Fuzz target of the address and network readers: whatever the text, a
// literal that reads prints back as an address that reads again to the same
// one, and a network that reads holds its own address and prints back as
// itself. The text is handed over in a buffer of exactly its length (plus
// the terminator the literal reader needs), so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/address.h"
#include "net/network.h"

namespace {

void check_literal(const char *text)
{
    net_address a;
    if (address_parse(text, 4242, &a) != 0)
        return;
    char host[os::k_address_text_size];
    address_text(a, host, sizeof host);
    net_address again;
    if (address_parse(host, 4242, &again) != 0)
        abort();
    if (!address_equal(address_unmapped(a), again))
        abort();
    // Every endpoint fits its text whole, port and all.
    char endpoint[k_endpoint_text_size];
    endpoint_text(a, endpoint, sizeof endpoint);
    size_t n = strlen(endpoint);
    if (n < 5 || memcmp(endpoint + n - 5, ":4242", 5) != 0)
        abort();
}

void check_network(const uint8_t *data, size_t size)
{
    net_network net;
    if (network_parse(reinterpret_cast<const char *>(data), size, &net) != network_error::none)
        return;
    net_address a;
    a.family_id = uint8_t(net.family);
    memcpy(a.bytes, net.bytes, net.family == k_family_ipv4 ? 4 : 16);
    if (!network_contains(net, a))
        abort();
    char text[k_network_text_size];
    network_text(net, text, sizeof text);
    net_network again;
    if (network_parse(text, strlen(text), &again) != network_error::none ||
        again.family != net.family || again.prefix != net.prefix ||
        memcmp(again.bytes, net.bytes, sizeof net.bytes) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    memcpy(exact.get(), data, size);
    check_network(exact.get(), size);
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    check_literal(text.get());
    address_looks_ipv4(text.get());
    address_looks_ipv6(text.get());
    return 0;
}
