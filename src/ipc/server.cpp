#include "src/ipc/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/debug_form.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/offload.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/timeout.h"
#include "src/ipc/auth/ipc_auth.h"
#include "src/ipc/handle.h"
#include "src/ipc/listener.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kServiceChannel = "_service";
// Pause of the accept loop when accepting failed for want of descriptors or memory.
constexpr float kExhaustedPauseSeconds = 0.1f;

// A task that throws has broken an invariant: the exception leaves the runtime and ends the
// process, as nothing can recover from it.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The next accepted connection, or the error of accepting (errno). A wake-up that finds no
// connection waits again.
asio::awaitable<std::variant<UnixSocket, int>> accept_next(Listener& listener) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec] =
        co_await listener.async_wait(Listener::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.value();
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return errno;
    }
    UnixSocket socket(executor);
    boost::system::error_code assign_error;
    socket.assign(asio::local::stream_protocol(), fd, assign_error);
    if (assign_error) {
      ::close(fd);
      co_return assign_error.value();
    }
    co_return std::move(socket);
  }
}

// The records' first load can wait on the machine id's start-up retries and on the stores that
// seal plain secrets: it runs on a thread of its own, so that the runtime goes on accepting and
// serving meanwhile; every request waits until the records are there.
asio::awaitable<void> await_records() {
  if (zul_common::config::records_loaded()) co_return;
  static asio::thread_pool loader(1);
  // Named, not a temporary of the co_await expression: g++ 12 would destroy it twice.
  auto load = [work = zul_common::process_state::DetachedWork()] {
    zul_common::config::load_records();
    return true;
  };
  co_await zul_common::offload(loader, std::move(load));
}

}  // namespace

Result<void> start(std::string postfix) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  std::optional<Result<void>> outcome;
  asio::co_spawn(*runtime, serve(std::move(postfix)),
                 [&outcome](std::exception_ptr failure, Result<void> result) {
                   rethrow(failure);
                   outcome.emplace(std::move(result));
                 });
  runtime->run();
  return std::move(*outcome);
}

asio::awaitable<Result<void>> serve(std::string postfix) {
  Result<Listener> listener = co_await new_listener(postfix);
  if (!listener) co_return listener.error();
  const auto executor = co_await asio::this_coro::executor;
  const bool checked = zul_common::config::is_protected_postfix(postfix);
  for (;;) {
    std::variant<UnixSocket, int> accepted = co_await accept_next(*listener);
    if (const int* err = std::get_if<int>(&accepted)) {
      LOG_ERROR("Couldn't get client: {}", Error::from_errno(*err).debug());
      if (out_of_resources(*err)) co_await zul_common::sleep(kExhaustedPauseSeconds);
      continue;
    }
    // Building the connection and its task allocates: without memory, the peer is dropped
    // like a failed accept.
    bool out_of_memory = false;
    try {
      Connection conn(std::move(std::get<UnixSocket>(accepted)));
      if (checked && !ipc_auth::admit_peer(postfix, conn.native_handle())) continue;
      asio::co_spawn(executor, serve_connection(std::move(conn), postfix), rethrow);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (!out_of_memory) continue;
    try {
      LOG_ERROR("Couldn't get client: {}", Error::from_errno(ENOMEM).debug());
    } catch (const std::bad_alloc&) {
    }
    co_await zul_common::sleep(kExhaustedPauseSeconds);
  }
}

namespace {

// The receive-and-dispatch loop of one connection.
asio::awaitable<void> serve_messages(Connection& conn, const std::string& postfix) {
  const bool service_channel = postfix == kServiceChannel;
  for (;;) {
    Connection::Received received = co_await conn.next();
    if (!received) {
      LOG_TRACE("ipc '{}' connection closed: {}", postfix, received.error().message());
      co_return;
    }
    if (!received->has_value()) {
      if (service_channel) co_return;
      continue;
    }
    Data message = std::move(**received);
    if (service_channel && !std::holds_alternative<data::SyncConfig>(message)) {
      LOG_WARN(
          "Rejected non-sync data on protected _service IPC channel: postfix={}, "
          "data_kind=Discriminant({}), peer_uid={}",
          postfix, data_index(message), zul_common::optional_debug(conn.peer_uid()));
      co_return;
    }
    co_await await_records();
    co_await handle(std::move(message), conn);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Connection conn, std::string postfix) {
  // Memory running out while one peer's frame is read, decoded or answered (a large frame,
  // a large reply) ends that peer's connection; the others and the service go on.
  bool out_of_memory = false;
  try {
    co_await serve_messages(conn, postfix);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (!out_of_memory) co_return;
  conn.close();
  try {
    LOG_WARN("ipc '{}' connection closed: out of memory", postfix);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace libkorvel::ipc
