// Real network peers for the proxy tests, all on loopback: proxy programs started on free
// ports (SOCKS5, HTTP CONNECT, a TLS front), TCP echo servers as targets, and scripted
// one-shot servers that answer with canned bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "libs/zul_common/src/byte_stream.h"
#include "libs/zul_common/src/timeout.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace proxy_test {

inline bool installed(const std::string& program) {
  return ::access(program.c_str(), X_OK) == 0;
}

// Skips the test when a peer program is missing, naming it.
#define SKIP_UNLESS_INSTALLED(program)                                                       \
  do {                                                                                       \
    if (!::proxy_test::installed(program)) GTEST_SKIP() << (program) << " is not installed"; \
  } while (0)

struct Loopback {
  int family;
  const char* text;  // "127.0.0.1" or "::1"
};
inline constexpr Loopback kV4{AF_INET, "127.0.0.1"};
inline constexpr Loopback kV6{AF_INET6, "::1"};

inline sockaddr_storage loopback_address(const Loopback& where, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (where.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    *len = sizeof *a;
  }
  return ss;
}

// A bound, listening loopback socket on a port of the kernel's choosing.
inline int listen_socket(const Loopback& where, uint16_t* port, uint16_t wanted = 0) {
  int fd = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = 0;
  sockaddr_storage ss = loopback_address(where, wanted, &len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << where.text << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(where.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// host:port as a target or proxy text, IPv6 in brackets.
inline std::string host_port(const Loopback& where, uint16_t port) {
  return where.family == AF_INET ? fmt::format("{}:{}", where.text, port)
                                 : fmt::format("[{}]:{}", where.text, port);
}

// A port that was free a moment ago, for programs that must be told where to listen.
inline uint16_t free_port(const Loopback& where) {
  uint16_t port = 0;
  int fd = listen_socket(where, &port);
  ::close(fd);
  return port;
}

// A port that refuses connections while the returned object lives.
inline test_support::RefusedPort refused_port(const Loopback& where) {
  return test_support::RefusedPort(boost::asio::ip::make_address(where.text));
}

// True once something accepts TCP connections on the port (waits at most `limit`).
inline bool wait_listening(const Loopback& where, uint16_t port,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage ss = loopback_address(where, port, &len);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child program, stopped (SIGTERM, then SIGKILL) and reaped when the object ends. Its
// output goes to `log` in the test's directory.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A thread serving each accepted connection with `serve` (given the connected descriptor,
// which it must not close) until the object ends.
class Server {
 public:
  using Serve = std::function<void(int fd)>;
  // On `port`, or on a free one when it is 0.
  Server(const Loopback& where, Serve serve, uint16_t port = 0)
      : where_(where), serve_(std::move(serve)) {
    fd_ = listen_socket(where, &port_, port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    char c = 0;
    (void)::write(stop_[1], &c, 1);
    thread_.join();
    // Connections still open (a proxy that has not let go yet) end now, so no worker waits.
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : connections_) ::close(c);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  uint16_t port() const { return port_; }
  // host:port as a target text, IPv6 in brackets.
  std::string target() const { return host_port(where_, port_); }
  int accepted() const { return accepted_.load(); }
  // The ports the accepted connections came from, in order.
  std::vector<uint16_t> peer_ports() const {
    std::lock_guard lock(mutex_);
    return peer_ports_;
  }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mutex_);
        peer_ports_.push_back(ntohs(peer.ss_family == AF_INET
                                        ? reinterpret_cast<sockaddr_in*>(&peer)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port));
      }
      ++accepted_;
      connections_.push_back(c);
      workers_.emplace_back([this, c] {
        serve_(c);
        ::shutdown(c, SHUT_RDWR);  // the peer sees the end; the descriptor closes later
      });
    }
  }

  Loopback where_;
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<uint16_t> peer_ports_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;  // closed once their workers have ended
};

// Reads and writes back every byte until the peer closes (at most 10 s of silence).
inline void echo(int fd) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

// Reads what arrives until the text holds `end` (or 5 s pass); returns it.
inline std::string read_until(int fd, const std::string& end) {
  std::string got;
  char buf[4096];
  while (got.find(end) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5'000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline void write_text(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Connects to `port` on `where` and copies bytes both ways until either side closes: put in
// front of a proxy program, it counts the connections made to it.
inline Server::Serve relay_to(const Loopback& where, uint16_t port) {
  return [where, port](int client) {
    int upstream = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage ss = loopback_address(where, port, &len);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(upstream);
      return;
    }
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 10'000) <= 0) break;
      int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? client : upstream;
      int to = from == client ? upstream : client;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
    ::close(upstream);
  };
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kStunnel = "/usr/bin/stunnel4";

// A proxy program listening on a free loopback port, optionally behind a counting relay.
struct RunningProxy {
  Loopback where;
  uint16_t port = 0;  // the program's own
  std::unique_ptr<Program> program;
  std::unique_ptr<Server> relay;
  // Where clients go: the relay when there is one.
  std::string address() const { return host_port(where, relay ? relay->port() : port); }
};

inline RunningProxy started(RunningProxy p, const char* name, bool with_relay) {
  EXPECT_TRUE(wait_listening(p.where, p.port)) << name << " did not start";
  if (with_relay) p.relay = std::make_unique<Server>(p.where, relay_to(p.where, p.port));
  return p;
}

// microsocks with `extra` arguments ("-u", "alice", "-P", "s3cret").
inline RunningProxy start_microsocks(const test_support::TempDir& dir, const Loopback& where,
                                     std::vector<std::string> extra = {}, bool with_relay = false) {
  RunningProxy p{where, free_port(where), nullptr, nullptr};
  std::vector<std::string> argv = {kMicrosocks, "-i", where.text, "-p", std::to_string(p.port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  p.program = std::make_unique<Program>(argv, dir.path() / fmt::format("socks-{}.log", p.port));
  return started(std::move(p), "microsocks", with_relay);
}

// tinyproxy with `extra` configuration lines ("BasicAuth alice s3cret\n").
inline RunningProxy start_tinyproxy(const test_support::TempDir& dir, const Loopback& where,
                                    const std::string& extra = "", bool with_relay = false) {
  RunningProxy p{where, free_port(where), nullptr, nullptr};
  const auto conf = dir.path() / fmt::format("tinyproxy-{}.conf", p.port);
  write_file(conf, fmt::format("Port {}\nListen {}\nAllow 127.0.0.1\nAllow ::1\nUser nobody\n"
                               "Group nogroup\nDisableViaHeader Yes\n{}",
                               p.port, where.text, extra));
  p.program =
      std::make_unique<Program>(std::vector<std::string>{kTinyproxy, "-d", "-c", conf.string()},
                                dir.path() / fmt::format("tinyproxy-{}.log", p.port));
  return started(std::move(p), "tinyproxy", with_relay);
}

// Sends a line into a tunnel to an echo server and reads it back: "echoed", or what failed.
inline boost::asio::awaitable<std::string> echo_through(zul_common::DuplexStream& tunnel) {
  const std::string line = "ping through the proxy\n";
  auto sent = co_await zul_common::write_all(
      tunnel, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (sent) sent = co_await tunnel.flush();
  if (!sent) co_return "send: " + sent.error().message();
  std::string back(line.size(), '\0');
  auto read = co_await zul_common::timeout(
      3000, zul_common::read_exact(
                tunnel, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  if (!read) co_return "receive: " + read.error().message();
  co_return back == line ? std::string("echoed") : "garbled: " + back;
}

}  // namespace proxy_test
