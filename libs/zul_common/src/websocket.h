// The WebSocket transport: one payload per binary WebSocket message, optionally sealed with
// the frame encryption of the TCP transport.
//
// check_ws rewrites a server endpoint into the WebSocket URL to reach it when the option
// "allow-websocket" is "Y". WsFramedStream::connect opens the URL directly (a configured
// proxy is never used here), choosing the TLS stack from the TLS choice cache (tls.h),
// falling back to the other stack and to accepting invalid certificates as the cache and the
// option "allow-insecure-tls-fallback" allow, and recording in the cache what worked.
//
// A WsFramedStream is made connected and stays so until it is dropped; dropping it closes the
// connection. It belongs to one task at a time and every operation needs exclusive use of it.
// All operations are coroutines awaited on the runtime the stream was connected on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/tcp.h"
#include "libs/zul_common/src/tls.h"

namespace zul_common::websocket {

inline constexpr std::string_view kLogTarget = "zul_common::websocket";

using tcp::Bytes;
using tcp::SocketAddr;

inline constexpr std::string_view kTextAfterEncryption =
    "WebSocket text frame received after encryption was enabled";

// The WebSocket URL for a "host:port" endpoint, or the endpoint unchanged (see the table in
// websocket.cpp). Reads the options "allow-websocket" and "api-server" and the rendezvous
// server at every call. Never fails; safe on any thread.
std::string check_ws(std::string_view endpoint);

class WsFramedStream {
 public:
  // Connects to a "ws://" or "wss://" URL: the TLS choice and flag come from the cache (type
  // first, then flag; BuiltinTls when nothing is cached) and the attempts follow the fallback
  // chain; each attempt (lookup, TCP connect, TLS and WebSocket handshakes) is bounded by
  // `ms_timeout`. Errors:
  // - a URL that does not parse (a port past 65535 included) or names no host: an Other I/O
  //   error with the URL error's text, at once;
  // - a passed time limit: "deadline has elapsed", at once, whatever the chain had left;
  // - the operating system's TLS unavailable: its error, at once;
  // - at the end of the chain: "WebSocket connection failed (HTTP error: 302 Found). The
  //   server may not support WebSocket." for a redirect answer to the upgrade, else
  //   "WebSocket error: {the client's text}";
  // - the peer address unreadable: the operating system's error.
  // The stream sends with a time limit of `ms_timeout` and has no cipher state.
  static boost::asio::awaitable<Result<WsFramedStream>> connect(std::string url,
                                                                uint64_t ms_timeout);

  WsFramedStream(WsFramedStream&&) noexcept;
  WsFramedStream& operator=(WsFramedStream&&) noexcept;
  WsFramedStream(const WsFramedStream&) = delete;
  WsFramedStream& operator=(const WsFramedStream&) = delete;
  ~WsFramedStream();

  // The next payload: a binary message's data (opened when a cipher state is installed) or a
  // text message's bytes. None once the peer's close arrived or the connection ended, and at
  // once for every call after an end or an error. Pings and pongs never surface (pings are
  // answered). Errors: "WebSocket protocol error: {}" (Other) for a client error, logged;
  // kTextAfterEncryption (InvalidData) for a text message under a cipher state, the stream
  // staying usable; the cipher's error for a payload that does not open.
  // A wait that is cancelled (a time limit around it) loses nothing: the message that was
  // being read is returned by the next call.
  boost::asio::awaitable<std::optional<Result<Bytes>>> next();

  // Seals `payload` when a cipher state is installed, then send_bytes().
  boost::asio::awaitable<Result<void>> send_raw(Bytes payload);

  // Sends one binary message, within send_timeout() milliseconds when that is not 0
  // ("deadline has elapsed"; the connection is unusable after that). Errors: the client's.
  boost::asio::awaitable<Result<void>> send_bytes(std::span<const uint8_t> bytes);

  // The address of the server end of the TCP connection, read once after the handshake.
  const SocketAddr& addr() const { return addr_; }
  uint64_t send_timeout() const { return send_timeout_; }
  void set_send_timeout(uint64_t ms) { send_timeout_ = ms; }

  // Installs the frame cipher of the TCP transport with both counters at 0, replacing any
  // earlier one. No connection of this system does so; the stream then seals every payload it
  // sends and opens every binary message it receives.
  void set_key(std::span<const uint8_t, tcp::kKeyBytes> key) { encrypt_.emplace(key); }
  const std::optional<tcp::Encrypt>& encrypt() const { return encrypt_; }

  struct Connection;

 private:
  WsFramedStream(std::shared_ptr<Connection> conn, SocketAddr addr, uint64_t send_timeout);

  std::shared_ptr<Connection> conn_;  // shared with a read that outlives a cancelled wait
  SocketAddr addr_;
  std::optional<tcp::Encrypt> encrypt_;
  uint64_t send_timeout_ = 0;
};

}  // namespace zul_common::websocket
