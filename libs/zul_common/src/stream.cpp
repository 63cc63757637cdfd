/*
 * Hands each operation to whichever transport the variant holds, adding only the message encoding
 * before a send and the time limit around a receive.
 */
#include "libs/zul_common/src/stream.h"

#include "libs/zul_common/src/timeout.h"

namespace zul_common::stream {

namespace asio = boost::asio;

asio::awaitable<Result<void>> Stream::send(const rendezvous::RendezvousMessage& message) {
  Result<Bytes> encoded = rendezvous::encode(message);
  // A message that cannot be encoded ends here, before the transport is touched.
  if (!encoded) co_return encoded.error();
  Result<void> sent = co_await send_raw(std::move(*encoded));
  co_return sent;
}

asio::awaitable<Result<void>> Stream::send_raw(Bytes payload) {
  Result<void> sent = co_await std::visit(
      [&](auto& transport) { return transport.send_raw(std::move(payload)); }, transport_);
  co_return sent;
}

asio::awaitable<Result<void>> Stream::send_bytes(std::span<const uint8_t> bytes) {
  Result<void> sent =
      co_await std::visit([&](auto& transport) { return transport.send_bytes(bytes); }, transport_);
  co_return sent;
}

asio::awaitable<std::optional<Result<Bytes>>> Stream::next_timeout(uint64_t ms) {
  // Two results are nested: the outer one fails when the limit passes, the inner one is the
  // transport's own payload or error.
  Result<std::optional<Result<Bytes>>> received = co_await timeout(
      ms, std::visit([](auto& transport) { return transport.next(); }, transport_));
  if (!received) co_return std::nullopt;
  // An end from the transport is also none, so the caller cannot tell it from a passed limit.
  co_return std::move(*received);
}

SocketAddr Stream::local_addr() const {
  return std::visit([](const auto& transport) { return transport.addr(); }, transport_);
}

}  // namespace zul_common::stream
