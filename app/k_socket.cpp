// Set-up and teardown of a run.
#include "app/k_socket.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "app/sizing.h"
#include "channel/flusher.h"
#include "common/console.h"
#include "common/state.h"
#include "hub/reader.h"
#include "hub/sessions.h"
#include "hub/stop.h"
#include "hub/watch.h"
#include "hub/worker.h"
#include "os/memory.h"
#include "os/process.h"
#include "net/listen.h"
#include "serial/com.h"
#include "serial/control.h"
#include "serial/endpoint.h"
#include "serial/file.h"
#include "tls/context.h"

namespace {

// Ends the process during the set-up, as threads may already wait. The
// device's lock file goes first: nothing else would remove it.
[[noreturn]] void exit_process(int code)
{
    h_pipe.lock_file.release();
    fflush(stdout);
    fflush(stderr);
    os::exit_now(code);
}

// Resolves one address text of the command line; false after the line
// that says why it does not resolve.
bool resolve_text(const char *what, const char *text, uint16_t port, bool stream,
                  net_address *out, size_t max, size_t *count)
{
    int e = resolve_host(text, port, stream, out, max, count);
    if (e == 0)
        return true;
    con_printf("!! K_SOCKET::config()  %s name does not resolve: %s  (%s)\n\n", what, text,
               resolve_reason(e));
    return false;
}

} // namespace

// A server that serves TLS only, by -X or because its CA file asks for
// client certificates, needs a certificate and TCP; without them it would
// serve nobody, or everybody, so it does not start. False after the line
// that says which.
bool K_SOCKET::tls_rules_hold()
{
    if (!listen || !(tls_only || proc::cb_tls_client_auth))
        return true;
    char who[64] = "TLS only (-X)";
    if (!tls_only)
        snprintf(who, sizeof who, "client certificates (%s)", k_tls_ca_file);
    if (cso_protocol != k_proto_tcp) {
        con_printf("!! %s, but a UDP server has no TLS\n\n", who);
        return false;
    }
    if (!proc::cb_tls_server) {
        con_printf("!! %s, but no certificate is loaded from %s or %s\n\n", who,
                   k_tls_cert_file, k_tls_cert_file_2);
        return false;
    }
    return true;
}

// The names of the command line become addresses here, once: the local
// address its first one, the client's server every one, in the resolver's
// order.
bool K_SOCKET::resolve_addresses()
{
    size_t n = 0;
    bool ok = true;
    bool stream = cso_type == k_sock_stream;
    if (source_ip[0])
        ok = resolve_text("source", source_ip, source_port, stream, &addr_local, 1, &n);
    if (!cb_test && !listen)
        ok = resolve_text("host", host_ip, host_port, stream, addr_remote, k_max_resolved,
                          &remote_count) && ok;
    if (ok && source_ip[0] && !listen && !cb_test)
        ok = keep_family(addr_local.family());
    return ok;
}

// A client bound to a source address reaches only the server's addresses of
// the same family; none at all is refused with a line.
bool K_SOCKET::keep_family(int family)
{
    size_t kept = 0;
    for (size_t i = 0; i < remote_count; ++i)
        if (addr_remote[i].family() == family)
            addr_remote[kept++] = addr_remote[i];
    remote_count = kept;
    if (kept)
        return true;
    con_printf("!! K_SOCKET::config()  host has no %s address, as the source IP is: %s\n\n",
               family == k_family_ipv6 ? "IPv6" : "IPv4", host_ip);
    return false;
}

K_SOCKET::K_SOCKET(int argc, char **argv)
{
    ram.large_page = large_page_minimum(&ram.cb_physical);
    ram.granularity = os::page_size();
    scan(argc, argv);
    if (cb_help || cb_version)
        return; // nothing is set up: the usage text or the version follows
    if (!cb_pipe && is_stdio_name(com_device_name(cw_com_name).c_str()))
        con_use_stderr(); // stdout will carry serial data: nothing else goes there
    bool tls_files_usable = tls_contexts_setup(listen, cb_tls) == 0;
    int verdict = settle();
    cb_refused = verdict == k_config_refused;
    if (verdict != 0)
        return;
    if (!resolve_addresses()) {
        cb_refused = true;
        return;
    }
    if (!tls_files_usable || !tls_rules_hold()) {
        cb_setup_failed = true;
        return;
    }
    cb_run = true;
    setlocale(LC_ALL, "");
    open_endpoint();
    if (!h_pipe.is_open()) {
        if (!proc::cb_terminate)
            exit_code = k_exit_failed; // a stop request while a pipe waited is no failure
        return;
    }
    say_endpoint();
    if (!cb_test)
        tls_say_certificates();
    if (cb_test) {
        test_loop();
        return;
    }
    obtain_block();
    obtain_queues();
    publish();
    attach_line();
    prepare_tasks();
    start_reader();
}

void K_SOCKET::open_endpoint()
{
    if (!cb_pipe) {
        k_com_open(h_pipe, cw_com_name, baud_rate, byte_size, parity, stop_bits, cb_test);
        return;
    }
    if (cb_pipe_create)
        con_printf(":: waiting for the pipe to connect...\n");
    h_pipe.create(cw_com_name, !cb_pipe_create);
    if (!h_pipe.is_open() && cb_pipe_create && !proc::cb_terminate)
        report_error(h_pipe.last_error, "K_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create)");

}

// The line that says what was opened: the device and the settings it holds,
// or the pipe. Standard input and output go unsaid in test mode, where
// stderr carries the bytes.
void K_SOCKET::say_endpoint()
{
    if (cb_pipe) {
        con_printf(":: serial endpoint: pipe %s\n", pipe_path(cw_com_name).c_str());
        return;
    }
    std::string device = com_device_name(cw_com_name);
    if (is_stdio_name(device.c_str())) {
        if (!cb_test)
            con_printf(":: serial endpoint: standard input and output\n");
        return;
    }
    std::string held = tty_settings(h_pipe.read_fd());
    con_printf(":: serial endpoint: %s  %s\n", device.c_str(),
               held.empty() ? "(no tty: no serial settings)" : held.c_str());
}

// Test mode: copies what the endpoint delivers to stderr until a read fails.
void K_SOCKET::test_loop()
{
    uint8_t buffer[4096];
    for (;;) {
        size_t n = 0;
        int error = h_pipe.read_raw(buffer, sizeof buffer, n);
        if (error == 0) {
            raw_write_stderr(buffer, n);
            continue;
        }
        if (error == -ECANCELED)
            continue;
        if (proc::cb_terminate)
            return; // a stop request, not a failure
        h_pipe.last_error = uint32_t(-error);
        report_error(uint32_t(-error), "K_SO_TASK::h_pipe.read()");
        return;
    }
}

void K_SOCKET::obtain_block()
{
    buffer_sizing s = size_buffers(packet_length, cso_protocol == k_proto_tcp, cw_connections,
                                   ram.large_page);
    packet_length = s.packet_length;
    ram.cb_verbose = true;
    if (ram.alloc(2 * s.half_pages) != 0)
        exit_process(1);
    proc::read_size = s.read_size;
    uint64_t half = s.half_pages * ram.large_page;
    for (unsigned i = 0; i < cw_connections; ++i) {
        tasks[i].pRAM_send = ram.p_ram + i * s.slice;
        tasks[i].pRAM = ram.p_ram + half + i * s.slice;
    }
    proc::pipe_buffer = ram.p_ram + cw_connections * s.slice;
}

// The output queues: one slice per used task, locked as it is first used.
void K_SOCKET::obtain_queues()
{
    uint64_t limit = output_queue_limit(proc::read_size);
    if (int e = queues.alloc(limit * cw_connections)) {
        report_error_stderr(uint32_t(-e), "!! mmap() failed to map the output queues!");
        exit_process(1);
    }
    say_memory_lock(ram, queues);
    for (unsigned i = 0; i < cw_connections; ++i) {
        tasks[i].tls.out_queue.assign(queues.p + i * limit, limit);
        tasks[i].tls.task_id = tasks[i].task_id;
        channels[i] = &tasks[i].tls;
    }
    if (int e = flusher_start(channels, cw_connections)) {
        report_error(uint32_t(-e), "CreateThread(NULL, 0, flusher, this, 0, NULL)");
        exit_process(-e);
    }
}

void K_SOCKET::publish()
{
    proc::cb_websocket = websocket;
    proc::cb_page = page && websocket && listen;
    proc::websocket_mode = websocket_mode;
    proc::cb_listen = listen;
    proc::cb_messages = messages;
    proc::cb_print = print;
    proc::cb_print_once = print_once;
    proc::cb_echo = echo;
    proc::cb_rfc2217 = rfc2217 && listen;
    proc::detect_window_ms = detect_ms;
    proc::allow_list = listen && allow.count ? &allow : nullptr;
    proc::origins = listen && origin_arg_count ? &origins : nullptr;
    proc::cb_tls_only = listen && (tls_only || proc::cb_tls_client_auth);
    proc::cw_connections = cw_connections;
    proc::buffer_size = packet_length;
    hub_take_tasks(tasks, cw_connections, forward);
}

// The line that remote port control sets: a tty's termios, never the
// user's terminal on stdio; a pipe has none. Its watcher starts when a
// Telnet session can ask for modem or line-state events.
void K_SOCKET::attach_line()
{
    h_line.attach(h_pipe.read_fd(), !cb_pipe && !h_pipe.is_stdio(), baud_rate, byte_size, parity,
                  stop_bits);
    if (int rc = line_watch_start(tasks)) {
        report_error(uint32_t(rc), "CreateThread(NULL, 0, line_watch, this, 0, NULL)");
        exit_process(rc);
    }
}

void K_SOCKET::prepare_tasks()
{
    for (unsigned i = 0; i < cw_connections; ++i) {
        K_SO_TASK &task = tasks[i];
        task.tls.p_recv = task.pRAM;
        task.tls.p_recv_size = proc::buffer_size;
        task.cb_active = true;
        task.ev_start.create(false);
        if (int rc = task.start_worker(bootstrap_rw)) {
            report_error(uint32_t(rc), "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
            exit_process(rc);
        }
    }
}

void K_SOCKET::start_reader()
{
    proc::ev_connected.create(false);
    if (int rc = proc::thread_p.start(bootstrap_p, tasks)) {
        report_error(uint32_t(rc), "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        exit_process(rc);
    }
}

void K_SOCKET::run_network()
{
    net_config net{tasks,       addr_local, addr_remote,  remote_count, source_ip, host_ip,
                   source_port, host_port,  cso_type,     cso_protocol, cb_tls};
    int r = listen ? get_free_server(net) : connect_all(net);
    if (r != 0 || proc::cb_run_failed)
        exit_code = k_exit_failed;
}

// Every thread that can touch the block or the tasks ends here, woken and
// joined: the workers first, then the serial reader and the flusher. The
// serial endpoint, which they all used, is closed after them.
void K_SOCKET::end_threads()
{
    stop_bridge();
    for (K_SO_TASK &task : tasks)
        task.end_worker();
    proc::thread_p.join();
    line_watch_stop();
    flusher_stop();
    hub_release_tasks();
    listen_close();
    h_pipe.close();
    h_pipe.release();
}

K_SOCKET::~K_SOCKET()
{
    end_threads();
    if (cb_run) {
        cb_run = false;
        tls_contexts_free();
        ram.release();
        for (K_SO_TASK &task : tasks) {
            task.tls.out_queue.clear(); // wipes what the queue used
            task.tls.out_queue.assign(nullptr, 0);
        }
        queues.release();
    }
}
