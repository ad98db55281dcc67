// The list of kinds a new connection is told apart by, in the order they
// are asked. A new kind of session is one file of session/ and one row
// here.
#include "session/http.h"
#include "session/kind.h"
#include "session/telnet.h"

const session_kind *const *detected_kinds(size_t *count)
{
    static const session_kind *const kinds[] = {
        &k_http_kind,
        &k_telnet_kind,
    };
    *count = sizeof kinds / sizeof kinds[0];
    return kinds;
}
