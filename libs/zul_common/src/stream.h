// One outgoing transport connection behind one interface: the framed TCP stream or the
// WebSocket stream.
//
// A Stream is made connected by socket_client::connect_tcp or connect_tcp_local and stays so
// until it is dropped, which closes the connection. It belongs to one task at a time; every
// operation needs exclusive use of it, and all of them are coroutines awaited on the runtime
// the connection was made on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/tcp.h"
#include "libs/zul_common/src/websocket.h"

namespace zul_common::stream {

using tcp::Bytes;
using tcp::SocketAddr;

class Stream {
 public:
  // Every alternative offers send_raw, send_bytes, next and addr with the framed stream's
  // signatures, so the operations below treat them alike.
  using Transport = std::variant<tcp::FramedStream, websocket::WsFramedStream>;

  explicit Stream(tcp::FramedStream tcp) : transport_(std::move(tcp)) {}
  explicit Stream(websocket::WsFramedStream ws) : transport_(std::move(ws)) {}

  Transport& transport() { return transport_; }
  const Transport& transport() const { return transport_; }

  // Sends `message` in its wire encoding as one payload (see send_raw). Only the recorded
  // sizes inside `message` change. Errors: the encoder's, the transport's.
  boost::asio::awaitable<Result<void>> send(const rendezvous::RendezvousMessage& message);

  // Sends one payload on the transport, sealed when it holds a cipher state, within the
  // transport's send time limit. Errors: the transport's.
  boost::asio::awaitable<Result<void>> send_raw(Bytes payload);
  // Sends the bytes as one payload as they are. Errors: the transport's.
  boost::asio::awaitable<Result<void>> send_bytes(std::span<const uint8_t> bytes);

  // The transport's next payload, error or end (none), if it comes within `ms` milliseconds;
  // none when the limit passes first, which is not an error: what had arrived of a payload
  // stays with the transport and counts towards the next call.
  boost::asio::awaitable<std::optional<Result<Bytes>>> next_timeout(uint64_t ms);

  // The address the transport records: for framed TCP the local address of its socket, or of
  // the first connection to the proxy when one was used; for WebSocket the server's address,
  // the remote end of its TCP connection.
  SocketAddr local_addr() const;

 private:
  Transport transport_;
};

}  // namespace zul_common::stream
