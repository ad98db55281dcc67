// The table of kinds. A new kind of session is one file of session/ and
// one row here.
#include "session/kinds.h"

#include "common/state.h"
#include "session/console.h"
#include "session/http.h"
#include "session/task.h"
#include "session/telnet.h"
#include "session/tls_layer.h"
#include "session/websocket.h"

const session_kind *const *session_kinds(size_t *count)
{
    // Row order matters: open_late stops at the first kind that takes the bytes, and served_kinds
    // names kinds in this order. The array is static, so the returned pointer stays valid.
    static const session_kind *const kinds[] = {
        &k_tls_layer,   &k_raw_kind,  &k_websocket_kind,
        &k_telnet_kind, &k_http_kind, &k_console_kind,
    };
    *count = sizeof kinds / sizeof kinds[0];
    return kinds;
}

std::string served_kinds()
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const session_kind &k = *kinds[i];
        // A row without a listed callback is left out, just as one whose callback says no.
        if (!k.listed || !k.listed())
            continue;
        // The raw row adds "RAW TLS" when cb_tls_server is set, but only "TLS" when cb_tls_only is
        // set too.
        if (!proc::cb_tls_only)
            text += std::string(text.empty() ? "" : " ") + k.name;
        if (proc::cb_tls_server)
            text += std::string(text.empty() ? "" : " ") + k.tls_name;
    }
    return text;
}

void say_kinds_at_start()
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    for (size_t i = 0; i < count; ++i)
        if (kinds[i]->say_start && kinds[i]->listed && kinds[i]->listed())
            kinds[i]->say_start();
}

bool open_late(K_SO_TASK *task, uint64_t *n)
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    // A kind may consume bytes yet decline; once *n falls to 0 no further kind is asked, and the
    // raw caller waits for more.
    for (size_t i = 0; i < count && *n > 0; ++i)
        if (kinds[i]->late_open && kinds[i]->late_open(task, n))
            return true;
    return false;
}

bool kinds_watch_line()
{
    size_t count = 0;
    const session_kind *const *kinds = session_kinds(&count);
    // enabled is called unchecked, so a row that sets watches_line must set it too.
    for (size_t i = 0; i < count; ++i)
        if (kinds[i]->watches_line && kinds[i]->enabled())
            return true;
    return false;
}

bool session_watches_line(K_SO_TASK *task)
{
    // One load, so the test and the call use the same row even if the task's kind changes
    // meanwhile.
    const session_kind *kind = task->kind.load();
    return task->cb_serving && kind->watches_line && kind->watches_line(task);
}

void tell_line_change(K_SO_TASK *task, uint32_t gen, const line_change &change)
{
    const session_kind *kind = task->kind.load();
    // Only the third field is set here; notices of a session's own edit fill the first two
    // instead.
    if (kind->line_changed)
        kind->line_changed(task, gen, {nullptr, nullptr, &change});
}
