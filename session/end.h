// The end of a session, in one place: whatever ended it (the peer, a
// failure of either direction, a protocol the peer broke, the bridge
// stopping), end_session decides whether it is said in a line or quiet,
// lets the kind and the transport say goodbye, closes the connection and
// clears the session's flags.
#pragma once
#include <cstdint>

#include "channel/end_reason.h"

struct K_SO_TASK;

// The end of a receive that returned r (0 or -errno), as a reason.
end_reason receive_end(int64_t r);

// Ends the session on task's worker: reports why when that is no quiet end
// (a refusal or an opening that failed, as why.what says, a failure of the
// receive or of a send, a queue over its limit or stalled, a TLS failure
// with the library's reason), says goodbye in the
// kind's and the transport's way unless the connection is broken, closes
// it, clears the session's flags and prints the fin line. The UDP server's
// session keeps its socket. The task's worker.
void end_session(K_SO_TASK *task, const end_reason &why);
