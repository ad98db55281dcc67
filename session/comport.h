// A Telnet session's COM-PORT-OPTION (RFC 2217): the client's commands
// applied to the one serial device (serial/control.h) and answered with the
// value in force, what a Telnet session hears when another session changed
// a setting, and the modem-state and line-state notifications.
#pragma once
#include <cstddef>
#include <cstdint>

#include "serial/control.h"

struct K_SO_TASK;

// Acts on a COM-PORT-OPTION subnegotiation of the task's client (sub[0] is
// the option) and answers it. A setting is changed as a line edit, which
// tells the other sessions that follow the line what changed. A setting
// the device refuses is answered with the value in force and said in one
// line. The task's worker.
void comport_command(K_SO_TASK *task, const uint8_t *sub, size_t n);

// Tells the Telnet session of generation gen, when it agreed to
// COM-PORT-OPTION, every setting that differs between before and now, as
// the answer to it (the Telnet kind's line_changed). Another session's
// worker.
void comport_settings_changed(K_SO_TASK *task, uint32_t gen, const line_state &before,
                              const line_state &now);

// COM-PORT-OPTION was agreed: the client hears the modem state at once, so
// that it knows the lines before any change. The task's worker.
void comport_started(K_SO_TASK *task);

// The client's BRK command: a break on the line. The task's worker.
void comport_break_key(K_SO_TASK *task);

// Tells the Telnet session of generation gen what changed, as far as its
// masks ask: NOTIFY-MODEMSTATE and NOTIFY-LINESTATE. The line watcher.
void comport_line_changed(K_SO_TASK *task, uint32_t gen, const line_change &change);
