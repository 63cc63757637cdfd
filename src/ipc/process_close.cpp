/*
 * Carries out a close request as one coroutine. The first caller passes the flag, waits for the
 * input service's exit work on a separate thread, and turns privacy mode off if this is a server
 * process. Any process but the main one ends there; the main one gives up its socket, relaunches
 * the application between two timed pauses and then ends too.
 */
#include "src/ipc/process_close.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/timeout.h"
#include "src/common/common.h"
#include "src/ipc/connection.h"
#include "src/ipc/fs/ipc_fs.h"
#include "src/platform/macos/application.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service/input_service.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;

// Set by the first close and never cleared. The exchange tests and sets in one step, so
// overlapping closes cannot both go on.
std::atomic<bool> g_closing{false};

// Runs `work` on a thread of its own and resumes the caller on its runtime once it is done,
// so that a blocking wait inside never holds up the runtime. Runs it inline when no thread
// can be made.
asio::awaitable<void> on_own_thread(void (*work)()) {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [executor, work](auto handler) {
        // Shared because the handler can be moved but not copied, while `resume` is copied into
        // the thread and must still be usable in the catch block.
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [executor, done] {
          auto ex = asio::get_associated_executor(*done, executor);
          asio::post(ex, std::move(*done));
        };
        try {
          std::thread([work, resume, held = zul_common::process_state::DetachedWork()] {
            work();
            resume();
          }).detach();
        } catch (const std::system_error&) {
          // The thread never started if its constructor threw, so `work` still runs exactly once.
          work();
          resume();
        }
      },
      asio::use_awaitable);
}

}  // namespace

void end_process() {
  zul_common::log::flush();
  ::_exit(255);
}

bool remove_own_main_socket() {
  zul_common::Result<ipc_fs::IpcPaths> paths = ipc_fs::ipc_paths("");
  if (!paths) return false;
  const std::optional<uint64_t> pid = ipc_fs::read_pid_file(paths->pid_file);
  // An empty optional differs from any number, so without a pid the socket stays.
  if (pid != static_cast<uint64_t>(::getpid())) return false;
  return ::unlink(paths->socket.c_str()) == 0;
}

asio::awaitable<void> close_process() {
  if (g_closing.exchange(true)) co_return;
  LOG_INFO("Receive close message");
  co_await on_own_thread(server::input_service::fix_key_down_timeout_at_exit);
  if (common::is_server()) {
    (void)privacy_mode::turn_off_privacy(0, privacy_mode::PrivacyModeState::OffByPeer);
  }
  if (!common::is_main()) end_process();
  // The result is ignored: a socket that is not removed does not hold up the relaunch.
  remove_own_main_socket();
  co_await zul_common::sleep(1.5f);
  platform::macos::current_application()->relaunch(
      platform::macos::bundle_path(common::get_app_name()));
  co_await zul_common::sleep(0.3f);
  platform::macos::quit_gui();
  end_process();
}

}  // namespace libkorvel::ipc
