// The allow-list check and the refusal lines. A refused connection never
// reaches detection or a session: it is closed on the accepting task, which
// goes straight back to accept.
#include "net/access.h"

#include <mutex>

#include "common/clock.h"
#include "common/console.h"
#include "common/rate.h"
#include "common/state.h"
#include "net/network.h"
#include "os/sockopt.h"

namespace {

std::mutex refusal_lock; // guards refusals: every accepting task and the UDP worker say them
rate_window refusals;

void say_refusal(const net_address &peer, const char *what)
{
    unsigned held = 0;
    {
        std::lock_guard<std::mutex> g(refusal_lock);
        if (!refusals.admit(monotonic_ms(), k_refusal_window_ms, k_refusal_lines, &held))
            return;
    }
    char text[k_endpoint_text_size];
    // A SYN line left open by a session gets its line end first.
    const char *lead = proc::cb_line_open.exchange(false) ? "\n" : "";
    if (held)
        con_printf("%s!! %u more refused, not shown\n", lead, held), lead = "";
    con_printf("%s!! refused %s  %s: not in an allowed network\n", lead,
               endpoint_text(peer, text, sizeof text), what);
}

} // namespace

bool access_allowed(const net_address &a)
{
    const net_allow_list *list = proc::allow_list;
    return !list || list->allows(a);
}

void access_refuse_connection(os::socket_handle s, const net_address &peer)
{
    os::set_reset_on_close(s);
    os::socket_close(s);
    say_refusal(peer, "TCP");
}

void access_refuse_datagram(const net_address &peer)
{
    say_refusal(peer, "UDP");
}
