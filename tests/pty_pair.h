// A pseudo-terminal pair standing in for a serial line in tests: the
// slave is the device the bridge opens, the master its far end.
#pragma once
#include <pty.h>
#include <unistd.h>

// A pseudo-terminal pair, closed at the end of the test.
struct pty_pair {
    int master = -1, slave = -1;
    char name[128] = {};
    pty_pair()
    {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            master = slave = -1;
    }
    ~pty_pair()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};
