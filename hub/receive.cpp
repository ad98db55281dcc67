// The receive path: one receive per pass into the task's receive buffer,
// behind the bytes its kind kept there, then the payloads the kind finds in
// it are passed on one by one.
#include "hub/receive.h"

#include "common/console.h"
#include "common/state.h"
#include "hub/forward.h"
#include "serial/endpoint.h"
#include "session/life.h"
#include "session/task.h"

namespace {

void print_packet(const uint8_t *data, uint64_t count)
{
    if (!proc::cb_print)
        return;
    if (proc::cb_print_once)
        proc::cb_print = false; // the last packet any session prints
    raw_write_stderr(data, count);
}

} // namespace

int pass_on(K_SO_TASK *task, const uint8_t *data, uint64_t count)
{
    forward(task, data, count);
    print_packet(data, count);
    return h_pipe.write(data, count);
}

end_reason receive_loop(K_SO_TASK *task, uint64_t held)
{
    uint64_t carry = 0; // bytes the kind kept at the start of the buffer
    for (;;) {
        uint64_t n = held;
        held = 0;
        if (n == 0) {
            int64_t r = receive_session(task, carry);
            if (r <= 0)
                return receive_end(r);
            n = carry + uint64_t(r);
        }
        const session_kind *kind = task->kind.load();
        for (bool fresh = true;; fresh = false) {
            unframed u = kind->unframe(task, n, fresh);
            if (u.what == unframed::end)
                return u.why;
            if (u.what == unframed::need_more) {
                carry = u.carry;
                break;
            }
            if (pass_on(task, u.data, u.size) != 0)
                return {end_cause::serial_failed};
        }
    }
}
