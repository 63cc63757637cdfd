// A peer process of the service for the end-to-end tests: connects to a channel with the
// client side of the local protocol and runs the steps named by its arguments, in order,
// writing one line per result to standard output:
//   --uid=N          (first) run as user and group N from here on
//   --channel=P      (before the first step) connect to the channel P instead of "_service"
//   fetch            send SyncConfig without payload, then receive
//   push=FILE        send the message whose JSON text is in FILE, then receive
//   send=JSON        send the message JSON, receive nothing
//   raw=HEX          write the bytes HEX straight to the socket (frame header included)
//   rawfile=FILE     write the bytes of FILE straight to the socket
//   recv             receive one message
//   hold             wait until standard input reaches its end
//   load=N,S,FILE    N connections at once, each alternating fetch and push (the SyncConfig of
//                    FILE with the option "load-marker" set to "<connection>-<round>") for S
//                    seconds; prints "load ok <rounds>" or "load error <what>"
//   flood=N,HEX      (before the other steps) N connections one after another, each
//                    shutting its reading side, writing the bytes HEX in one write and
//                    closing; prints
//                    "flood ok" or "flood error <what>", then goes on with the other steps
//                    on a connection of their own
// A receive prints "msg <JSON>", "none" (a frame without a message) or "error <text>".
// Exit status: 0 after the last step, 2 when the connection cannot be made, 3 for bad steps.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/ipc/data_connection.h"

namespace {

namespace asio = boost::asio;
using libkorvel::ipc::Connection;
using libkorvel::ipc::Data;
using libkorvel::ipc::DataCodec;
using libkorvel::ipc::decode_data;
using libkorvel::ipc::encode_data;
namespace data = libkorvel::ipc::data;

constexpr uint64_t kConnectMs = 5000;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string describe(const Connection::Received& received) {
  if (!received) return "error " + received.error().message();
  if (!*received) return "none";
  return "msg " + encode_data(**received);
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Data> message_in(const std::string& path) {
  std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  zul_common::Result<Data> message = decode_data(*text);
  if (!message) return std::nullopt;
  return std::move(*message);
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EAGAIN) {  // the connection's socket does not block
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One load connection: alternates fetch and push until `until`; the number of rounds, or
// the first failure.
asio::awaitable<zul_common::Result<uint64_t>> load_one(
    std::string channel, Data push, int index, std::chrono::steady_clock::time_point until) {
  zul_common::Result<Connection> conn =
      co_await libkorvel::ipc::connect<Data, DataCodec>(kConnectMs, channel);
  if (!conn) co_return conn.error();
  auto& pair = **std::get<data::SyncConfig>(push).value;
  const Data fetch{data::SyncConfig{}};
  uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    zul_common::Result<void> sent = co_await conn->send(fetch);
    if (!sent) co_return sent.error();
    Connection::Received records = co_await conn->next();
    if (!records || !*records) co_return zul_common::Error::msg("fetch: " + describe(records));
    pair.second.options["load-marker"] = fmt::format("{}-{}", index, rounds);
    sent = co_await conn->send(push);
    if (!sent) co_return sent.error();
    Connection::Received ack = co_await conn->next();
    if (!ack || !*ack) co_return zul_common::Error::msg("push: " + describe(ack));
    ++rounds;
  }
  co_return rounds;
}

asio::awaitable<int> load(std::string channel, std::string_view plan) {
  const size_t a = plan.find(','), b = plan.find(',', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) co_return 3;
  const int n = std::stoi(std::string(plan.substr(0, a)));
  const int seconds = std::stoi(std::string(plan.substr(a + 1, b - a - 1)));
  std::optional<Data> push = message_in(std::string(plan.substr(b + 1)));
  if (!push || !std::holds_alternative<data::SyncConfig>(*push)) co_return 3;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  struct Tally {
    int running = 0;
    uint64_t rounds = 0;
    std::optional<std::string> failure;
  };
  auto tally = std::make_shared<Tally>();
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    ++tally->running;
    asio::co_spawn(
        executor,
        [](std::string ch, Data msg, int index, std::chrono::steady_clock::time_point end,
           std::shared_ptr<Tally> t) -> asio::awaitable<void> {
          zul_common::Result<uint64_t> done = co_await load_one(ch, std::move(msg), index, end);
          if (done) {
            t->rounds += *done;
          } else if (!t->failure) {
            t->failure = done.error().message();
          }
          --t->running;
        }(channel, *push, i, until, tally),
        asio::detached);
  }
  asio::steady_timer tick(executor);
  while (tally->running > 0) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
  say(tally->failure ? "load error " + *tally->failure : fmt::format("load ok {}", tally->rounds));
  co_return 0;
}

// Peers that ask and go away: each connection stops reading, writes `bytes` at once and
// closes, so every reply of the service finds the peer gone. Blocking calls, so that a full accept
// queue waits instead of failing.
std::string flood(const std::string& channel, std::string_view plan) {
  const size_t comma = plan.find(',');
  if (comma == std::string_view::npos) return "error bad plan";
  const int n = std::stoi(std::string(plan.substr(0, comma)));
  std::optional<std::string> bytes = bytes_of_hex(plan.substr(comma + 1));
  if (!bytes) return "error bad bytes";
  const std::string path = zul_common::config::Config::ipc_path(channel);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "error path too long";
  path.copy(addr.sun_path, path.size());
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fmt::format("error socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      return fmt::format("error connect {}: {}", i, std::strerror(err));
    }
    const bool written = ::shutdown(fd, SHUT_RD) == 0 && write_all(fd, *bytes);
    ::close(fd);
    if (!written) return fmt::format("error write {}", i);
  }
  return "ok";
}

asio::awaitable<int> run(std::vector<std::string> steps) {
  std::string channel = "_service";
  size_t first = 0;
  if (first < steps.size() && steps[first].starts_with("--channel=")) {
    channel = steps[first].substr(10);
    ++first;
  }
  if (first < steps.size() && steps[first].starts_with("flood=")) {
    say("flood " + flood(channel, std::string_view(steps[first]).substr(6)));
    ++first;
  }
  if (first < steps.size() && steps[first].starts_with("load=")) {
    co_return co_await load(channel, std::string_view(steps[first]).substr(5));
  }
  zul_common::Result<Connection> conn =
      co_await libkorvel::ipc::connect<Data, DataCodec>(kConnectMs, channel);
  if (!conn) {
    say("connect-error " + conn.error().message());
    co_return 2;
  }
  for (size_t i = first; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    std::optional<Data> to_send;
    bool then_receive = true;
    if (step == "fetch") {
      to_send = Data{data::SyncConfig{}};
    } else if (step.starts_with("push=")) {
      to_send = message_in(step.substr(5));
      if (!to_send) co_return 3;
    } else if (step.starts_with("send=")) {
      zul_common::Result<Data> message = decode_data(step.substr(5));
      if (!message) co_return 3;
      to_send = std::move(*message);
      then_receive = false;
    } else if (step.starts_with("raw=")) {
      std::optional<std::string> bytes = bytes_of_hex(step.substr(4));
      if (!bytes || !write_all(conn->native_handle(), *bytes)) co_return 3;
      continue;
    } else if (step.starts_with("rawfile=")) {
      std::optional<std::string> bytes = read_text(step.substr(8));
      if (!bytes) co_return 3;
      // The service may close the connection before it has read everything: go on.
      if (!write_all(conn->native_handle(), *bytes)) say("write-error");
      continue;
    } else if (step == "hold") {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      continue;
    } else if (step != "recv") {
      co_return 3;
    }
    if (to_send) {
      zul_common::Result<void> sent = co_await conn->send(*to_send);
      if (!sent) {
        say("send-error " + sent.error().message());
        continue;
      }
    }
    if (then_receive) {
      Connection::Received received = co_await conn->next();
      say(describe(received));
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps(argv + 1, argv + argc);
  if (!steps.empty() && steps.front().starts_with("--uid=")) {
    const auto uid = static_cast<uid_t>(std::stoul(steps.front().substr(6)));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 4;
    steps.erase(steps.begin());
  }
  asio::io_context ctx(1);
  int status = 1;
  asio::co_spawn(ctx, run(std::move(steps)), [&status](std::exception_ptr failure, int result) {
    status = failure ? 5 : result;
  });
  ctx.run();
  return status;
}
