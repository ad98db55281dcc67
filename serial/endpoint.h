// The one serial endpoint of the bridge. The set-up opens it, the reader
// reads it, the sessions write to it and cancel its pending I/O, and the
// teardown closes and releases it once every thread has ended.
#pragma once
#include "serial/pipe.h"

extern k_pipe_t h_pipe;
