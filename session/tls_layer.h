// TLS as a layer under a session: detected by a ClientHello at the start
// of a connection, it is served with the server's certificate, and the
// kind of the session is then told from the first plain bytes above it.
#pragma once

#include "session/kind.h"

extern const session_kind k_tls_layer;
