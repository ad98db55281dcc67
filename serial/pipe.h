// The named pipe: a local stream socket that the bridge creates and
// waits on (-I) or connects to (-i). A name without '/' lives in the pipe
// directory ($XDG_RUNTIME_DIR, else /tmp); a name with '/' is a path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/pipe.h"
#include "serial/file.h"

// The full path of a pipe name; empty when it does not fit a socket address.
std::string pipe_path(const char *name);

struct k_pipe_t : k_file_t {
    uint32_t direction = 3; // 1 inbound, 2 outbound, 3 duplex (0 is taken as 3)

    // Opens the pipe: connects to it with open_existing, otherwise creates
    // it owner-only, waits for one client, and removes the socket file.
    // Returns 0 or -errno (-EALREADY when already open, -EADDRINUSE when
    // another server holds the name); last_error holds the errno. A failed
    // connect is reported under "open(%s)"; a failed create is reported by
    // the caller. Main thread.
    int create(const char *name, bool open_existing);

private:
    int connect_existing(const std::string &path);
    int create_and_wait(const std::string &path);
    int serve_once(const std::string &path, os::file_handle *client);
    int accept_one(const os::pipe_listener &listener, os::file_handle *client);
};

