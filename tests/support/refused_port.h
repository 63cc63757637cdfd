// A loopback port that refuses connections for as long as the object lives.
//
// The socket is bound but never listens, so the kernel resets every attempt to connect, and
// no other program can start listening there meanwhile. A port that was merely free a moment
// ago promises neither: with many tests running at once, another test's server may take it.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "libs/zul_common/src/unique_fd.h"

namespace test_support {

class RefusedPort {
 public:
  // On a port of the kernel's choosing.
  explicit RefusedPort(const boost::asio::ip::address& host) {
    if (!bind_to({host, 0})) {
      throw std::runtime_error(
          fmt::format("cannot bind {}: {}", host.to_string(), std::strerror(errno)));
    }
  }

  // On `port` exactly; none when something else holds it.
  static std::optional<RefusedPort> at(const boost::asio::ip::address& host, uint16_t port) {
    RefusedPort held;
    if (!held.bind_to({host, port})) return std::nullopt;
    return held;
  }

  uint16_t port() const { return endpoint_.port(); }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // host:port as a target text, IPv6 in brackets.
  std::string target() const {
    return endpoint_.address().is_v6()
               ? fmt::format("[{}]:{}", endpoint_.address().to_string(), port())
               : fmt::format("{}:{}", endpoint_.address().to_string(), port());
  }

 private:
  RefusedPort() = default;

  // No SO_REUSEADDR: with it, another socket could bind the same port and listen.
  bool bind_to(boost::asio::ip::tcp::endpoint wanted) {
    fd_ = zul_common::UniqueFd(::socket(wanted.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid() || ::bind(fd_.get(), wanted.data(), wanted.size()) != 0) return false;
    socklen_t len = static_cast<socklen_t>(endpoint_.capacity());
    if (::getsockname(fd_.get(), endpoint_.data(), &len) != 0) return false;
    endpoint_.resize(len);
    return true;
  }

  zul_common::UniqueFd fd_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace test_support
