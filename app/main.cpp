// The bridge's entry: build the run, hand over to the server or the client,
// and tear everything down in order. The exit code is 0 after a run and
// after the usage text or the version, 1 when the run could not start or
// failed, 2 when the command line named an address that is none, 3 when
// the TLS set-up asked for cannot be made.
#include <cstdio>

#include "app/config.h"
#include "app/k_socket.h"
#include "app/signals.h"
#include "common/console.h"
#include "serial/endpoint.h"

int main(int argc, char **argv)
{
    con_detect_journal();
    signals_start();
    int result = 0;
    {
        K_SOCKET bridge(argc, argv);
        if (bridge.cb_refused) {
            result = k_exit_refused;
        } else if (bridge.cb_version) {
            result = print_version();
        } else if (bridge.cb_setup_failed) {
            result = k_exit_setup;
        } else if (!bridge.cb_run) {
            result = usage(argv[0]);
        } else {
            if (h_pipe.is_open() && !bridge.cb_test)
                bridge.run_network();
            result = bridge.exit_code;
            if (debugger_present()) {
                err_printf("\r\n[finished] Press ENTER to exit . . .");
                getchar();
            }
        }
    }
    signals_stop();
    con_finish();
    return result;
}
