// Definitions of the process-wide state.
#include "common/state.h"

namespace proc {

std::atomic<bool> cb_terminate{false};
std::atomic<bool> cb_shutdown{false};
std::atomic<bool> cb_run_failed{false};
bool cb_messages = false;
bool cb_listen = false;
bool cb_websocket = false;
bool cb_page = false;
uint32_t websocket_mode = 0;
bool cb_print_once = false;
bool cb_echo = true;
uint16_t cw_connections = 0;
uint64_t buffer_size = 0;
uint64_t read_size = 0;
uint8_t *pipe_buffer = nullptr;
bool cb_rfc2217 = false;
uint32_t detect_window_ms = 500;
const net_allow_list *allow_list = nullptr;
const ws_origin_list *origins = nullptr;
bool cb_tls_only = false;
std::atomic<bool> cb_print{false};
std::atomic<bool> cb_line_open{false};
std::atomic<uint32_t> active_sessions{0};
std::atomic<uint32_t> task_count{0};
event_pair ev_connected;
thread_record thread_p;
event_pair ev_line_watch;
SSL_CTX *tls_server_ctx = nullptr;
SSL_CTX *tls_client_ctx = nullptr;
bool cb_tls_server = false;
bool cb_tls_client = false;
bool cb_tls_client_auth = false;

} // namespace proc
