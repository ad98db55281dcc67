// Named pipes as local sockets (os/pipe). Creating one never destroys a
// file that is not a stale socket, and the socket file is removed as soon
// as the one client has connected. While a bridge waits for its client it
// holds a lock on "<path>.lock", which tells the next bridge on that name
// that the socket is live without connecting to it.
#include "serial/pipe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "os/path.h"
#include "os/pipe.h"

std::string pipe_path(const char *name)
{
    std::string path;
    if (strchr(name, '/')) {
        path = name;
    } else {
        const char *dir = getenv("XDG_RUNTIME_DIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/" + name;
    }
    return os::pipe_path_fits(path) ? path : std::string();
}

int k_pipe_t::connect_existing(const std::string &path)
{
    os::file_handle fd = os::k_no_file;
    int error = os::pipe_connect(path, &fd);
    if (error != 0) {
        char context[512];
        snprintf(context, sizeof context, "open(%s)", path.c_str());
        report_error(uint32_t(-error), context);
        last_error = uint32_t(-error);
        return error;
    }
    if ((error = adopt(fd, true)) != 0)
        os::close(fd);
    return error;
}

// Waits for one client on listener; a stop request wakes the wait.
int k_pipe_t::accept_one(const os::pipe_listener &listener, os::file_handle *client)
{
    for (;;) {
        int wait = wait_ready(listener.h, false, ev_cancel_r);
        if (wait == -ECANCELED)
            continue;
        if (wait != 0)
            return wait;
        int error = os::pipe_accept(listener, client);
        if (error != -EINTR && error != -EAGAIN && error != -ECONNABORTED)
            return error;
    }
}

// Under the name's lock: clears a stale socket, binds, waits for the one
// client, and removes the socket file it made. Returns 0 with *client
// set, or -errno.
int k_pipe_t::serve_once(const std::string &path, os::file_handle *client)
{
    int error = os::pipe_clear_stale(path);
    if (error != 0)
        return error;
    os::pipe_listener listener;
    if ((error = os::pipe_listen(path, &listener)) != 0)
        return error;
    error = accept_one(listener, client);
    os::pipe_unlisten(listener, path);
    return error;
}

int k_pipe_t::create_and_wait(const std::string &path)
{
    int error = init_async(); // a stop request must be able to wake the wait
    if (error != 0)
        return error;
    const std::string lock_path = path + ".lock";
    os::file_handle lock = os::k_no_file;
    if ((error = os::pipe_lock_name(lock_path, &lock)) != 0)
        return error;
    os::file_handle fd = os::k_no_file;
    error = serve_once(path, &fd);
    os::remove_file(lock_path.c_str()); // still held: nobody can take it meanwhile
    os::close(lock);
    if (error != 0)
        return error;
    return adopt(fd, true); // the cancel events exist already: it cannot fail
}

int k_pipe_t::create(const char *name, bool open_existing)
{
    if (cb_open) {
        last_error = 0xFFFFFFFF;
        return -EALREADY;
    }
    last_error = 0;
    if (direction == 0)
        direction = 3;
    if (direction > 3)
        return -EINVAL;
    std::string path = pipe_path(name);
    if (path.empty()) {
        last_error = ENAMETOOLONG;
        if (open_existing) {
            char context[512];
            snprintf(context, sizeof context, "open(%.480s)", name);
            report_error(ENAMETOOLONG, context);
        }
        return -ENAMETOOLONG;
    }
    if (open_existing)
        return connect_existing(path);
    int error = create_and_wait(path);
    last_error = uint32_t(-error);
    return error;
}
