// Winsock 2.2 as the bridge uses it: a TCP connection to a Linux peer on
// 127.0.0.1, WSAPoll waiting for room to send, the 500 ms receive time-out of
// detection on a MSG_PEEK, and what ends a receive or an accept that blocks.
#include "probe.h"

#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::string wsa_text(int rc) { return rc == 0 ? "ok" : error_text(WSAGetLastError()); }

bool start_winsock() {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  report("wsastartup", rc == 0 ? "ok" : error_text(rc));
  return rc == 0;
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_pattern(SOCKET s, std::size_t bytes) {
  std::vector<char> out(bytes);
  for (std::size_t k = 0; k < bytes; ++k) out[k] = static_cast<char>(pattern_byte(k));
  for (std::size_t at = 0; at < bytes;) {
    int n = send(s, out.data() + at, static_cast<int>(std::min<std::size_t>(65536, bytes - at)), 0);
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

// Waits for `events` on one socket for at most `ms`: WSAPoll's result.
int poll_one(SOCKET s, short events, int ms, short* revents) {
  WSAPOLLFD p{s, events, 0};
  int rc = WSAPoll(&p, 1, ms);
  *revents = p.revents;
  return rc;
}

// Fills the send buffer of `client` without anyone reading, then checks that
// WSAPoll says "no room" and, once `server` has read everything, "room".
void poll_for_room(SOCKET client, SOCKET server) {
  u_long on = 1;
  ioctlsocket(client, FIONBIO, &on);
  static char block[65536];
  std::size_t queued = 0;
  for (int n; (n = send(client, block, sizeof block, 0)) > 0;) queued += n;
  report("queued-until-full", std::to_string(queued) + " bytes, then " + error_text(WSAGetLastError()));
  short revents = 0;
  int rc = poll_one(client, POLLWRNORM, 200, &revents);
  report("poll-full", std::to_string(rc) + " revents " + std::to_string(revents));
  for (std::size_t drained = 0; drained < queued;) {
    int n = recv(server, block, sizeof block, 0);
    if (n <= 0) break;
    drained += n;
  }
  rc = poll_one(client, POLLWRNORM, 2000, &revents);
  report("poll-drained", std::to_string(rc) + " revents " + std::to_string(revents));
  u_long off = 0;
  ioctlsocket(client, FIONBIO, &off);
}

// A MSG_PEEK under SO_RCVTIMEO = 500 ms on a silent peer.
void peek_timeout(SOCKET s) {
  DWORD ms = 500;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  char buf[6];
  auto start = std::chrono::steady_clock::now();
  int n = recv(s, buf, sizeof buf, MSG_PEEK);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report("peek-timeout", std::to_string(n) + " " + error_text(WSAGetLastError()) + " after " +
                             std::to_string(took) + " s");
  ms = 0;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// A thread blocks in `call` (a recv or an accept on `s`); this thread then
// shuts `s` down; when that did not end the call within 2 s, it cancels the
// socket's I/O, and when that did not either, it closes the socket.
// Reports how the call ended. The socket is closed at the end.
void wake(const char* name, SOCKET s, int (*call)(SOCKET)) {
  std::atomic<int> result{-2};
  std::atomic<int> error{0};
  std::thread blocked([&] {
    int r = call(s);
    error = WSAGetLastError();
    result = r;
  });
  auto ended_within_2s = [&] {
    for (int i = 0; i < 200 && result == -2; ++i) Sleep(10);
    return result != -2;
  };
  Sleep(200);
  shutdown(s, SD_BOTH);
  std::string how = "shutdown";
  if (!ended_within_2s()) {
    how = "CancelIoEx";
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    if (!ended_within_2s()) how = "closesocket";
  }
  closesocket(s);
  blocked.join();
  report(name, "ended by " + how + ": " + std::to_string(result) + " " + error_text(error));
}

int blocking_recv(SOCKET s) {
  char buf[16];
  return recv(s, buf, sizeof buf, 0);
}

int blocking_accept(SOCKET s) {
  SOCKET a = accept(s, nullptr, nullptr);
  if (a == INVALID_SOCKET) return -1;
  closesocket(a);
  return 0;
}

}  // namespace

// tcp PORT BYTES: sends BYTES pattern bytes to 127.0.0.1:PORT, half-closes,
// then reads until the peer closes and reports the SHA-1 of what came back.
int cmd_tcp(int argc, char** argv) {
  if (argc < 2 || !start_winsock()) return 2;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback(static_cast<unsigned short>(std::atoi(argv[0])));
  int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  report("connect", wsa_text(rc));
  if (rc != 0) return 1;
  short revents = 0;
  for (int i = 0; i < 3; ++i) {
    report("poll-room", std::to_string(poll_one(s, POLLWRNORM, 1000, &revents)) + " revents " +
                            std::to_string(revents));
    Sleep(100);
  }
  bool sent = send_pattern(s, std::strtoull(argv[1], nullptr, 10));
  report("send", sent ? "ok" : error_text(WSAGetLastError()));
  shutdown(s, SD_SEND);
  std::vector<char> in;
  char buf[65536];
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) in.insert(in.end(), buf, buf + n);
  report("received", std::to_string(in.size()));
  report("sha1", sha1_hex(in.data(), in.size()));
  closesocket(s);
  WSACleanup();
  return sent ? 0 : 1;
}

// loopback: a listener and a client of this process on 127.0.0.1.
int cmd_loopback(int, char**) {
  if (!start_winsock()) return 2;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback(0);
  int len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  report("connect", wsa_text(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a)));
  SOCKET server = accept(listener, nullptr, nullptr);
  report("accept", server == INVALID_SOCKET ? error_text(WSAGetLastError()) : "ok");
  if (server == INVALID_SOCKET) return 1;
  poll_for_room(client, server);
  peek_timeout(server);
  wake("recv-woken", server, blocking_recv);
  wake("accept-woken", listener, blocking_accept);
  closesocket(client);
  WSACleanup();
  return 0;
}
