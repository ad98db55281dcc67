// The serial endpoint object.
#include "serial/endpoint.h"

k_pipe_t h_pipe;
