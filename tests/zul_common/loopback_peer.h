// Peers on loopback for the transport tests: a TCP listener the test drives byte by byte, a
// listener that never completes a connection, and a bounded runner for coroutine test bodies.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/zul_common/src/bytes_codec.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/unique_fd.h"

namespace loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Fails the current test and leaves the coroutine when `cond` does not hold (ASSERT_* cannot
// be used inside a coroutine).
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

inline const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
inline const asio::ip::address kV6 = asio::ip::make_address("::1");

// "127.0.0.1:port" or "[::1]:port".
inline std::string target_of(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

inline tcp::acceptor listen_on(asio::io_context& ctx, const asio::ip::address& addr) {
  return tcp::acceptor(ctx, tcp::endpoint(addr, 0));
}

inline Bytes frame_of(std::span<const uint8_t> payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  Bytes out(header->view().begin(), header->view().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
  return out;
}

inline asio::awaitable<tcp::socket> accept_one(tcp::acceptor& acceptor) {
  co_return co_await acceptor.async_accept(asio::use_awaitable);
}

inline asio::awaitable<Bytes> read_exactly(tcp::socket& socket, size_t n) {
  Bytes out(n);
  co_await asio::async_read(socket, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// Reads one frame as the peer of a framed stream sees it; none when the stream ended first.
inline asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket) {
  uint8_t first = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&first, 1),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return std::nullopt;
  const size_t header_size = (first & 3) + 1;
  Bytes rest = co_await read_exactly(socket, header_size - 1);
  uint32_t value = first;
  for (size_t i = 1; i < header_size; ++i) value |= uint32_t{rest[i - 1]} << (8 * i);
  co_return co_await read_exactly(socket, value >> 2);
}

inline asio::awaitable<void> write_all(tcp::socket& socket, std::span<const uint8_t> bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Whether TCP_NODELAY is on for this process's socket connected from `local` to `remote`;
// none when no descriptor below 4096 is such a socket. Lets a test look at a socket the code
// under test keeps to itself.
inline std::optional<bool> nodelay_of(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const auto endpoint_of = [](int fd, auto query) {
    tcp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (query(fd, ep.data(), &len) != 0 || len > ep.capacity()) return tcp::endpoint();
    ep.resize(len);
    return ep;
  };
  for (int fd = 0; fd < 4096; ++fd) {
    if (endpoint_of(fd, ::getsockname) != local || endpoint_of(fd, ::getpeername) != remote) {
      continue;
    }
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return std::nullopt;
    return on != 0;
  }
  return std::nullopt;
}

// A listener on loopback whose accept queue is full: a further connection attempt gets no
// answer to its SYN and waits until its own time limit passes. Nothing leaves the machine.
class SilentListener {
 public:
  explicit SilentListener(const asio::ip::address& addr) {
    const int family = addr.is_v6() ? AF_INET6 : AF_INET;
    listener_ = zul_common::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    tcp::endpoint ep(addr, 0);
    if (::bind(listener_.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
      ADD_FAILURE() << "silent listener: " << errno;
      return;
    }
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(listener_.get(), ep.data(), &len);
    endpoint_ = ep;
    // Fill the queue until an attempt stays unanswered.
    for (int i = 0; i < 16; ++i) {
      zul_common::UniqueFd filler(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ::connect(filler.get(), ep.data(), static_cast<socklen_t>(ep.size()));
      pollfd pfd{filler.get(), POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, 100);
      fillers_.push_back(std::move(filler));
      if (ready == 0) return;
    }
    ADD_FAILURE() << "the accept queue never filled";
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  zul_common::UniqueFd listener_;
  std::vector<zul_common::UniqueFd> fillers_;
  tcp::endpoint endpoint_;
};

// Runs a test body to its end on a fresh io_context, bounded by `limit_ms`: a body that does
// not finish in time fails the test instead of hanging it. Peers the body left waiting are
// dropped with the context.
template <class Body>
void run_bounded(Body body, uint64_t limit_ms = 10000) {
  asio::io_context ctx;
  std::optional<zul_common::Result<void>> outcome;
  std::exception_ptr failure;
  asio::co_spawn(ctx, zul_common::timeout(limit_ms, body(ctx)),
                 [&](std::exception_ptr e, zul_common::Result<void> r) {
                   failure = e;
                   outcome.emplace(std::move(r));
                   ctx.stop();
                 });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << "the test body did not finish: " << outcome->error().message();
}

}  // namespace loopback
