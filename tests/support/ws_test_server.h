// A WebSocket server on loopback for transport tests, plain or over TLS, on a thread of its
// own. It listens on a free port from construction until it is destroyed.
//
// In the Echo mode each connection is upgraded and every message is sent back as it came
// (binary as binary, text as text), except the binary message "script", which makes the
// server send a ping, a pong, the text "hello", the binary bytes 01 02 and then a close
// frame. The other modes fail the client at one stage: an HTTP answer in place of the switch
// of protocols, a TLS alert in answer to the ClientHello, or silence after the TCP accept. In
// the RawFrames mode the server upgrades, writes `raw_frames` as they are on the connection
// and then keeps it open, reading and dropping whatever comes, until the client closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace test_support {

enum class WsServerMode {
  Echo,
  HttpAnswer,  // answers the upgrade request with `http_status` and closes
  RejectTls,   // answers the ClientHello with a fatal handshake_failure alert
  Stall,       // accepts the TCP connection and never sends or reads a byte
  RawFrames,   // upgrades, sends `raw_frames` and holds the connection open
};

struct WsServerOptions {
  WsServerMode mode = WsServerMode::Echo;
  std::optional<CertAndKey> tls;  // TLS with this certificate, else plain
  unsigned http_status = 404;
  std::string address = "127.0.0.1";
  std::string raw_frames{};  // RawFrames: WebSocket frames as they go on the wire
  uint16_t port = 0;         // 0: a free one; a taken or privileged one throws system_error
};

class WsTestServer {
 public:
  explicit WsTestServer(WsServerOptions options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string host_port() const;

  // TCP connections accepted, TLS handshakes completed and WebSocket upgrades answered so far
  // (an upgrade counts before its answer goes out, so a client that has it sees the count).
  int connections() const { return connections_.load(); }
  int tls_handshakes() const { return tls_handshakes_.load(); }
  int upgrades() const { return upgrades_.load(); }
  // The head of every upgrade request received, as it came on the wire.
  std::vector<std::string> request_heads() const;

  struct State;

 private:
  WsServerOptions options_;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> tls_handshakes_{0};
  std::atomic<int> upgrades_{0};
  std::thread thread_;
};

}  // namespace test_support
