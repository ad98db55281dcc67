// Fuzz target of the Telnet parser, fed as the receive path feeds it: the
// stream goes through the parser in reads of sizes taken from the input,
// each read in a buffer of exactly its size. What comes out must be what
// the same stream gives in one read; every subnegotiation of COM-PORT-OPTION
// is read as a command too, and the parser's answers to the negotiations
// are made, as the session makes them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "telnet/comport.h"
#include "telnet/options.h"
#include "telnet/protocol.h"
#include "tests/telnet/parse_loop.h"

namespace {

// Input layout: three read sizes (1 to 256 bytes), then the stream.
constexpr size_t k_settings = 3;

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < k_settings)
        return 0;
    std::vector<size_t> reads = {data[0] + 1u, data[1] + 1u, data[2] + 1u};
    std::string stream(reinterpret_cast<const char *>(data) + k_settings, size - k_settings);

    tn_parse_loop split, whole;
    check(split.feed(stream, reads));
    check(whole.feed(stream, {}));
    check(split.out == whole.out);

    tn_options options;
    uint8_t opening[k_tn_opening_size];
    check(tn_open(options, opening) == k_tn_opening_size);
    size_t data_bytes = 0;
    for (const tn_event &e : whole.out) {
        switch (e.kind) {
        case tn_event::data:
            data_bytes += e.bytes.size();
            break;
        case tn_event::negotiation: {
            uint8_t reply = tn_negotiate(options, e.a, e.b);
            check(reply == 0 || reply == k_tn_will || reply == k_tn_wont || reply == k_tn_do ||
                  reply == k_tn_dont);
            break;
        }
        case tn_event::subnegotiation: {
            check(e.bytes.size() <= k_tn_sub_max);
            const uint8_t *sub = reinterpret_cast<const uint8_t *>(e.bytes.data());
            cpo_request r = cpo_read(sub, e.bytes.size());
            check(!r.valid || r.value + r.size == sub + e.bytes.size());
            if (r.valid && r.command == k_cpo_set_baudrate)
                cpo_baud(r.value);
            break;
        }
        default:
            break;
        }
    }
    check(data_bytes <= stream.size());
    return 0;
}
