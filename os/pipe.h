// The named pipe's platform side: a local stream socket bound to a path,
// which one client connects to, and the lock on "<path>.lock" that tells
// the next bridge on that name that the socket is live. The waits and the
// choice of path live in serial/pipe. Every call returns 0 or a negative
// error code.
#pragma once
#include <cstdint>
#include <string>

#include "os/file.h"

namespace os {

// Whether a path fits a local socket's address. Any thread.
bool pipe_path_fits(const std::string &path);

// Connects to the socket at path: 0 with *out set (blocking), or the
// error of the connect (-ECONNREFUSED: nobody accepts on it). Main thread.
int pipe_connect(const std::string &path, file_handle *out);

// What is at path, once this bridge holds the name's lock (so no other
// bridge waits on it): 0 when nothing is there or a stale socket that was
// removed; -EADDRINUSE when another program accepts on it; -EEXIST for
// anything that is no socket. Main thread.
int pipe_clear_stale(const std::string &path);

// Takes the lock on lock_path, made owner-only when missing; a lock file
// that was removed while it was taken is taken again. 0 with *out set (the
// lock is held until it is closed), -EADDRINUSE when another bridge holds
// it, or another error. Main thread.
int pipe_lock_name(const std::string &lock_path, file_handle *out);

// A listening socket and the identity of the file it made.
struct pipe_listener {
    file_handle h = k_no_file;
    std::uint64_t device = 0, inode = 0;
};

// Binds a socket file at path, owner-only from the moment it exists, and
// listens for one client. 0 with *out set, or an error (nothing left
// behind). Main thread.
int pipe_listen(const std::string &path, pipe_listener *out);

// Takes a client that waits on the listener: 0 with *out set, or an error
// (-EAGAIN: none waits; -EINTR and -ECONNABORTED: try again). Main thread.
int pipe_accept(const pipe_listener &listener, file_handle *out);

// Closes the listener and removes path when it is still the file the
// listener made. Main thread.
void pipe_unlisten(const pipe_listener &listener, const std::string &path);

} // namespace os
