// The receive path: one receive per pass into the task's receive buffer,
// behind the bytes its kind kept there, then the payloads the kind finds in
// it are handed to the hub one by one.
#include "session/receive.h"

#include "session/hub_link.h"
#include "session/serving.h"
#include "session/task.h"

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
            if (task->hub->pass_on(task, u.data, u.size) != 0)
                return {end_cause::serial_failed};
        }
    }
}
