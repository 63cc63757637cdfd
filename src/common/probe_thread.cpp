/*
 * Runs a coroutine on a new detached thread and private io_context, with a DetachedWork token held
 * by the thread's closure.
 */
#include "src/common/probe_thread.h"

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/process_state.h"

namespace libkorvel::common {

void spawn_probe_thread(std::function<boost::asio::awaitable<void>()> task) {
  try {
    std::thread([task = std::move(task), work = zul_common::process_state::DetachedWork()] {
      boost::asio::io_context ctx(1);
      // The closure owns `task` until run() returns, so a coroutine lambda may use its captures
      // throughout.
      boost::asio::co_spawn(ctx, task(), boost::asio::detached);
      ctx.run();
    }).detach();
  } catch (...) {
    std::abort();
  }
}

}  // namespace libkorvel::common
