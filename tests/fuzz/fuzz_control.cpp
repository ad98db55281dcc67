// Fuzz target of the console's control messages: the input is one text
// message, read whole and gathered from two pieces cut where its first
// byte says; both must ask the same, a refusal must say why, a change must
// lie within the limits, and the answers must be well formed (a status for
// any settings text).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "page/control.h"

namespace {

void check_line(const line_settings &l)
{
    if (l.empty())
        abort();
    if (l.baud && (l.baud < k_control_baud_min || l.baud > k_control_baud_max))
        abort();
    if (l.data_bits && (l.data_bits < 5 || l.data_bits > 8 || l.parity < 0 || l.parity > 4 ||
                        l.stop_bits < 0 || l.stop_bits > 2))
        abort();
    if (l.dtr > 1 || l.rts > 1 || l.break_ms > k_control_break_max_ms)
        abort();
    char text[128];
    if (describe_line(text, sizeof text, l) == 0)
        abort();
}

bool same(const control_request &a, const control_request &b)
{
    return a.kind == b.kind && a.why == b.why && a.line.baud == b.line.baud &&
           a.line.data_bits == b.line.data_bits && a.line.parity == b.line.parity &&
           a.line.stop_bits == b.line.stop_bits && a.line.dtr == b.line.dtr &&
           a.line.rts == b.line.rts && a.line.break_ms == b.line.break_ms;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    memcpy(copy.get(), data, size);
    control_request r = size <= k_control_max ? read_control(copy.get(), size) : control_request{};
    static control_reader reader;
    size_t cut = size ? data[0] % (size + 1) : 0;
    reader.add(copy.get(), cut);
    reader.add(copy.get() + cut, size - cut);
    control_request gathered = reader.finish();
    if (size <= k_control_max && !same(r, gathered))
        abort();
    if (gathered.kind == control_kind::refused) {
        char json[k_control_max + 64];
        if (!gathered.why || write_error(json, sizeof json, gathered.why) == 0)
            abort();
    }
    if (gathered.kind == control_kind::line)
        check_line(gathered.line);
    // The settings text of a status, whatever it holds, always fits.
    std::unique_ptr<char[]> settings(new char[size + 1]);
    memcpy(settings.get(), data, size);
    settings[size] = 0;
    char status[256];
    if (write_status(status, sizeof status, settings.get(), true) == 0)
        abort();
    return 0;
}
