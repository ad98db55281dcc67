// UUCP lock files: how serial programs on Linux tell each other that a
// device is in use. The file LCK..NAME in the lock directory (NAME the
// device's file name, links resolved) holds the process id of the program
// that has the device, as ten characters right-aligned and a newline; a
// program that finds one whose process still runs leaves the device alone.
#pragma once
#include <cstddef>
#include <string>

// The system's lock directory (/var/lock points to it on Debian).
constexpr char k_lock_dir[] = "/run/lock";

// The lock file's path for a device path: dir/LCK.. and the name of the
// file the path leads to ("/dev/serial/by-id/usb-x" may lead to
// "/dev/ttyUSB0": LCK..ttyUSB0). Pure but for resolving the links.
std::string lock_file_path(const char *device, const char *dir);

// The text of a lock file for pid: "%10d\n".
std::string lock_file_text(long pid);

// The process id a lock file's n bytes hold: ASCII digits with blanks
// around them, or the 4-byte binary form of old programs; 0 when they hold
// none. Pure.
long lock_file_pid(const char *text, size_t n);

// The lock file the bridge holds for its device.
struct uucp_lock {
    uucp_lock() = default;
    ~uucp_lock() { release(); }
    uucp_lock(const uucp_lock &) = delete;
    uucp_lock &operator=(const uucp_lock &) = delete;

    // Takes the lock file of device in dir. One that names a process that
    // runs refuses the device: -EBUSY after a line with the holder's pid
    // and name; one that names no process refuses it too (a program may be
    // writing it); one whose process is gone is removed, with a line, and
    // replaced by ours. When dir cannot be written (no such directory, not
    // allowed), one "!!" line says so and 0 is returned without a lock, as
    // other serial programs go on then. Returns 0 or -EBUSY. Main thread,
    // at set-up.
    int take(const char *device, const char *dir = k_lock_dir);
    // Removes the lock file when it still holds our pid; then holds none.
    // Main thread (teardown, or a set-up that gives the device up).
    void release();
    // The lock file held; empty when none.
    const std::string &path() const { return held; }

private:
    std::string held;
};
